/*
 * Checks, byte by byte, the packets that the plugin hands to its host. A recording callback takes
 * the host's place, copies the header and payload of each packet during the call, and lets the
 * tests read the copies at fixed offsets afterwards. The fixture empties the shared list and
 * installs the callback before a test, then removes it. Constants, address packing and the
 * behaviour without a callback are tested outside the fixture.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <tinyxml.h>

#include "core/HostRecords.h"
#include "core/ipPlugin.h"

namespace {

struct Seen {
    std::vector<uint8_t> header;
    std::string data;
};

// Packets in order of arrival. There is no lock, so the callback must run on the test's own
// thread. Tests with several steps clear the list in between, which makes index 0 the first packet
// of the new step.
std::vector<Seen> seen;
int32_t thresholdAnswer = 0;

int32_t Record(HostPacket* packet, int32_t)
{
    Seen s;
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(packet);
    // Reads 184 bytes whatever the struct's real size is; TypeAndCodeValues pins
    // sizeof(HostPacket) to the same number, and both must change together.
    s.header.assign(raw, raw + 184);
    // Exactly dataLength bytes are kept, so a test can tell whether the sender counted the
    // terminating NUL. A null pointer or zero length leaves the text empty.
    if (packet->data && packet->dataLength)
        s.data.assign(static_cast<const char*>(packet->data), packet->dataLength);
    seen.push_back(s);
    // The type has to be compared too, because codes are reused between types: a log message and
    // an encrypt request both carry 0x1000002.
    if (packet->type == HostPacketLog && packet->code == HostCodeLogThreshold)
        return thresholdAnswer;
    return 0;
}

// Copies the bytes instead of casting the pointer, which avoids alignment and aliasing trouble.
// The offset is not checked and must be at most 180.
uint32_t Word(const Seen& s, size_t offset)
{
    uint32_t v;
    std::memcpy(&v, s.header.data() + offset, 4);
    return v;
}

// The header's 32-bit words at the given byte offsets, as a table of offset and value.
void ExpectWords(const Seen& s, std::initializer_list<std::pair<size_t, uint32_t>> words)
{
    for (const auto& w : words)
        EXPECT_EQ(Word(s, w.first), w.second) << "word at offset " << w.first;
}

bool ZeroFrom(const Seen& s, size_t from, size_t to = 184)
{
    for (size_t i = from; i < to; ++i)
        if (s.header[i] != 0)
            return false;
    return true;
}

class HostPacketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        seen.clear();
        thresholdAnswer = 0;
        ipPlugin::SetHostCallback(&Record);
    }
    // The callback is shared by the whole process; left installed, it would go on recording
    // packets sent by later tests.
    void TearDown() override { ipPlugin::SetHostCallback(nullptr); }
};

} // namespace

TEST(HostProtocol, TypeAndCodeValues)
{
    EXPECT_EQ(HostPacketVideoFrame, 1u);
    EXPECT_EQ(HostPacketAudioFrame, 2u);
    EXPECT_EQ(HostPacketStatus, 4u);
    EXPECT_EQ(HostPacketLog, 0x40u);
    EXPECT_EQ(HostPacketDescription, 0x100u);
    EXPECT_EQ(HostPacketBufferRelease, 0x200u);
    EXPECT_EQ(HostPacketCipher, 0x8000u);
    EXPECT_EQ(HostCodeLogThreshold, 0x1000001u);
    EXPECT_EQ(HostCodeLogMessage, 0x1000002u);
    EXPECT_EQ(HostCodeEncrypt, 0x1000002u);
    EXPECT_EQ(HostCodeXmlDocument, 0x1000010u);
    EXPECT_EQ(HostCodeDecrypt, 0x1000400u);
    EXPECT_EQ(HostCodeNone, 0u);
    EXPECT_EQ(LogInfo, 0);
    EXPECT_EQ(LogDetail, 25);
    EXPECT_EQ(LogWarning, 50);
    EXPECT_EQ(LogError, 75);
    EXPECT_EQ(LogSevere, 100);
    EXPECT_EQ(sizeof(HostPacket), 184u);
    EXPECT_EQ(kPluginInfoConstant, 0x2000010u);
    EXPECT_EQ(kPluginInfoFlags, 0x0101);
}

TEST(HostProtocol, MediaAddressFields)
{
    // Context 3 fills the top four bits, device 7 the second lowest byte and channel 24 (0x18) the
    // lowest: 0x30000000 + 0x350000 + 0x700 + 0x18 = 0x30350718.
    MediaAddress a = MakeMediaAddress(0x350000, 7, kTalkBackChannel, 3);
    EXPECT_EQ(a, 0x30350718u);
    EXPECT_EQ(MediaAddressChannel(a), 24);
    EXPECT_EQ(MediaAddressDevice(a), 7);
    EXPECT_EQ(MediaAddressPlugin(a), 0x350000u);
    EXPECT_EQ(MediaAddressContext(a), 3);
    EXPECT_EQ(MakeMediaAddress(0x350000, 1, kAudioChannelBase + 2), 0x350112u);
}

TEST_F(HostPacketTest, LogMessageIsCutTo511Characters)
{
    std::string longText(600, 'a');
    ipPlugin::Log(LogWarning, "%s", longText.c_str());
    ASSERT_EQ(seen.size(), 1u); // no threshold query
    const Seen& s = seen[0];
    // Here the length does count the NUL: 511 characters plus one make 512.
    ExpectWords(s, {{0, 184u},
                    {4, 1u},
                    {8, 512u},
                    {16, 0x350000u},
                    {20, 0u},
                    {24, 0x40u},
                    {28, 0x1000002u},
                    {32, 0u},
                    {36, 0u},
                    {40, 50u}});
    EXPECT_TRUE(ZeroFrom(s, 44));
    EXPECT_EQ(s.data, std::string(511, 'a') + '\0');
}

TEST_F(HostPacketTest, ReadyTextIsNeverAFormat)
{
    // Used as a format, this text would fetch arguments that were never passed, and %n would write
    // through one of them.
    ipPlugin::LogTextAtErrorLevel("100% %s %n done");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(Word(seen[0], 40), 75u);
    EXPECT_EQ(seen[0].data, std::string("100% %s %n done") + '\0');
}

TEST_F(HostPacketTest, FilteredLogAsksForTheThresholdFirst)
{
    thresholdAnswer = 50;
    // Level 25 is below the answer 50, so the query is the only packet. Level 50 further down is
    // sent, so a level equal to the threshold passes.
    EXPECT_EQ(ipPlugin::LogFiltered(0x350000, &Record, 25, "dropped %d", 1), 0);
    ASSERT_EQ(seen.size(), 1u);
    ExpectWords(seen[0], {{24, 0x40u}, {28, 0x1000001u}, {16, 0x350000u}, {8, 0u}});

    seen.clear();
    ipPlugin::LogFiltered(0x350105, &Record, 50, "kept %d", 2);
    // Two packets again: the threshold is asked for on each call and not remembered from the
    // first.
    ASSERT_EQ(seen.size(), 2u);
    const Seen& s = seen[1];
    // The length (offset 8) does not count the NUL.
    ExpectWords(s, {{16, 0x350105u}, {28, 0x1000002u}, {32, 152u}, {36, 1u}, {40, 50u}, {8, 6u}});
    EXPECT_EQ(s.data, "kept 2");

    seen.clear();
    // The fixture's callback is still installed, yet nothing is recorded: a null argument does not
    // fall back to it, even at level 100.
    EXPECT_EQ(ipPlugin::LogFiltered(0x350000u, static_cast<HostCallback>(nullptr), 100, "none"), 0);
    EXPECT_TRUE(seen.empty());
}

TEST_F(HostPacketTest, VideoPacketClampsExtraData)
{
    uint8_t extra[200];
    for (int i = 0; i < 200; ++i)
        extra[i] = uint8_t(i + 1);
    const char frame[] = "frame";
    MediaAddress address = MakeMediaAddress(0x350000, 2, 1);
    // The time needs 33 bits, but only its low word arrives, so offset 44 holds 5. The extra size
    // 200 is cut to 128, which fills the header exactly: 56 + 128 = 184.
    ipPlugin::SendVideoPacket(frame, 5, address, (1LL << 32) + 5, 999, 0x21, 3, 0x80, 200, extra);
    ASSERT_EQ(seen.size(), 1u);
    const Seen& s = seen[0];
    ExpectWords(s, {{8, 5u}, {16, address}, {24, 1u}, {28, 0x1000021u}, {32, 152u}, {36, 1u}, {40, 0u}, {44, 5u}});
    EXPECT_EQ(s.header[48] | (s.header[49] << 8), 999);
    EXPECT_EQ(s.header[50], 3);
    EXPECT_EQ(s.header[51], 0x80);
    EXPECT_EQ(Word(s, 52), 128u);
    EXPECT_EQ(std::memcmp(s.header.data() + 56, extra, 128), 0);
    EXPECT_EQ(s.data, "frame");
}

TEST_F(HostPacketTest, AudioPacketCarriesNoFrameFields)
{
    ipPlugin::SendAudioPacket("pcm", 3, MakeMediaAddress(0x350000, 1, 16), 1700000000, 12, 0x7);
    ASSERT_EQ(seen.size(), 1u);
    const Seen& s = seen[0];
    EXPECT_EQ(Word(s, 24), 2u);
    EXPECT_EQ(Word(s, 28), 0x1000007u);
    EXPECT_EQ(Word(s, 44), 1700000000u);
    EXPECT_EQ(s.header[48], 12);
    EXPECT_TRUE(ZeroFrom(s, 50));

    seen.clear();
    uint8_t extra[4] = {1, 2, 3, 4};
    // Passes frame values and extra bytes with the audio type; they must still be dropped, so the
    // type decides and not the caller.
    ipPlugin::SendMediaPacket(HostPacketAudioFrame, "x", 1, 0, 0, 0, 0, 9, 9, 4, extra);
    EXPECT_TRUE(ZeroFrom(seen.at(0), 50));
}

TEST_F(HostPacketTest, ReleaseAndDocumentPackets)
{
    static char hostBuffer[16];
    ipPlugin::ReleaseHostBuffer(hostBuffer);
    ASSERT_EQ(seen.size(), 1u);
    void* pointer = nullptr;
    // Only four bytes lie between offset 12 and the address word at 16, so the pointer is 32 bits
    // wide in this layout.
    std::memcpy(&pointer, seen[0].header.data() + 12, 4);
    EXPECT_EQ(pointer, hostBuffer);
    ExpectWords(seen[0], {{8, 0u}, {24, 0x200u}, {28, 0u}, {16, 0x350000u}});
    EXPECT_TRUE(ZeroFrom(seen[0], 32));

    seen.clear();
    TiXmlDocument doc;
    // LinkEndChild hands each node to its parent, so the document on the stack frees the whole
    // tree.
    doc.LinkEndChild(new TiXmlDeclaration("", "", ""));
    TiXmlElement* root = new TiXmlElement("Qarn");
    root->SetAttribute("Delta", 0);
    TiXmlElement* child = new TiXmlElement("Modules");
    child->LinkEndChild(new TiXmlElement("Module"));
    root->LinkEndChild(child);
    doc.LinkEndChild(root);
    ipPlugin::SendXmlDocument(doc, HostPacketDescription);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(Word(seen[0], 24), 0x100u);
    EXPECT_EQ(Word(seen[0], 28), 0x1000010u);
    EXPECT_EQ(seen[0].data, "<?xml ?><Qarn Delta=\"0\"><Modules><Module /></Modules></Qarn>");
    EXPECT_EQ(Word(seen[0], 8), seen[0].data.size());
}

TEST(HostPacketNoHost, SendersWithoutCallbackDoNothing)
{
    ipPlugin::SetHostCallback(nullptr);
    ipPlugin::Log(LogError, "nobody listens");
    EXPECT_EQ(ipPlugin::ReleaseHostBuffer(nullptr), 0);
    HostPacket p{};
    EXPECT_EQ(ipPlugin::SendToHost(&p), 0);
}
