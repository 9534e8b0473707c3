/*
 * Turns SDP text into a MediaSession with MediaSession::createNew and checks what the session and
 * its subsessions report. Each test builds its own session from a fixed or generated description,
 * walks the subsessions with a MediaSubsessionIterator in the order of their m= lines, and ends by
 * handing the session to Medium::close. Subsession pointers come from the session, so they are
 * read before that call. A description beyond the size limits gives a null session, while a single
 * unreadable line or medium is dropped and the rest is kept.
 */
#include <gtest/gtest.h>

#include <string>

#include "liveMedia.hh"
#include "tests/support/Live555Fixture.h"

namespace {

class SdpTest : public testsupport::Live555Test { };

// The media differ on purpose: absolute and relative track controls, a static payload type without
// an rtpmap, a lower-case codec name, a sendonly track and an rtpmap with a channel count.
// CameraDescription compares these values literally, so a change here needs the same change in its
// table.
char const kCameraSdp[] = "v=0\r\n"
                          "o=- 1 1 IN IP4 10.0.0.5\r\n"
                          "s=Media Presentation\r\n"
                          "c=IN IP4 0.0.0.0\r\n"
                          "a=control:rtsp://10.0.0.5/Streaming/Channels/101/\r\n"
                          "a=range:npt=now-\r\n"
                          "m=video 0 RTP/AVP 96\r\n"
                          "a=rtpmap:96 h264/90000\r\n"
                          "a=fmtp:96 profile-level-id=420029; packetization-mode=1; "
                          "sprop-parameter-sets=Z00AKZpmA8ARPyzUBAQFAAADA+gAAOpgBA==,aO48gA==\r\n"
                          "a=control:trackID=1\r\n"
                          "m=audio 0 RTP/AVP 0\r\n"
                          "a=control:rtsp://10.0.0.5/Streaming/Channels/101/trackID=2\r\n"
                          "m=audio 0 RTP/AVP 8\r\n"
                          "a=rtpmap:8 PCMA/8000\r\n"
                          "a=sendonly\r\n"
                          "a=control:trackID=3\r\n"
                          "m=application 0 RTP/AVP 107\r\n"
                          "a=rtpmap:107 vnd.onvif.metadata/90000\r\n"
                          "a=control:trackID=4\r\n"
                          "m=audio 0 RTP/AVP 97\r\n"
                          "a=rtpmap:97 MPEG4-GENERIC/16000/2\r\n"
                          "a=fmtp:97 streamtype=5; mode=AAC-hbr; config=1410; SizeLength=13\r\n"
                          "a=control:trackID=5\r\n";

} // namespace

