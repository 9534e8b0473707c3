// A running camera that reboots: its HTTP side (device requests and the alert stream) and its RTSP
// side are gone for 90 s and then answer again. Against the device simulator and the main job's RTSP
// server, each behind a relay that plays the camera's power; the device's, the executor's and the
// input's clocks are the test's and move one second at a time, the wire is real.

#include "device/CDevice.h"
#include "device/CInput.h"
#include "tests/device/ServedCamera.h"
#include "tests/device/SimulatedDevice.h"
#include "tests/rtsp/OutageRelay.h"
#include "tests/rtsp/RtspInputTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

const char* const kPassword = "Reb00t:pw@cam";
const uint32_t kDevice = 1;

class CameraReboot : public ::testing::Test, public simdevice::SimulatedDevice {
protected:
    CameraReboot() { GetPluginInstance()->SetSecondsPerConnect(300); }

    void SetUp() override
    {
        host.Attach();
        ipPlugin::SetHostCallback(reinterpret_cast<HostCallback>(testhost::TestHost::Callback()));
    }

    // The input reads the test's clock until it goes with its device.
    void TearDown() override { device.reset(); }

    // One pass as the processing loop runs the device: its descriptors and the executor's in one select.
    void LoopPass()
    {
        fd_set r, w, e;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&e);
        loop.executor.Perform();
        loop.delayed.RunPosted();
        int highest = device->FdSet(&r, &w, &e);
        highest = std::max(highest, loop.executor.FdSet(&r, &w, &e));
        timeval tv{0, 5000};
        select(highest + 1, &r, &w, &e, &tv);
        loop.executor.Perform();
        loop.delayed.RunPosted();
        loop.delayed.RunDue();
        device->ProcessFds(&r, &w, &e);
    }

    bool Within(double seconds, const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            LoopPass();
        }
        return true;
    }

    // One second of every clock, then passes until the wire is quiet for a moment.
    void Tick()
    {
        loop.delayed.AdvanceMs(1000);
        ++wallClock;
        ++inputClock.now;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
        while (std::chrono::steady_clock::now() < end)
            LoopPass();
    }

    size_t Frames() { return rtsptest::PacketsFor(host.Packets(), 1, rtsptest::VideoAddress(kDevice, 0)).size(); }

    size_t StatusesWith(const std::string& text)
    {
        size_t n = 0;
        for (const testhost::Packet& p : host.Packets())
            n += p.Type() == 4 && p.data.find(text) != std::string::npos;
        return n;
    }

    bool AlertStreamOpen() { return streamsim::Status(sim, "alert").open >= 1 && device->GetEventSink() != nullptr; }

    testhost::TestHost host;
    rtsptest::ManualClock inputClock;
};

TEST_F(CameraReboot, ACameraGoneFor90SecondsIsRecordingAgainWithin20SecondsOfItsReturn)
{
    servedcamera::ServedCamera camera(kPassword);
    ASSERT_TRUE(camera.Start());
    rtsptest::OutageRelay rtspPower(camera.rtsp);
    rtsptest::OutageRelay httpPower(sim.HttpPort());
    sim.Config(std::string("{\"auth\": \"digest\", \"user\": \"admin\", \"password\": \"") + kPassword +
               "\", \"realm\": \"IP Camera\"}");
    const std::string rules =
        rtsptest::RunCommand("/usr/bin/python3 " + servedcamera::Tool("devicesim/mainjob_camera.py") +
                             " rules --rtsp-port " + std::to_string(rtspPower.Port()));
    ASSERT_EQ(rules.compare(0, 1, "["), 0) << rules;
    sim.Rules(rules);
    ASSERT_TRUE(Configure("<Device Number=\"1\" Enabled=\"1\" ipAddress=\"127.0.0.1\" Port=\"" +
                          std::to_string(httpPower.Port()) + "\" username=\"admin\" password=\"" + kPassword + "\"/>"));

    ASSERT_TRUE(Within(30, [&] { return device->IsRunning() && device->GetInput(0, 0) != nullptr; }))
        << "never reached running";
    CInput* input = device->GetInput(0, 0);
    input->SetSecondsClock(inputClock.Function());
    ASSERT_TRUE(Within(30, [&] { return Frames() >= 20 && AlertStreamOpen(); }))
        << Frames() << " frames, alert stream open " << AlertStreamOpen();
    EXPECT_EQ(StatusesWith("Connected=\"0\""), 0u);
    const size_t connected = StatusesWith("Connected=\"1\"");
    EXPECT_GE(connected, 1u);

    // The camera reboots: everything it served drops, every new connection is closed at once.
    httpPower.SwitchOff();
    rtspPower.SwitchOff();
    ASSERT_TRUE(Within(10, [&] { return !input->IsConnected() && streamsim::Status(sim, "alert").open == 0; }));
    for (int second = 0; second < 90; ++second)
        Tick();
    EXPECT_FALSE(input->IsConnected());
    EXPECT_GE(StatusesWith("Connected=\"0\""), 1u) << "the host heard of the lost connection";
    // The stream's lines name the camera, so that many cameras' lines can be told apart.
    EXPECT_GE(host.CountLogLines("(127.0.0.1) - Input 1: connection lost, reconnecting."), 1u);
    EXPECT_GE(host.CountLogLines("(127.0.0.1) - Input 1: Transport error -104 - connection closed by the server."), 1u);
    EXPECT_GT(rtspPower.Refused(), 2) << "the stream was tried again during the outage";
    // A running device asks nothing but its alert stream, which a closed stream's inactivity check
    // reopens under the retry policy.
    EXPECT_GE(httpPower.Refused(), 1) << "the alert stream was tried again during the outage";

    // It is back: recording and the alert stream within 20 s of its clocks.
    const size_t down = Frames();
    const int openings = streamsim::Status(sim, "alert").openings;
    httpPower.SwitchOn();
    rtspPower.SwitchOn();
    // The media need real time to reach their first key frame once a session plays; the clocks wait.
    const auto backAgain = [&] {
        return Frames() > down && streamsim::Status(sim, "alert").openings > openings && AlertStreamOpen();
    };
    int seconds = 0;
    for (;;) {
        if (input->HasClient())
            Within(10, [&] { return Frames() > down || !input->HasClient(); });
        if (backAgain() || seconds >= 20)
            break;
        Tick();
        ++seconds;
    }
    EXPECT_GT(Frames(), down) << "not recording " << seconds << " s after the camera's return";
    EXPECT_GT(streamsim::Status(sim, "alert").openings, openings) << "the alert stream was not opened again";
    EXPECT_LE(seconds, 20);
    ASSERT_TRUE(Within(20, [&] { return Frames() >= down + 20; })) << "frames stopped again";
    EXPECT_TRUE(input->IsConnected());
    EXPECT_GT(StatusesWith("Connected=\"1\""), connected) << "the host heard the device is connected again";
    std::vector<testhost::Packet> after = rtsptest::PacketsFor(host.Packets(), 1, rtsptest::VideoAddress(kDevice, 0));
    EXPECT_EQ(after[down].Byte(50), FrameTypeI) << "the recording goes on at a key frame";
    for (const std::string& line : host.LogLines())
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

} // namespace
