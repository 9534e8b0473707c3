/*
 * Derives the clear and the enciphered form of a password from each other and moves them between
 * SCredentials and XML attributes. Load passes the stored text to SetEncryptedPassword or
 * SetPassword, and Save writes only the enciphered form. Both setters throw std::bad_function_call
 * when they need the cipher and crypto is null, so crypto has to be set before Load meets a
 * password. WriteCredentialsXml and ReadCredentialsXml bypass the cipher and handle the clear
 * password alone.
 */
#include "network/Credentials.h"

#include "core/HostCipher.h"
#include "core/Utilities.h"
#include "core/ipPlugin.h"

#include <tinyxml.h>

namespace ipcam {

const char* const EncryptTag = "CED2203";

namespace {

std::optional<std::string> FromCipher(const CipherResult& result)
{
    if (!result.ok)
        return std::nullopt;
    return result.text;
}

} // namespace

std::shared_ptr<Cryptographer> MakeHostCryptographer()
{
    return std::make_shared<Cryptographer>(
        [](const std::string& text) { return FromCipher(ipPlugin::Encrypt(text)); },
        [](const std::string& bytes) { return FromCipher(ipPlugin::Decrypt(bytes)); });
}

void SCredentials::SetPassword(const char* clear)
{
    std::string text(clear != nullptr ? clear : "");
    // An unchanged password that already has an enciphered form is not enciphered again. An empty
    // one never leaves here, so it goes through the cipher on each call.
    if (!password.empty() && password == text && !encryptedPassword.empty())
        return;
    password = text;
    std::optional<std::string> bytes = crypto ? crypto->Encrypt(password) : throw std::bad_function_call();
    if (bytes)
        encryptedPassword = Base64EncodeToString(*bytes);
    else
        encryptedPassword.clear();
}

void SCredentials::SetEncryptedPassword(const char* text)
{
    encryptedPassword = text != nullptr ? text : "";
    std::string bytes = Base64DecodeToString(encryptedPassword);
    std::optional<std::string> clear = crypto ? crypto->Decrypt(bytes) : throw std::bad_function_call();
    // After a failure encryptedPassword still holds the given text, so a later Save writes it back
    // unchanged.
    if (clear)
        password = *clear;
}

void SCredentials::Load(const TiXmlElement* element)
{
    if (element == nullptr)
        return;
    if (const char* user = element->Attribute("username"))
        userName = user;
    const char* pass = element->Attribute("password");
    if (pass == nullptr)
        return;
    if (element->Attribute("encrypt") != nullptr)
        SetEncryptedPassword(pass);
    else
        SetPassword(pass);
}

void SCredentials::Save(TiXmlElement* element) const
{
    if (element == nullptr)
        return;
    element->SetAttribute("username", userName);
    // Both attributes go together: with "encrypt" left behind, Load would take a clear "password"
    // for enciphered text.
    if (encryptedPassword.empty()) {
        element->RemoveAttribute("password");
        element->RemoveAttribute("encrypt");
        if (!password.empty())
            ipPlugin::Log(LogError, "The password of user '%s' could not be encrypted and is not saved.",
                          userName.c_str());
        return;
    }
    element->SetAttribute("password", encryptedPassword);
    element->SetAttribute("encrypt", encryptTag);
}

void WriteCredentialsXml(const SCredentials& credentials, TiXmlElement* element)
{
    if (element == nullptr)
        return;
    element->SetAttribute("username", credentials.userName);
    element->SetAttribute("password", credentials.password);
}

void ReadCredentialsXml(SCredentials& credentials, const TiXmlElement* element)
{
    if (element == nullptr)
        return;
    if (const char* user = element->Attribute("username"))
        credentials.userName = user;
    if (const char* pass = element->Attribute("password"))
        credentials.password = pass;
}

} // namespace ipcam