TEST_F(SdpTest, CameraDescription)
{
    MediaSession* session = MediaSession::createNew(*env, kCameraSdp);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->numSubsessions(), 5u);
    // An a=control line before the first m= line belongs to the session; those after an m= line go
    // to that medium.
    EXPECT_STREQ(session->controlPath(), "rtsp://10.0.0.5/Streaming/Channels/101/");
    EXPECT_STREQ(session->sessionName(), "Media Presentation");

    struct Expect {
        char const* medium;
        char const* codec;
        unsigned pt, freq, channels;
        char const* control;
    };
    // One row for each m= line, in order. Some values are derived rather than copied: PCMU at 8000
    // follows from static payload type 0, codec names are upper-cased, the channel count is 1
    // unless the rtpmap ends in one (16000/2 gives 2), and a=sendonly turns the medium name into
    // audio_sendonly. Track controls stay as written.
    Expect const expected[] = {
        {"video", "H264", 96, 90000, 1, "trackID=1"},
        {"audio", "PCMU", 0, 8000, 1, "rtsp://10.0.0.5/Streaming/Channels/101/trackID=2"},
        {"audio_sendonly", "PCMA", 8, 8000, 1, "trackID=3"},
        {"application", "VND.ONVIF.METADATA", 107, 90000, 1, "trackID=4"},
        {"audio", "MPEG4-GENERIC", 97, 16000, 2, "trackID=5"},
    };
    MediaSubsessionIterator it(*session);
    for (auto const& e : expected) {
        MediaSubsession* sub = it.next();
        ASSERT_NE(sub, nullptr);
        EXPECT_STREQ(sub->mediumName(), e.medium);
        EXPECT_STREQ(sub->codecName(), e.codec);
        EXPECT_EQ(sub->rtpPayloadFormat(), e.pt);
        EXPECT_EQ(sub->rtpTimestampFrequency(), e.freq) << e.codec;
        EXPECT_EQ(sub->numChannels(), e.channels) << e.codec;
        EXPECT_STREQ(sub->controlPath(), e.control);
    }
    // After five subsessions the iterator must report the end with null.
    EXPECT_EQ(it.next(), nullptr);

    // Without the reset the iterator would stay at its end and give null again.
    it.reset();
    MediaSubsession* video = it.next();
    EXPECT_STREQ(video->attrVal_str("sprop-parameter-sets"), "Z00AKZpmA8ARPyzUBAQFAAADA+gAAOpgBA==,aO48gA==");
    // Parameter names match in either case, and the dedicated getter gives the same text as the
    // lookup by name.
    EXPECT_STREQ(video->attrVal_str("SPROP-PARAMETER-SETS"), video->fmtp_spropparametersets());
    // A parameter that is not there reads as an empty string, not as null.
    EXPECT_STREQ(video->attrVal_str("sprop-vps"), "");
    EXPECT_EQ(video->attrVal_int("packetization-mode"), 1u);
    // Steps over PCMU, PCMA and the metadata track, so that the next call gives the fifth
    // subsession.
    it.next();
    it.next();
    it.next();
    MediaSubsession* aac = it.next();
    EXPECT_STREQ(aac->fmtp_config(), "1410");
    EXPECT_STREQ(aac->attrVal_str("sizelength"), "13");
    EXPECT_STREQ(aac->fmtp_mode(), "AAC-hbr");
    Medium::close(session);
}

TEST_F(SdpTest, StaticPayloadTypes)
{
    struct Case {
        unsigned pt;
        char const* codec;
        unsigned freq;
        unsigned channels;
    };
    // Types 10 and 11 share a codec and a clock and differ only in channels. MPA has 90000 because
    // this is the RTP clock, not the audio sampling rate. Type 96 is dynamic: with no rtpmap it
    // has no codec name and a frequency of 0, but still one channel.
    Case const cases[] = {{0, "PCMU", 8000, 1},   {8, "PCMA", 8000, 1},  {10, "L16", 44100, 2},  {11, "L16", 44100, 1},
                          {26, "JPEG", 90000, 1}, {14, "MPA", 90000, 1}, {34, "H263", 90000, 1}, {96, "", 0, 1}};
    for (auto const& c : cases) {
        // No rtpmap is written, so codec, clock and channels can come only from the payload type
        // number.
        std::string sdp = "v=0\r\nm=video 0 RTP/AVP " + std::to_string(c.pt) + "\r\n";
        MediaSession* session = MediaSession::createNew(*env, sdp.c_str());
        ASSERT_NE(session, nullptr);
        MediaSubsessionIterator it(*session);
        MediaSubsession* sub = it.next();
        ASSERT_NE(sub, nullptr);
        EXPECT_STREQ(sub->codecName(), c.codec) << c.pt;
        EXPECT_EQ(sub->rtpTimestampFrequency(), c.freq) << c.pt;
        EXPECT_EQ(sub->numChannels(), c.channels) << c.pt;
        Medium::close(session);
    }
}

