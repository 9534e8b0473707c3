/*
 * Tests how credentials keep a clear password and its enciphered form in step, and which of the
 * two reaches an XML element. FakeCipher stands behind the Cryptographer, so the tests can count
 * cipher calls and make them fail midway. The path under test runs from Load or SetPassword
 * through the cipher to Base64 text, and back from Save through Load on a second object. The main
 * rule is that a failed encryption must leave no password in the saved element.
 */
#include "network/Credentials.h"

#include "HostCapture.h"
#include "core/Utilities.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

using ipcam::SCredentials;

namespace {

// A stand-in cipher that counts its calls and can be made to fail.
struct FakeCipher {
    int encrypts = 0;
    int decrypts = 0;
    bool failEncrypt = false;
    bool failDecrypt = false;

    // Both functions capture this, so the FakeCipher must outlive every credentials object using
    // them. In return, changing a fail flag takes effect on a Cryptographer made earlier.
    std::shared_ptr<ipcam::Cryptographer> Make()
    {
        return std::make_shared<ipcam::Cryptographer>(
            [this](const std::string& text) -> std::optional<std::string> {
                ++encrypts;
                if (failEncrypt)
                    return std::nullopt;
                return "E(" + text + ")";
            },
            [this](const std::string& bytes) -> std::optional<std::string> {
                ++decrypts;
                // Anything shorter than "E()" cannot be unwrapped, and size() - 3 would wrap
                // around.
                if (failDecrypt || bytes.size() < 3)
                    return std::nullopt;
                // Drops "E(" and ")": for "E(abc)", 6 bytes, it takes 3 bytes from position 2.
                return bytes.substr(2, bytes.size() - 3);
            });
    }
};

SCredentials Make(FakeCipher& cipher)
{
    SCredentials c;
    c.crypto = cipher.Make();
    c.encryptTag = ipcam::EncryptTag;
    return c;
}

TEST(CredentialsTest, LoadSaveRoundTripThroughTheFileForm)
{
    FakeCipher cipher;
    SCredentials c = Make(cipher);
    TiXmlElement host("Device");
    host.SetAttribute("username", "admin");
    host.SetAttribute("password", "p@ss:word");
    c.Load(&host);
    c.Load(&host);
    EXPECT_EQ(cipher.encrypts, 1) << "the same clear password is enciphered once";
    EXPECT_EQ(c.encryptedPassword, Base64EncodeToString(std::string("E(p@ss:word)")));

    // The description gets the clear password, the file (Save on the same element) only the cipher.
    TiXmlElement element("Device");
    ipcam::WriteCredentialsXml(c, &element);
    EXPECT_STREQ(element.Attribute("password"), "p@ss:word");
    c.Save(&element);
    EXPECT_STREQ(element.Attribute("username"), "admin");
    EXPECT_EQ(element.Attribute("password"), c.encryptedPassword);
    EXPECT_STREQ(element.Attribute("encrypt"), "CED2203");

    // A second cipher starts its counters at zero. They show that loading an enciphered password
    // deciphers it once and does not encipher it again.
    FakeCipher other;
    SCredentials loaded = Make(other);
    loaded.Load(&element);
    EXPECT_EQ(other.decrypts, 1);
    EXPECT_EQ(other.encrypts, 0);
    EXPECT_EQ(loaded.password, "p@ss:word");
    EXPECT_TRUE(loaded.Equals(c));

    TiXmlElement emptyTag("Device");
    emptyTag.SetAttribute("password", c.encryptedPassword);
    emptyTag.SetAttribute("encrypt", "");
    SCredentials third = Make(other);
    // The element has no username attribute, so the name set here has to survive the Load.
    third.userName = "kept";
    third.Load(&emptyTag);
    EXPECT_EQ(third.password, "p@ss:word") << "an empty encrypt attribute still means enciphered";
    EXPECT_EQ(third.userName, "kept");
}

// Covers the gap between two passwords: the first was enciphered, the second cannot be, so the
// cipher text on hand no longer matches.
TEST(CredentialsTest, FailedEncryptionNeverLeavesAStaleOrClearPasswordInTheFile)
{
    hostcapture::Scope capture;
    FakeCipher cipher;
    SCredentials c = Make(cipher);
    c.userName = "admin";
    c.SetPassword("first");
    ASSERT_FALSE(c.encryptedPassword.empty());
    cipher.failEncrypt = true;
    c.SetPassword("second");
    EXPECT_EQ(c.password, "second");
    EXPECT_TRUE(c.encryptedPassword.empty()) << "the old cipher text describes another password";

    TiXmlElement element("Device");
    // Writes the clear password into the element first. Save therefore has to remove the
    // attribute; just not writing it would leave "second" there.
    ipcam::WriteCredentialsXml(c, &element);
    c.Save(&element);
    EXPECT_EQ(element.Attribute("password"), nullptr) << "neither clear nor stale";
    EXPECT_EQ(element.Attribute("encrypt"), nullptr);
    auto logs = hostcapture::OfType(HostPacketLog);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, 75);
    EXPECT_EQ(logs[0].text.find("second"), std::string::npos) << "no password in a log line";

    cipher.failEncrypt = false;
    // An unchanged password is normally not enciphered again, but here there is no cipher text
    // yet, so the shortcut must not apply.
    c.SetPassword("second");
    EXPECT_FALSE(c.encryptedPassword.empty()) << "the same password is enciphered again after a failure";
}

TEST(CredentialsTest, EdgeCases)
{
    FakeCipher cipher;
    SCredentials c = Make(cipher);
    c.SetPassword("");
    c.SetPassword("");
    EXPECT_EQ(cipher.encrypts, 2) << "an empty password has no shortcut";

    cipher.failDecrypt = true;
    SCredentials fresh = Make(cipher);
    fresh.SetEncryptedPassword("bm9wZQ==");
    EXPECT_EQ(fresh.password, "") << "a failed decryption keeps the clear password";

    TiXmlElement onlyUser("Device");
    onlyUser.SetAttribute("username", "u2");
    SCredentials d = Make(cipher);
    d.password = "pw";
    // Without a password attribute Load changes only the name; the password set above stays.
    d.Load(&onlyUser);
    EXPECT_EQ(d.userName, "u2");
    EXPECT_EQ(d.password, "pw");

    SCredentials a = Make(cipher), b = Make(cipher);
    a.userName = b.userName = "x";
    a.password = b.password = "y";
    // Different cipher texts for the same password must not make two credentials unequal; Equals
    // goes by the clear values.
    a.encryptedPassword = "1";
    b.encryptedPassword = "2";
    EXPECT_TRUE(a.Equals(b));
    b.password = "z";
    EXPECT_FALSE(a.Equals(b));

    // ReadCredentialsXml copies the clear password as it is, so it works on credentials that have
    // no cipher at all.
    SCredentials plain;
    TiXmlElement e("Device");
    e.SetAttribute("username", "n");
    e.SetAttribute("password", "clear");
    ipcam::ReadCredentialsXml(plain, &e);
    EXPECT_EQ(plain.password, "clear");

    SCredentials noCipher;
    noCipher.crypto =
        std::make_shared<ipcam::Cryptographer>(ipcam::Cryptographer::Function(), ipcam::Cryptographer::Function());
    // Calling an empty std::function throws, and SetPassword lets that exception through to its
    // caller.
    EXPECT_THROW(noCipher.SetPassword("x"), std::bad_function_call);
}

} // namespace
