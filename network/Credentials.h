#pragma once
// A device's user name and password, kept in clear for HTTP authentication and for the host's own
// documents, and enciphered by the host for the configuration file.

#include <functional>
#include <memory>
#include <optional>
#include <string>

class TiXmlElement;

namespace ipcam {

// The value of the "encrypt" attribute beside an enciphered password.
extern const char* const EncryptTag;

class CryptoManager {
public:
    virtual std::optional<std::string> Encrypt(const std::string& text) = 0;
    virtual std::optional<std::string> Decrypt(const std::string& bytes) = 0;

protected:
    ~CryptoManager() = default; // owned as Cryptographer through shared references
};

class Cryptographer : public CryptoManager {
public:
    using Function = std::function<std::optional<std::string>(const std::string&)>;

    Cryptographer(Function encrypt, Function decrypt)
        : m_encrypt(std::move(encrypt)),
          m_decrypt(std::move(decrypt))
    {
    }
    virtual ~Cryptographer() = default;

    // An empty function throws std::bad_function_call.
    std::optional<std::string> Encrypt(const std::string& text) override { return m_encrypt(text); }
    std::optional<std::string> Decrypt(const std::string& bytes) override { return m_decrypt(bytes); }

private:
    Function m_encrypt;
    Function m_decrypt;
};

// The cipher the host performs (ipPlugin::Encrypt / ipPlugin::Decrypt).
std::shared_ptr<Cryptographer> MakeHostCryptographer();

struct SCredentials {
    std::string userName;
    std::string password;          // clear text
    std::string encryptedPassword; // Base64 of the host cipher's output; empty when there is none
    std::string encryptTag;
    std::shared_ptr<Cryptographer> crypto;

    // Stores a clear password and enciphers it. After a failed encryption there is no enciphered form
    // (an older one would describe another password).
    void SetPassword(const char* clear);
    // Stores a Base64 enciphered password and recovers its clear form (kept as it was on failure).
    void SetEncryptedPassword(const char* text);

    // "username", and "password" (enciphered when "encrypt" is present, else clear).
    void Load(const TiXmlElement* element);
    // "username", the enciphered "password" and "encrypt". Without an enciphered form the password is
    // left out (and a clear one already on the element removed), never written in clear.
    void Save(TiXmlElement* element) const;

    // User names and clear passwords equal.
    bool Equals(const SCredentials& other) const { return userName == other.userName && password == other.password; }
};

// "username" and the clear "password", for the host's own documents.
void WriteCredentialsXml(const SCredentials& credentials, TiXmlElement* element);
void ReadCredentialsXml(SCredentials& credentials, const TiXmlElement* element);

} // namespace ipcam