TEST_F(SdpTest, UnusualButReadableLines)
{
    // LF-only lines, a port count, an rtpmap for another payload type, a line without '=', and a
    // dynamic payload without rtpmap.
    char const sdp[] = "v=0\n"
                       "m=video 5000/2 RTP/AVP 97 96\n"
                       "a=rtpmap:96 H265/90000\n"
                       "a=rtpmap:97 H264/90000\n"
                       "garbage\n"
                       "a=fmtp:96 sprop-vps=AAA\n"
                       "m=audio 0 RTP/AVP 101\n";
    MediaSession* session = MediaSession::createNew(*env, sdp);
    ASSERT_NE(session, nullptr);
    MediaSubsessionIterator it(*session);
    MediaSubsession* video = it.next();
    ASSERT_NE(video, nullptr);
    EXPECT_STREQ(video->codecName(), "H264");          // the first payload type listed
    EXPECT_STREQ(video->attrVal_str("sprop-vps"), ""); // fmtp of another payload type
    // The number before the slash is the port: 5000/2 gives 5000.
    EXPECT_EQ(video->clientPortNum(), 5000);
    // A medium with an unknown codec still becomes a subsession; it is initiate() that turns it
    // down.
    MediaSubsession* audio = it.next();
    ASSERT_NE(audio, nullptr);
    EXPECT_STREQ(audio->codecName(), "");
    EXPECT_FALSE(audio->initiate()); // no codec: nothing to receive with
    Medium::close(session);
}

TEST_F(SdpTest, HostileDescriptions)
{
    EXPECT_EQ(MediaSession::createNew(*env, nullptr), nullptr);

    // The run of x alone is kMaxSdpSize long, and the 9 characters around it take the text past
    // the limit.
    std::string huge = "v=0\r\ns=" + std::string(MediaSession::kMaxSdpSize, 'x') + "\r\n";
    EXPECT_EQ(MediaSession::createNew(*env, huge.c_str()), nullptr);

    // One overlong line refuses the whole description; it is neither cut nor skipped.
    std::string longLine = "v=0\r\na=" + std::string(MediaSession::kMaxLineLength + 10, 'y') + "\r\n";
    EXPECT_EQ(MediaSession::createNew(*env, longLine.c_str()), nullptr);

    std::string many = "v=0\r\n";
    // The <= makes one m= line more than kMaxSubsessions. Too many media refuse the description
    // instead of dropping the surplus.
    for (unsigned i = 0; i <= MediaSession::kMaxSubsessions; ++i)
        many += "m=video 0 RTP/AVP 96\r\n";
    EXPECT_EQ(MediaSession::createNew(*env, many.c_str()), nullptr);

    // Broken media lines are skipped with their attributes.
    char const broken[] =
        "v=0\r\nm=video\r\na=control:lost\r\nm=video 0 RTP/AVP 300\r\nm=audio 0 RTP/AVP 0\r\na=control:kept\r\n";
    // Only the third m= line is usable: the first lacks port, protocol and payload type, and 300
    // does not fit the 7-bit RTP payload type.
    MediaSession* session = MediaSession::createNew(*env, broken);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->numSubsessions(), 1u);
    EXPECT_STREQ(session->controlPath(), ""); // the skipped medium's control is not the session's
    MediaSubsessionIterator it(*session);
    EXPECT_STREQ(it.next()->controlPath(), "kept");
    Medium::close(session);

    // Many fmtp parameters: bounded, no crash.
    std::string params = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 ";
    for (int i = 0; i < 2000; ++i)
        params += "k" + std::to_string(i) + "=v;";
    params += "\r\n";
    session = MediaSession::createNew(*env, params.c_str());
    ASSERT_NE(session, nullptr);
    Medium::close(session);
}

TEST_F(SdpTest, RangesAndNormalPlayTime)
{
    char const sdp[] = "v=0\r\na=range:npt=10.5-70\r\nm=video 0 RTP/AVP 26\r\n";
    MediaSession* session = MediaSession::createNew(*env, sdp);
    ASSERT_NE(session, nullptr);
    EXPECT_DOUBLE_EQ(session->playStartTime(), 10.5);
    EXPECT_DOUBLE_EQ(session->playEndTime(), 70.0);
    MediaSubsessionIterator it(*session);
    MediaSubsession* sub = it.next();
    // The first call ties its presentation time to the start of the range, so 1000 s reads as
    // 10.5. The second time is 2.5 s later and gives 10.5 + 2.5 = 13.0. Swapping the calls would
    // move that anchor.
    EXPECT_DOUBLE_EQ(sub->getNormalPlayTime({1000, 0}), 10.5);
    EXPECT_DOUBLE_EQ(sub->getNormalPlayTime({1002, 500000}), 13.0);
    Medium::close(session);
}
