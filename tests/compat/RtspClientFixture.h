/*
 * Tests built on this fixture call makeClient, then connect, then wait for replies with
 * awaitResponses. Replies gather in one static list filled by the static onResponse, while
 * transport errors and status changes reach the fixture's own vectors through lambdas that capture
 * it. Sockets and timers advance only while runUntil hands descriptor sets to the scheduler, so a
 * test has to wait through it rather than sleep. TearDown undoes the set-up in reverse, ending
 * with the environment and its scheduler.
 */
#pragma once

// Drives a TransportRTSPClient against a peer on loopback: environment, transport, response
// capture and a loop that runs the scheduler until something has happened.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "StreamsockTransport.h"
#include "TransportMediaSession.h"
#include "TransportRTSPClient.h"
#include "liveMedia.hh"

// Also holds transport errors, whose callback delivers the same pair of code and text.
struct RtspResponse {
    int code;
    std::string text;
};

class RtspClientFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        scheduler = FdSetTaskScheduler::createNew();
        env = BasicUsageEnvironment::createNew(*scheduler);
        // The list outlives each test, so replies left from an earlier one would count toward this
        // test's awaitResponses.
        responses().clear();
    }

    void TearDown() override
    {
        if (session)
            Medium::close(session);
        session = nullptr;
        if (client)
            Medium::close(client);
        client = nullptr;
        // The transport was built on *env, so the fixture gives up its share before the
        // environment is reclaimed.
        transport.reset();
        // Reclaiming fails while a medium is still open, so a leaked one fails the test here.
        EXPECT_TRUE(env->reclaim());
        delete scheduler;
    }

    static std::vector<RtspResponse>& responses()
    {
        static std::vector<RtspResponse> all;
        return all;
    }

    static void onResponse(transport::TransportRTSPClient*, int code, char* text)
    {
        responses().push_back({code, text ? text : ""});
        // The handler owns the text and must free it as an array; deleting null does nothing.
        delete[] text;
    }

    void makeClient(int port, std::string const& path, bool udp, std::string const& user = "",
                    std::string const& password = "", std::string const& options = "IP=V4,Protocol=tcp")
    {
        transport::ContentStreamUri uri;
        uri.scheme = "rtsp";
        uri.host = "127.0.0.1";
        uri.port = std::to_string(port);
        uri.path = path;
        authenticator = Authenticator(user.c_str(), password.c_str());
        auto opts = std::make_shared<transport::Options>(options);
        auto onError = [this](int code, std::string const& text) { errors.push_back({code, text}); };
        auto onStatus = [this](transport::EConnectionStatus s, transport::EConnectionErrorCode) {
            statuses.push_back(s);
        };
        if (udp) {
            // The pointer's type is StreamsockTransport for both kinds, so later code need not
            // know which was chosen.
            transport =
                std::make_shared<transport::GroupsockTransport>(*env, uri, authenticator, opts, onError, onStatus);
        } else {
            transport =
                std::make_shared<transport::StreamsockTransport>(*env, uri, authenticator, opts, onError, onStatus);
        }
        client = transport::TransportRTSPClient::createNew(*env, transport, 0, "torvane-test");
        ASSERT_NE(client, nullptr);
    }

    // Runs scheduler passes, as the processing loop would, until 'done' or the deadline.
    bool runUntil(std::function<bool()> const& done, int timeoutMs = 10000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The condition is tested before the deadline, so one met during the last pass still
        // counts as success.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            fd_set r, w, e;
            FD_ZERO(&r);
            FD_ZERO(&w);
            FD_ZERO(&e);
            int highest = scheduler->fdset(&r, &w, &e);
            // Waking every 20 ms lets delayed tasks and the deadline be checked on silent sockets.
            // It is set anew each round because select may change it.
            timeval wait{0, 20000};
            select(highest + 1, &r, &w, &e, &wait);
            scheduler->perform(&r, &w, &e);
        }
        return true;
    }

    bool connect()
    {
        return runUntil([this] { return transport->GetConnectionStatus() == transport::ConnectionStatusConnected; });
    }

    // Sends what was queued while connecting, then waits for 'count' responses in all.
    bool awaitResponses(std::size_t count, int timeoutMs = 10000)
    {
        client->SendPendingRequests();
        // The count runs from SetUp: after two replies, waiting for one more means passing 3.
        return runUntil([count] { return responses().size() >= count; }, timeoutMs);
    }

    FdSetTaskScheduler* scheduler = nullptr;
    BasicUsageEnvironment* env = nullptr;
    Authenticator authenticator;
    std::shared_ptr<transport::StreamsockTransport> transport;
    transport::TransportRTSPClient* client = nullptr;
    transport::TransportMediaSession* session = nullptr;
    std::vector<RtspResponse> errors;
    std::vector<transport::EConnectionStatus> statuses;
};
