/*
 * Runs HostEncrypt and HostDecrypt against a scripted host callback that records requests and
 * answers with queued results. Encryption puts the passphrase in front of the text before it goes
 * to the host; decryption accepts the host's output only if it starts with that passphrase, then
 * strips it. A positive result asks for a larger buffer and gets one more attempt, a negative one
 * is an error. Tests script the host, make the call, then check the result, the requests and the
 * logged lines.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/HostCipher.h"
#include "core/PluginSettings.h"

namespace {

// A scripted host: each request is recorded, then answered with the next scripted result.
// Result 0 applies a reversible transform (bytes reversed and XOR 0x5A) to the input.
struct Request {
    uint32_t type, code, capacity, inputLength, source, blockSize, blockVersion;
    std::string input;
};

// Once results runs out, further requests get result 0, so a default script answers with the
// transform.
struct ScriptedHost {
    std::vector<Request> requests;
    std::deque<int32_t> results;
    int64_t forcedOutputLength = -1; // written at offset 40 instead of the real length
    std::string forcedOutput;        // when set, written instead of the transform
};

// The callback is a plain function with no context argument, so it finds its script here. The
// fixture sets the pointer before each test and clears it afterwards.
ScriptedHost* host = nullptr;

std::string Transform(const std::string& in)
{
    std::string out(in.rbegin(), in.rend());
    for (char& c : out)
        c = char(c ^ 0x5A);
    return out;
}

int32_t Callback(HostPacket* packet, int32_t)
{
    Request r;
    r.type = packet->type;
    r.code = packet->code;
    r.capacity = packet->dataLength;
    // param holds the input length on the way in and the output length on the way out; input and
    // output share the data buffer.
    r.inputLength = packet->param;
    r.source = packet->source;
    r.blockSize = packet->blockSize;
    r.blockVersion = packet->blockVersion;
    r.input.assign(static_cast<const char*>(packet->data), packet->param);
    host->requests.push_back(r);
    int32_t result = 0;
    if (!host->results.empty()) {
        result = host->results.front();
        host->results.pop_front();
    }
    if (result == 0) {
        std::string out = host->forcedOutput.empty() ? Transform(r.input) : host->forcedOutput;
        // Output that does not fit is answered with a larger size, which the caller reads as a
        // resize request, and nothing is copied.
        if (out.size() > packet->dataLength)
            return int32_t(out.size() + 16);
        std::memcpy(packet->data, out.data(), out.size());
        // Only the reported length is forced; the bytes copied above stay within the buffer.
        packet->param = host->forcedOutputLength >= 0 ? uint32_t(host->forcedOutputLength) : uint32_t(out.size());
    }
    return result;
}

class CipherTest : public ::testing::Test {
protected:
    void SetUp() override { host = &scripted; }
    void TearDown() override { host = nullptr; }

    CipherResult Encrypt(const std::string& text) { return ipPlugin::HostEncrypt(text, 0x350000, &Callback, Logger()); }
    CipherResult Decrypt(const std::string& text) { return ipPlugin::HostDecrypt(text, 0x350000, &Callback, Logger()); }
    ipPlugin::CipherLogger Logger()
    {
        return [this](const std::string& line) { logged.push_back(line); };
    }

    const std::string passphrase = GetPluginSettings().cipherPassphrase;
    // GoogleTest builds a new fixture for each test, so requests and logged lines start empty.
    ScriptedHost scripted;
    std::vector<std::string> logged;
};

} // namespace

TEST_F(CipherTest, PassphraseIsFiveCharacters)
{
    EXPECT_EQ(passphrase.size(), 5u);
}

TEST_F(CipherTest, RoundTripThroughTheHost)
{
    // The explicit length keeps the embedded zero byte: it spans the ten characters and the
    // literal's terminator. The percent sign and the 0xff byte must also come through unchanged.
    const std::string secret("pa%s\x00\xffword", 11);
    CipherResult enc = Encrypt(secret);
    ASSERT_TRUE(enc.ok);
    ASSERT_EQ(scripted.requests.size(), 1u);
    const Request& r = scripted.requests[0];
    EXPECT_EQ(r.type, 0x8000u);
    EXPECT_EQ(r.code, 0x1000002u);
    EXPECT_EQ(r.source, 0x350000u);
    EXPECT_EQ(r.blockSize, 152u);
    EXPECT_EQ(r.blockVersion, 1u);
    EXPECT_EQ(r.input, passphrase + secret);
    EXPECT_EQ(enc.text, Transform(passphrase + secret));

    CipherResult dec = Decrypt(enc.text);
    ASSERT_TRUE(dec.ok);
    EXPECT_EQ(scripted.requests[1].code, 0x1000400u);
    EXPECT_EQ(scripted.requests[1].input, enc.text);
    EXPECT_EQ(dec.text, secret);
    EXPECT_TRUE(logged.empty());
}

TEST_F(CipherTest, BufferSizing)
{
    // The buffer is twice the input, but at least 512. Ten characters plus the passphrase make 15
    // bytes and get 512; 600 plus 5 make 605 and get 1210. Decryption adds no passphrase, so 600
    // bytes get 1200.
    ASSERT_TRUE(Encrypt("0123456789").ok);
    EXPECT_EQ(scripted.requests.back().capacity, 512u);
    EXPECT_EQ(scripted.requests.back().inputLength, 15u);

    ASSERT_TRUE(Encrypt(std::string(600, 'x')).ok);
    EXPECT_EQ(scripted.requests.back().capacity, 1210u);

    // Decryption succeeds only when the output starts with the passphrase, so such an output is
    // forced here.
    scripted.forcedOutput = passphrase + "ok";
    ASSERT_TRUE(Decrypt(std::string(600, 'y')).ok);
    EXPECT_EQ(scripted.requests.back().capacity, 1200u);
}

TEST_F(CipherTest, ResizeRequestGetsASecondAttempt)
{
    // The first answer, 2000, becomes the capacity of the second request, which must carry the
    // complete input again.
    scripted.results = {2000, 0};
    CipherResult enc = Encrypt("secret");
    ASSERT_TRUE(enc.ok);
    ASSERT_EQ(scripted.requests.size(), 2u);
    EXPECT_EQ(scripted.requests[1].capacity, 2000u);
    EXPECT_EQ(scripted.requests[1].input, scripted.requests[0].input);
    EXPECT_EQ(logged, std::vector<std::string>{"Resizing encryption buffer: 2000"});
}

TEST_F(CipherTest, FailuresAndTheirMessages)
{
    struct Case {
        bool encrypt;
        std::deque<int32_t> results;
        size_t requests;
        std::vector<std::string> lines;
    };
    // Two resize answers use up both attempts: the second size is logged but no third request
    // follows. A negative answer ends the call at the first request.
    const std::vector<Case> cases = {
        {true,
         {600, 700},
         2,
         {"Resizing encryption buffer: 600", "Resizing encryption buffer: 700",
          "Encryption Failure, reached max attempts"}},
        {false,
         {600, 700},
         2,
         {"Resizing decryption buffer: 600", "Resizing decryption buffer: 700",
          "Decryption Failure, reached max attempts"}},
        {true, {-3}, 1, {"encryption error: -3"}},
        {false, {-3}, 1, {"decyrption error: -3"}},
    };
    for (const Case& c : cases) {
        // Assigned in place, so the host pointer stays valid while old requests and unused results
        // are dropped.
        scripted = ScriptedHost();
        scripted.results = c.results;
        logged.clear();
        CipherResult r = c.encrypt ? Encrypt("pw") : Decrypt("cipher");
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.text.empty());
        EXPECT_EQ(scripted.requests.size(), c.requests);
        EXPECT_EQ(logged, c.lines);
    }
}

TEST_F(CipherTest, DecryptedTextMustCarryThePassphrase)
{
    // The first output is shorter than the five-character passphrase; the second is long enough
    // but begins with other characters.
    for (const std::string& out : {std::string("abc"), std::string("XXXXXsecret")}) {
        scripted = ScriptedHost();
        scripted.forcedOutput = out;
        logged.clear();
        CipherResult r = Decrypt("whatever");
        EXPECT_FALSE(r.ok) << out;
        EXPECT_EQ(logged, std::vector<std::string>{"decryption failure"});
    }
    scripted = ScriptedHost();
    // The passphrase alone is what an enciphered empty text yields, so this is a success with an
    // empty result, distinct from a failure.
    scripted.forcedOutput = passphrase;
    CipherResult empty = Decrypt("whatever");
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.text, "");
}

TEST_F(CipherTest, HostClaimingMoreOutputThanTheBufferFails)
{
    // One more than the 512 bytes that a short input gets. Accepting the claim would mean reading
    // past the end of the buffer.
    scripted.forcedOutputLength = 513;
    CipherResult r = Encrypt("pw");
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("encryption error: ", 0), 0u);
}

TEST_F(CipherTest, OversizedResizeRequestIsRefused)
{
    // One byte over the limit of 1048576. The size is logged first and then refused, so the queued
    // 0 is never fetched.
    scripted.results = {int32_t(ipPlugin::kMaxCipherBuffer + 1), 0};
    CipherResult r = Encrypt("pw");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(scripted.requests.size(), 1u);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], "Resizing encryption buffer: 1048577");
    EXPECT_EQ(logged[1].rfind("encryption error: ", 0), 0u);
}

TEST_F(CipherTest, NoHostMeansFailure)
{
    CipherResult r = ipPlugin::HostEncrypt("pw", 0x350000, nullptr, Logger());
    EXPECT_FALSE(r.ok);
}
