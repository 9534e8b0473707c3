// When the process has no descriptor left (EMFILE), streams that cannot connect say so once each at
// error level and are tried again under the retry policy, and the stream that already runs keeps
// delivering; once descriptors are free again the others connect. A program of its own: it lowers
// its own open-file limit.

#include "device/InputStream.h"

#include "core/ipPlugin.h"
#include "device/DeviceConfig.h"
#include "device/StreamUrl.h"
#include "device/protocol/HikProtocol.h"
#include "rtsp/IErrorStatus.h"
#include "rtsp/ZelmarRTSPInput.h"
#include "tests/device/ServedCamera.h"
#include "tests/rtsp/RtspInputTestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const kUser = "admin";
const char* const kPassword = "Sh0rt:fd@cam";

// One video input's stream as the device runs it: the session reports its transport errors to the
// stream, as the video input passes them on.
struct Input : public ipcam::IErrorStatus {
    Input(uint32_t device, const std::string& name)
        : session(this, device, 0, 0, true),
          stream(session, events)
    {
        session.SetName(name);
        session.StreamUri().user = kUser;
        session.StreamUri().password = kPassword;
        target.kind = 2;
        target.device = int32_t(device);
        stream.SetStreamingAllowed(true);
    }
    ~Input() { session.Disconnect(true); }

    void OnTransportError(int32_t code, const std::string& text) override { stream.OnTransportError(code, text); }
    void OnTransportStatus(uint32_t, int32_t) override { }

    ZelmarRTSPInput session;
    CInputEventState events;
    CInputStream stream;
    StatusTarget target;
};

// The lowest descriptor number not in use: a limit of it leaves no descriptor to make.
int LowestFreeDescriptor()
{
    const int fd = dup(0);
    if (fd >= 0)
        close(fd);
    return fd;
}

class DescriptorShortage : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.Attach();
        ipPlugin::SetHostCallback(reinterpret_cast<HostCallback>(testhost::TestHost::Callback()));
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        ASSERT_TRUE(camera.Start());
    }
    void TearDown() override
    {
        setrlimit(RLIMIT_NOFILE, &limit);
        inputs.clear();
        ipPlugin::SetHostCallback(nullptr);
    }

    Input& Add(uint32_t device)
    {
        inputs.emplace_back(new Input(device, "Input " + std::to_string(device)));
        Input& input = *inputs.back();
        ipcam::SDeviceAddress address(ipcam::HttpConfigHttp, "127.0.0.1", uint16_t(camera.http), DeviceOptionTable, 7);
        SStreamUrlParams params;
        params.apiKind = hik::ApiKindIsapi;
        params.codec = VideoCodecH264;
        input.stream.Start(address, uint32_t(camera.rtsp), params, "(127.0.0.1)");
        return input;
    }

    // One pass over every input as the device runs them, with a reconnect interval of a second.
    void Pass()
    {
        fd_set r, w, e;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&e);
        int highest = -1;
        for (auto& input : inputs)
            highest = std::max(highest, input->stream.FdSet(&r, &w, &e, 1));
        timeval tv{0, 20000};
        select(highest + 1, &r, &w, &e, &tv);
        for (auto& input : inputs) {
            input->stream.PollSession(&r, &w, &e, "(127.0.0.1)", input->target);
            input->stream.FinishPass();
        }
    }

    bool RunUntil(const std::function<bool()>& done, double seconds)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
        while (std::chrono::steady_clock::now() < end) {
            Pass();
            if (done())
                return true;
        }
        return done();
    }

    size_t Frames(uint32_t device)
    {
        return rtsptest::PacketsFor(host.Packets(), 1, rtsptest::VideoAddress(device, 0)).size();
    }

    size_t LinesWith(const std::string& text, int level = -1)
    {
        size_t n = 0;
        for (const testhost::Packet& p : host.Packets())
            n += p.IsLogMessage() && (level < 0 || int(p.Level()) == level) && p.Text().find(text) != std::string::npos;
        return n;
    }
    size_t ErrorLinesWith(const std::string& text) { return LinesWith(text, LogError); }

    testhost::TestHost host;
    servedcamera::ServedCamera camera{kPassword};
    rlimit limit{};
    std::vector<std::unique_ptr<Input>> inputs;
};

TEST_F(DescriptorShortage, StreamsThatFindNoDescriptorSaySoOnceAndConnectLaterWhileTheRunningOneGoesOn)
{
    Add(1);
    ASSERT_TRUE(RunUntil([&] { return Frames(1) >= 10; }, 30)) << "the first stream never ran";

    // A stream opened and closed before the shortage: the first time the sanitizer build checks the
    // type of an object being destroyed it needs a pipe of its own, which it could not make then.
    Add(9);
    ASSERT_TRUE(RunUntil([&] { return Frames(9) >= 1; }, 30)) << "the warm-up stream never ran";
    inputs.pop_back();

    rlimit none = limit;
    none.rlim_cur = rlim_t(LowestFreeDescriptor());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    Add(2);
    Add(3);
    const size_t before = Frames(1);
    // Several tries of the retry policy (a second apart at first) meet the shortage.
    RunUntil([] { return false; }, 4);
    const size_t during = Frames(1);
    const size_t tries = LinesWith("Input 2 connecting to RTSP stream.");
    setrlimit(RLIMIT_NOFILE, &limit);

    EXPECT_GE(tries, 2u) << "the retry policy tries again";
    EXPECT_GE(during, before + 25) << "the running stream stalled";
    EXPECT_EQ(Frames(2) + Frames(3), 0u);
    EXPECT_EQ(ErrorLinesWith("Device 2 Input 2: Cannot connect the RTSP stream, no descriptor left"), 1u);
    EXPECT_EQ(ErrorLinesWith("Device 3 Input 3: Cannot connect the RTSP stream, no descriptor left"), 1u);
    EXPECT_EQ(ErrorLinesWith("Input 1:"), 0u);

    ASSERT_TRUE(RunUntil([&] { return Frames(2) >= 10 && Frames(3) >= 10; }, 30))
        << "the others never connected once descriptors were free: " << Frames(2) << " and " << Frames(3);
    EXPECT_GE(Frames(1), during + 10);
}

} // namespace
