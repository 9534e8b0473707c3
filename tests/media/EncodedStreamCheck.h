// Shared steps of the tests that run an ffmpeg-encoded elementary stream through a NAL-unit video
// handler and check that what comes out decodes like the source.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "StreamFixture.h"

namespace fixture {

// Encodes `frames` pictures of ffmpeg's test pattern at 25 fps; `codecArgs` picks the encoder and
// the output format. Returns ffmpeg's exit status, its messages in `log`.
inline int EncodeTestPattern(const std::string& path, int width, int height, int frames, const std::string& codecArgs,
                             std::string* log)
{
    int status = 0;
    *log = RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
                          std::to_string(height) + ":rate=25 -frames:v " + std::to_string(frames) +
                          " -pix_fmt yuv420p " + codecArgs + " '" + path + "'",
                      &status);
    return status;
}

// Feeds every unit of the Annex-B file at `path` to the session. Each picture's units carry
// 1000000 ms plus 40 ms per place in presentation order, as RTP times would; a picture begins at a
// unit that `startsPicture(unit)` accepts.
template <class Session, class StartsPicture>
void FeedPictures(Session& s, const std::string& path, const std::vector<ProbedFrame>& probed,
                  StartsPicture startsPicture)
{
    size_t picture = 0;
    uint64_t timestamp = 0;
    for (const auto& unit : SplitAnnexB(ReadFile(path))) {
        if (picture < probed.size() && startsPicture(unit))
            timestamp = 1000000 + probed[picture++].presentationIndex * 40;
        s.Feed(unit, timestamp);
    }
}

// Checks the frames the session delivered against the source's `probed` pictures: all of them but
// those still inside the handler, decoding cleanly (written to `output`) with the source's picture
// and key-frame types. Use under ASSERT_NO_FATAL_FAILURE.
template <class Session>
void ExpectDeliveredPicturesDecode(const Session& s, const std::vector<ProbedFrame>& probed, const std::string& output,
                                   const std::string& format)
{
    // The picture being assembled (and the held one, once B pictures were seen) stay inside.
    const size_t tail = s.handler.AreBPicturesSeen() ? 2 : 1;
    const auto& frames = s.feeder.Frames();
    ASSERT_EQ(frames.size(), probed.size() - tail);

    WriteFile(output, s.feeder.Concatenated());
    EXPECT_EQ(DecodeErrors(output, format), "");
    const auto decoded = ProbeFrames(output, format);
    ASSERT_EQ(decoded.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(FrameTypeLetter(frames[i].frameType), probed[i].pictType);
        EXPECT_EQ(decoded[i].pictType, probed[i].pictType);
        EXPECT_EQ(decoded[i].keyFrame, probed[i].keyFrame);
    }
}

} // namespace fixture
