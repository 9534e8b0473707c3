/*
 * Exercises the curl-backed channel kinds against a simulated device and compares what their
 * handlers received with what the device logged. A test writes JSON rules into a simulator, starts
 * a transfer through the fixture, pumps the loop until an Outcome is done, and then reads both
 * sides. Refusal reports and other delayed work run on loop.delayed, a clock the tests move by
 * hand, while the transfers themselves run in real time. The CA file is set through a free
 * function and not through a channel, so the HTTPS tests set it before they build their channels.
 */
#include "network/CurlHttpChannel.h"
#include "network/TlsFailure.h"

#include "ChannelHarness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>

using harness::Bind;
using harness::Outcome;
using ipcam::CCurlHttpChannel;
using ipcam::IHttpChannel;

namespace {

// Makes a "cURL" channel hand 403 and 404 replies to the data handler instead of the error
// handler. The two stream kinds are built without an options string, so this list has no effect on
// them.
const char* const kDeviceOptions = "AcceptHttpCode=403, AcceptHttpCode=404";

// Keep channels local to a test body: they are given loop.delayed, and locals are destroyed before
// the fixture's members, so a channel can still withdraw its delayed work while it is being
// deleted.
class HttpChannelTest : public harness::WithCertificates<::testing::Test> {
protected:
    // The defaults are the pair the simulator accepts once authentication is switched on. A
    // different password is how a test gets a lasting 401.
    ipcam::SCredentials Credentials(const char* user = "admin", const char* password = "secret")
    {
        ipcam::SCredentials c;
        c.userName = user;
        c.password = password;
        return c;
    }

    // Builds the concrete class directly, without CreateChannel. A type that matches neither name
    // below yields the Ex kind, so a misspelt type does not fail here. In `auth`, 1 offers basic,
    // 2 digest and 3 both.
    std::unique_ptr<IHttpChannel> Channel(const char* type = "cURL", uint32_t auth = 3,
                                          const ipcam::SCredentials* credentials = nullptr)
    {
        ipcam::SCredentials c = credentials ? *credentials : Credentials();
        // The conversion to std::string makes == compare the text; with two const char pointers it
        // would compare addresses.
        if (std::string(type) == "cURL")
            return std::make_unique<CCurlHttpChannel>(c, auth, kDeviceOptions, loop.delayed);
        if (std::string(type) == "CurlContinuous")
            return std::make_unique<ipcam::CCurlContinuousChannel>(c, auth, loop.delayed);
        return std::make_unique<ipcam::CCurlContinuousChannelEx>(c, auth, loop.delayed);
    }

    // Starts one transfer whose handlers report to `o`; the channel takes the handlers.
    void Start(IHttpChannel& channel, const std::string& url, Outcome& o,
               const ipcam::PrepareFunction& prepare = &ipcam::PrepareGet, bool result = false)
    {
        // The handlers are locals, but the ones handed to the channel go on writing to `o` after
        // Start has returned. `o` therefore has to outlive the transfer, or the channel must be
        // cancelled or deleted first. The header handler stays empty.
        ipcam::DataHandler data;
        ipcam::ErrorHandler error;
        ipcam::HeaderHandler header;
        Bind(o, data, error, result);
        // Execute takes the URL by non-const reference, so a const string or a temporary needs
        // this named copy.
        std::string u = url;
        // 5 is the connect time-out and 20 the total time-out, both in seconds. The stream kinds
        // do not apply the total one.
        channel.Execute(u, 5, 20, prepare, header, data, error);
    }

    // Runs one transfer to its outcome.
    Outcome Run(IHttpChannel& channel, const std::string& url,
                const ipcam::PrepareFunction& prepare = &ipcam::PrepareGet, bool result = false)
    {
        Outcome o;
        Start(channel, url, o, prepare, result);
        // EXPECT and not ASSERT, because the fatal form returns without a value and so works only
        // in void functions. If the loop gives up, the test fails here and the caller's own checks
        // then see an Outcome without calls.
        EXPECT_TRUE(loop.RunUntil([&o]() { return o.Done(); })) << url;
        return o;
    }

    // Holds the two executors the channels depend on: `delayed` for work that waits on the
    // hand-moved clock, and `executor`, whose limited table holds the running transfers.
    harness::Loop loop;
};

TEST_F(HttpChannelTest, FactoryNamesAndFixedAnswers)
{
    ipcam::SCredentials c;
    for (const char* type : {"cURL", "CurlContinuous", "CurlContinuousEx"}) {
        std::unique_ptr<IHttpChannel> channel(ipcam::CreateChannel(type, c, 3, ""));
        ASSERT_NE(channel, nullptr);
        // This is libcurl's pause value for read callbacks. An upload source returns it from its
        // callback when it has nothing to send yet, so the three kinds must give exactly this
        // number.
        EXPECT_EQ(channel->GetPauseCode(), 0x10000001u);
        EXPECT_EQ(channel->Resume(), 0);
        EXPECT_FALSE(channel->IsRedirected());
        channel->Cancel(); // idle: nothing happens
    }
    try {
        // Names are matched with their case, so "curl" is not "cURL". FAIL is reached when no
        // exception comes; an exception of another type would leave the try block and fail the
        // test as well.
        ipcam::CreateChannel("curl", c, 3, "");
        FAIL() << "lower-case type accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "curl is an unknown channel type.");
    }
    std::unique_ptr<IHttpChannel> channel = Channel();
    // These are libcurl's codes for a refused connection (7), a time-out (28) and a failed TLS
    // handshake (35).
    for (uint16_t code : {7, 28, 35})
        EXPECT_TRUE(channel->IsConnectFailure(code)) << code;
    // A name that does not resolve (6), a receive error (56) and a refused certificate (60) do not
    // count as connect failures, nor do the local codes 100 and 101 or an HTTP status.
    for (uint16_t code : {6, 56, 60, 100, 101, 404})
        EXPECT_FALSE(channel->IsConnectFailure(code)) << code;

    // Commas and spaces both separate entries. 99 and 600 fall outside the range and are dropped,
    // "404x" gives 404 because reading stops at the first non-digit, and the 403 at the end adds
    // no second entry. What remains is 403 and 404, in the order given.
    EXPECT_EQ(CCurlHttpChannel::ParseAcceptedCodes("AcceptHttpCode=403, AcceptHttpCode=99,AcceptHttpCode=600 "
                                                   "AcceptHttpCode=404x AcceptHttpCode=AcceptHttpCode=403"),
              (std::vector<uint16_t>{403, 404}));
}

TEST_F(HttpChannelTest, AcceptedAndRefusedStatusesReachTheirHandlers)
{
    devicesim::Simulator sim;
    struct Case {
        int status;
        // Whether the reply goes to the data handler (true) or to the error handler (false). 403
        // and 404 are true here through kDeviceOptions, while 200 and 204 need no option.
        bool accepted;
    } cases[] = {{200, true}, {204, true}, {403, true}, {404, true}, {401, false}, {500, false}, {503, false}};
    std::unique_ptr<IHttpChannel> channel = Channel();
    for (const Case& c : cases) {
        // HTTP allows no body in a 204 reply, so that case expects an empty one.
        const std::string body = c.status == 204 ? "" : "<s>" + std::to_string(c.status) + "</s>";
        sim.Rules("[{\"path\": \"/s\", \"status\": " + std::to_string(c.status) + ", \"body\": \"" + body + "\"}]");
        Outcome o = Run(*channel, sim.HttpUrl("/s"));
        if (c.accepted) {
            EXPECT_EQ(o.dataCalls, 1) << c.status;
            EXPECT_EQ(o.data, body) << c.status;
            // "<s>200</s>" has 10 bytes, so the handler is told 11. The empty 204 reply is told as
            // 1, which is how a handler recognises an empty reply.
            EXPECT_EQ(o.size, body.size() + 1) << "the size counts the final 0 byte";
        } else {
            EXPECT_EQ(o.errorCalls, 1) << c.status;
            EXPECT_EQ(o.code, c.status);
            EXPECT_EQ(o.errorData, body) << "the error handler gets the reply body";
        }
    }
    // The same channel (and its connection) served every request.
    auto log = sim.Log();
    // Fatal, because front() and back() on an empty log would be undefined. Authentication is off,
    // so the seven cases make exactly seven requests, without challenges in between.
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log.front().connection, log.back().connection);

    // The same 404 that reached the data handler above is an error on this kind.
    std::unique_ptr<IHttpChannel> stream = Channel("CurlContinuous");
    sim.Rules("[{\"path\": \"/s\", \"status\": 404, \"body\": \"nf\"}]");
    Outcome o = Run(*stream, sim.HttpUrl("/s"));
    EXPECT_EQ(o.code, 404) << "stream channels accept only 200 and 204";
}

TEST_F(HttpChannelTest, AReplyThatNeverEndsFailsItsRequestAndTheChannelGoesOn)
{
    devicesim::Simulator sim;
    const size_t limit = CCurlHttpChannel::kMaxReplyBytes;
    // One reply of exactly the limit, one of two billion bytes that the channel has to break off
    // itself, and a small one to show the channel still works afterwards.
    sim.Rules("[{\"path\": \"/big\", \"action\": \"large\", \"size\": " + std::to_string(limit) +
              "}, {\"path\": \"/endless\", \"action\": \"large\", \"size\": 2000000000}, "
              "{\"path\": \"/s\", \"body\": \"<s/>\"}]");
    std::unique_ptr<IHttpChannel> channel = Channel();

    Outcome big = Run(*channel, sim.HttpUrl("/big"));
    // The limit is inclusive: kMaxReplyBytes bytes are delivered, and it takes more than that to
    // fail the request.
    EXPECT_EQ(big.dataCalls, 1) << "a reply of the limit's size is whole";
    EXPECT_EQ(big.data.size(), limit);

    Outcome endless = Run(*channel, sim.HttpUrl("/endless"));
    EXPECT_EQ(endless.errorCalls, 1);
    // libcurl ends a transfer with this code when the write callback takes fewer bytes than it was
    // offered, so the channel stops an oversized reply from inside its own callback.
    EXPECT_EQ(endless.code, 23) << "libcurl's write error";
    EXPECT_LE(endless.errorData.size(), limit);

    // Both the buffered bytes and the busy state of the broken-off transfer must be gone, or this
    // reply would have old data in front or be refused.
    Outcome next = Run(*channel, sim.HttpUrl("/s"));
    EXPECT_EQ(next.data, "<s/>");
}

TEST_F(HttpChannelTest, BasicAndDigestAuthentication)
{
    devicesim::Simulator sim;
    sim.Rules("[{\"path\": \"/a\", \"body\": \"ok\"}, {\"method\": \"PUT\", \"path\": \"/p\", \"body\": \"put\"}]");
    struct Case {
        const char* server;
        // The schemes the channel may offer, as bits: 1 basic, 2 digest, 3 both. With 3 against a
        // server that takes either, digest wins; with 1 against a digest server the login must
        // fail.
        uint32_t mode;
        const char* expectScheme;
        bool ok;
    } cases[] = {
        {"basic", 1, "basic", true},   {"basic", 3, "basic", true}, {"digest", 2, "digest", true},
        {"digest", 3, "digest", true}, {"any", 3, "digest", true},  {"digest", 1, "basic", false},
    };
    for (const Case& c : cases) {
        // The simulator is shared by the cases, so each one starts from a cleared state and then
        // sets its own rule and scheme. The log read below then belongs to this case alone.
        sim.Reset();
        sim.Rules("[{\"path\": \"/a\", \"body\": \"ok\"}]");
        sim.Config(std::string("{\"auth\": \"") + c.server + "\"}");
        std::unique_ptr<IHttpChannel> channel = Channel("cURL", c.mode);
        Outcome o = Run(*channel, sim.HttpUrl("/a"));
        // Compares two booleans, so a case that should fail must not have delivered data either.
        // For the digest server with mode 1, dataCalls stays 0 and both sides are false.
        EXPECT_EQ(o.dataCalls == 1, c.ok) << c.server << " mode " << c.mode;
        if (!c.ok) {
            EXPECT_EQ(o.code, 401);
        }
        auto log = sim.Log();
        ASSERT_FALSE(log.empty());
        // The last entry is the one that matters: a digest login may first log a challenged
        // request without an answer. In the failing case basic credentials still went out, and the
        // server turned them down.
        EXPECT_EQ(log.back().auth, c.expectScheme) << c.server << " mode " << c.mode;
        EXPECT_EQ(log.back().authOk, c.ok);
    }
    ipcam::SCredentials wrong = Credentials("admin", "wrong");
    // The rule for /a is still in place from the last case, so only the scheme has to be set again
    // before the wrong password is tried.
    sim.Config("{\"auth\": \"digest\"}");
    std::unique_ptr<IHttpChannel> channel = Channel("cURL", 3, &wrong);
    EXPECT_EQ(Run(*channel, sim.HttpUrl("/a")).code, 401);
}

TEST_F(HttpChannelTest, DigestPutResendsItsBodyAndAStaleNonceIsRenewed)
{
    devicesim::Simulator sim;
    // With stale_after at 1 a nonce soon goes stale, so the second PUT cannot simply reuse what
    // the first one negotiated.
    sim.Config("{\"auth\": \"digest\", \"stale_after\": 1}");
    sim.Rules("[{\"method\": \"PUT\", \"path\": \"/p\", \"body\": \"<ok/>\"}, {\"path\": \"/g\", \"body\": \"g\"}]");
    std::unique_ptr<IHttpChannel> channel = Channel();
    std::shared_ptr<ipcam::IPutData> put = channel->CreatePutData();
    std::string body = "<Settings>" + std::string(3000, 'x') + "</Settings>";
    // Copied before SetBody, which takes the text out of `body` and leaves it empty. Comparing the
    // log with `body` afterwards would compare it with nothing.
    const std::string sent = body;
    put->SetBody(body);
    EXPECT_TRUE(body.empty());
    put->SetHeaders({"Content-Type: application/xml"});
    // The lambda holds its own share of `put`, so the body lives as long as a copy of the prepare
    // function does. libcurl reads from it during the transfer, well after Execute has returned.
    ipcam::PrepareFunction prepare = [put](void* easy) { ipcam::PreparePut(put, easy); };
    // Both rounds send the same object. The second works only if preparing it puts the read
    // position back to the start, otherwise the device would get an empty body.
    for (int i = 0; i < 2; ++i) {
        Outcome o = Run(*channel, sim.HttpUrl("/p"), prepare);
        EXPECT_EQ(o.dataCalls, 1) << "attempt " << i << " code " << o.code;
        EXPECT_EQ(o.data, "<ok/>");
    }
    Outcome g = Run(*channel, sim.HttpUrl("/g"));
    // The upload settings of the previous PUT must not stay on the channel, or this request would
    // go out as another PUT.
    EXPECT_EQ(g.dataCalls, 1) << "a GET after a PUT is a GET again";
    int accepted = 0, challenged = 0;
    for (const auto& r : sim.Log()) {
        if (r.method != "PUT")
            continue;
        EXPECT_EQ(r.body, sent) << "the whole body, every time";
        // Adds the comparison as 0 or 1. One PUT can leave several log entries, a challenged one
        // and an accepted one, which is why they are counted by status.
        accepted += r.status == 200;
        challenged += r.status == 401;
    }
    EXPECT_GE(challenged, 1) << "the body went out before the challenge and was rewound for the answer";
    EXPECT_EQ(accepted, 2) << "the same body object sent twice (a retried request)";
    // Counts requests that carried a digest answer and still got 401. The password is right here,
    // so such a refusal comes from the nonce.
    int stale = 0;
    for (const auto& r : sim.Log())
        stale += r.auth == "digest" && r.status == 401;
    EXPECT_GE(stale, 1) << "a used nonce was refused as stale and renewed";
    EXPECT_EQ(sim.Log().back().method, "GET");
}

TEST_F(HttpChannelTest, DeleteAndPostFields)
{
    devicesim::Simulator sim;
    sim.Rules("[{\"method\": \"DELETE\", \"path\": \"/d\", \"status\": 204}, {\"method\": \"POST\", \"path\": \"/f\", "
              "\"body\": \"posted\"}]");
    std::unique_ptr<IHttpChannel> channel = Channel();
    // An empty 204 reply is reported with size 1, the final 0 byte alone.
    EXPECT_EQ(Run(*channel, sim.HttpUrl("/d"), &ipcam::PrepareDelete).size, 1u);
    // Shared with the prepare lambda below, so the fields and the header list stay alive for as
    // long as the channel keeps that function.
    auto record = std::make_shared<ipcam::SPostHeadersAndBody>();
    record->body = "a=1";
    record->headers = channel->CreateHttpHeaders({"X-Test: yes"});
    Outcome o = Run(*channel, sim.HttpUrl("/f"), [record](void* easy) { ipcam::PreparePostFields(record, easy); });
    EXPECT_EQ(o.data, "posted");
    // A streamed POST whose body comes from a read callback (sent chunked: no declared size).
    struct Source {
        std::string text = "streamed body";
        size_t position = 0;
        // Static because libcurl calls it through a plain function pointer; the object comes back
        // as the last argument. The first call copies the 13 bytes of the text, or as many as fit,
        // and a later call finds none left and returns 0, which ends the upload.
        static size_t Read(char* buffer, size_t size, size_t count, void* self)
        {
            Source* s = static_cast<Source*>(self);
            size_t n = std::min(size * count, s->text.size() - s->position);
            std::memcpy(buffer, s->text.data() + s->position, n);
            s->position += n;
            return n;
        }
    } source;
    std::shared_ptr<ipcam::IPostData> post = channel->CreatePostData();
    post->SetHeaders({"Content-Type: application/octet-stream"}, 0);
    // `source` is used by address, so it has to stay in scope until the transfer is over.
    post->SetReadCallback(&Source::Read, &source);
    o = Run(*channel, sim.HttpUrl("/f"), [post](void* easy) { ipcam::PreparePost(post, easy); });
    EXPECT_EQ(o.data, "posted");
    // A DELETE after the posts carries no body.
    Run(*channel, sim.HttpUrl("/d"), &ipcam::PrepareDelete);
    auto log = sim.Log();
    ASSERT_EQ(log.size(), 4u);
    // Entry 3 is the last DELETE. An empty body proves that neither the fields nor the read
    // callback of the two POSTs were carried over to it.
    EXPECT_EQ(log[3].method, "DELETE");
    EXPECT_EQ(log[3].body, "");
    EXPECT_EQ(log[0].method, "DELETE");
    EXPECT_EQ(log[1].method, "POST");
    EXPECT_EQ(log[1].body, "a=1");
    EXPECT_EQ(log[2].method, "POST");
    EXPECT_EQ(log[2].body, "streamed body");
}

// Which bundle verification trusts: the site's CA, the camera's own self-signed certificate, both in
// one file, or the system store (where no test certificate is). The names are mapped in libcurl itself,
// so the host name check runs without the machine's name service.
TEST_F(HttpChannelTest, HttpsVerifiesTheCertificateAndHostName)
{
    const std::string both = Cert("site-bundle.pem");
    // A PEM file may hold several certificates one after another, so joining the two files gives a
    // bundle that trusts both. The single quotes keep a folder name with spaces in one piece.
    devicesim::RunScript(
        {"/bin/sh", "-c", "cat '" + Cert("ca.pem") + "' '" + Cert("selfsigned.pem") + "' > '" + both + "'"});
    struct Case {
        const char* cert;
        const char* host;
        std::string ca; // empty: the system store
        bool ok;
    } cases[] = {
        {"server", "127.0.0.1", Cert("ca.pem"), true},
        {"server", "localhost", Cert("ca.pem"), true},
        {"server", "camera.test", Cert("ca.pem"), false},
        {"server", "127.0.0.1", "", false},
        {"wronghost", "127.0.0.1", Cert("ca.pem"), false},
        {"selfsigned", "127.0.0.1", Cert("ca.pem"), false},
        {"selfsigned", "127.0.0.1", Cert("selfsigned.pem"), true},
        {"selfsigned", "127.0.0.1", both, true},
        {"server", "127.0.0.1", both, true},
        {"server", "127.0.0.1", Cert("selfsigned.pem"), false},
        {"server", "127.0.0.1", Cert("missing.pem"), false},
    };
    std::map<std::string, std::unique_ptr<devicesim::Simulator>> servers; // one per certificate
    for (const Case& c : cases) {
        const std::string label = std::string(c.cert) + " " + c.host + " " + c.ca;
        // A reference into the map: the first use of a certificate inserts an empty pointer and
        // the lines below fill it. Later cases with that certificate find the running server.
        std::unique_ptr<devicesim::Simulator>& server = servers[c.cert];
        if (!server)
            server = std::make_unique<devicesim::Simulator>(Cert(std::string(c.cert) + ".pem"),
                                                            Cert(std::string(c.cert) + ".key"));
        devicesim::Simulator& sim = *server;
        // Servers are reused between cases, and the checks below count log entries: exactly one
        // for a good case and none for a refused one.
        sim.Reset();
        sim.Rules("[{\"path\": \"/i\", \"body\": \"secure\"}]");
        // Set before the channel is built and the transfer starts. It changes from case to case,
        // including back to empty.
        ipcam::SetHttpsCaFile(c.ca);
        std::unique_ptr<IHttpChannel> channel = Channel();
        // libcurl's form is host:port:address. The port has to be the one used in the URL, or the
        // entry does not match and the name is looked up normally.
        const std::string mapping = std::string(c.host) + ":" + std::to_string(sim.HttpsPort()) + ":127.0.0.1";
        // libcurl keeps the pointer to such a list and makes no copy, so `resolve` has to live
        // until Run has returned. The lambda may hold it by reference for the same reason.
        ipcam::CurlSlist resolve = ipcam::MakeCurlSlist({mapping});
        Outcome o = Run(*channel, sim.HttpsUrl("/i", c.host), [&resolve](void* easy) {
            ipcam::PrepareGet(easy);
            curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());
        });
        if (c.ok) {
            EXPECT_EQ(o.data, "secure") << label;
            ASSERT_EQ(sim.Log().size(), 1u);
            EXPECT_EQ(sim.Log()[0].scheme, "https");
            continue;
        }
        EXPECT_EQ(o.errorCalls, 1) << label;
        // There are three ways to fail: no usable trust for the certificate or its name gives code
        // 60, a CA file that cannot be loaded gives 77, and with the system store either may
        // occur.
        if (c.ca.empty()) // 77 where the machine has no system store at all
            EXPECT_TRUE(o.code == CURLE_PEER_FAILED_VERIFICATION || o.code == CURLE_SSL_CACERT_BADFILE) << o.code;
        else if (c.ca.find("missing") != std::string::npos)
            EXPECT_EQ(o.code, CURLE_SSL_CACERT_BADFILE) << label;
        else
            EXPECT_EQ(o.code, CURLE_PEER_FAILED_VERIFICATION) << label;
        EXPECT_NE(ipcam::TlsFailureRemedy(o.code), nullptr) << "explained as a TLS failure: " << o.code;
        EXPECT_NE(std::string(channel->GetErrorText()), "") << "libcurl said why: " << label;
        EXPECT_FALSE(channel->IsConnectFailure(o.code)) << "a refused certificate is no reason to fall back";
        // The handshake fails before the request is written, so the path and the credentials do
        // not reach the peer.
        EXPECT_TRUE(sim.Log().empty()) << "nothing was sent to an unverified peer";
    }
}

TEST_F(HttpChannelTest, StreamKindsOverHttpsVerifyToo)
{
    ipcam::SetHttpsCaFile(Cert("ca.pem"));
    // "wronghost" is signed by the trusted CA but fails the name check, so both halves of the
    // verification are covered for the stream kinds.
    for (const char* cert : {"server", "wronghost"}) {
        devicesim::Simulator sim(Cert(std::string(cert) + ".pem"), Cert(std::string(cert) + ".key"));
        sim.Rules("[{\"path\": \"/s\", \"body\": \"chunk\"}]");
        for (const char* type : {"CurlContinuous", "CurlContinuousEx"}) {
            std::unique_ptr<IHttpChannel> channel = Channel(type);
            std::string received;
            Outcome o;
            // Own handlers instead of Bind, to keep the body apart from the end mark. The end
            // comes as a single 0 byte, so here dataCalls counts finished transfers and not
            // chunks.
            ipcam::DataHandler data = [&](const char* d, uint32_t size) {
                if (size == 1 && d[0] == 0)
                    ++o.dataCalls; // the end of the transfer
                else
                    received.append(d, size);
                return false;
            };
            ipcam::ErrorHandler error = [&](uint16_t code, const char*, uint32_t) {
                ++o.errorCalls;
                o.code = code;
                return false;
            };
            ipcam::HeaderHandler header;
            std::string url = sim.HttpsUrl("/s");
            channel->Execute(url, 5, 0, &ipcam::PrepareGet, header, data, error);
            ASSERT_TRUE(loop.RunUntil([&]() { return o.Done(); })) << type;
            if (std::string(cert) == "server") {
                EXPECT_EQ(received, "chunk") << type;
            } else {
                EXPECT_EQ(o.code, CURLE_PEER_FAILED_VERIFICATION) << type;
                EXPECT_TRUE(received.empty());
            }
        }
    }
}

TEST_F(HttpChannelTest, RedirectToHttpsIsLearntOnceWithItsScheme)
{
    devicesim::Simulator sim(Cert("server.pem"), Cert("server.key"));
    ipcam::SetHttpsCaFile(Cert("ca.pem"));
    // The simulator puts its HTTPS port in place of {https}. The first request therefore goes over
    // plain HTTP and is answered over TLS, which needs the CA file set above.
    sim.Rules("[{\"path\": \"/r\", \"action\": \"redirect\", \"location\": \"https://127.0.0.1:{https}/t\"},"
              " {\"path\": \"/t\", \"body\": \"there\"}, {\"path\": \"/plain\", \"body\": \"p\"}]");
    std::unique_ptr<IHttpChannel> channel = Channel();
    Outcome o = Run(*channel, sim.HttpUrl("/r"));
    EXPECT_EQ(o.data, "there");
    EXPECT_TRUE(channel->IsRedirected());
    // 2 stands for https and 1 for http, the scheme numbers that endpoints use too.
    EXPECT_EQ(channel->GetRedirectScheme(), 2u);
    EXPECT_EQ(channel->GetLocalAddress(), "127.0.0.1");
    Run(*channel, sim.HttpUrl("/plain"));
    EXPECT_TRUE(channel->IsRedirected()) << "learnt from the first success only";

    // The opposite order on a new channel: its first success is a plain one, so the redirect that
    // follows still delivers its data but is not recorded.
    std::unique_ptr<IHttpChannel> plain = Channel();
    Run(*plain, sim.HttpUrl("/plain"));
    Run(*plain, sim.HttpUrl("/r"));
    EXPECT_FALSE(plain->IsRedirected());
}

TEST_F(HttpChannelTest, ConnectionClosedAfterAReplyAndDroppedRequests)
{
    devicesim::Simulator sim;
    sim.Rules("[{\"path\": \"/c\", \"action\": \"close\", \"body\": \"bye\"}, {\"method\": \"PUT\", \"path\": \"/p\", "
              "\"body\": \"ok\"}, {\"path\": \"/drop\", \"action\": \"drop\"}]");
    std::unique_ptr<IHttpChannel> channel = Channel();
    // The device closes the connection after this reply. The PUT below must notice that and go out
    // on a new connection with its body complete.
    EXPECT_EQ(Run(*channel, sim.HttpUrl("/c")).data, "bye");
    std::shared_ptr<ipcam::IPutData> put = channel->CreatePutData();
    std::string body = "payload";
    put->SetBody(body);
    Outcome o = Run(*channel, sim.HttpUrl("/p"), [put](void* easy) { ipcam::PreparePut(put, easy); });
    EXPECT_EQ(o.data, "ok") << "code " << o.code;
    EXPECT_EQ(sim.Log().back().body, "payload");
    Outcome dropped = Run(*channel, sim.HttpUrl("/drop"));
    EXPECT_EQ(dropped.errorCalls, 1);
    // libcurl's code for a connection that ended before a single reply byte came, as opposed to
    // one that was refused or timed out.
    EXPECT_EQ(dropped.code, CURLE_GOT_NOTHING);
}

TEST_F(HttpChannelTest, RefusalsAreReportedAfterTenSecondsOnce)
{
    devicesim::Simulator sim;
    sim.Rules("[{\"path\": \"/slow\", \"delay_ms\": 3000, \"body\": \"late\"}, {\"path\": \"/q\", \"body\": \"q\"}]");
    std::unique_ptr<IHttpChannel> channel = Channel();
    Outcome running, refused, refusedAgain;
    ipcam::DataHandler d1, d2, d3;
    ipcam::ErrorHandler e1, e2, e3;
    ipcam::HeaderHandler h;
    Bind(running, d1, e1);
    Bind(refused, d2, e2);
    Bind(refusedAgain, d3, e3);
    // The slow transfer occupies the channel for 3 seconds of real time, while the ten seconds of
    // the refusal report pass on the test's clock. That is why the report can fall due long before
    // the reply.
    std::string url = sim.HttpUrl("/slow");
    channel->Execute(url, 5, 20, &ipcam::PrepareGet, h, d1, e1);
    loop.Pass();
    // The running transfer may have tasks of its own waiting, so the refusal is counted as a
    // difference and not as an absolute number.
    const uint32_t waitingBefore = loop.delayed.GetStatistics().waiting;
    std::string url2 = sim.HttpUrl("/q"), url3 = sim.HttpUrl("/q");
    // The channel is busy, so both calls are refused. The first queues the report, and the second
    // finds it already waiting and adds nothing.
    channel->Execute(url2, 5, 20, &ipcam::PrepareGet, h, d2, e2);
    channel->Execute(url3, 5, 20, &ipcam::PrepareGet, h, d3, e3);
    EXPECT_TRUE(static_cast<bool>(d2)) << "a refused call takes nothing";
    EXPECT_EQ(loop.delayed.GetStatistics().waiting, waitingBefore + 1) << "one refusal report at a time";
    // 9999 ms is one short of due. The next millisecond completes the 10000 and the report runs.
    loop.delayed.AdvanceMs(9999);
    loop.Pass();
    EXPECT_FALSE(running.Done());
    loop.delayed.AdvanceMs(1);
    loop.Pass();
    // The report goes to the handlers of the transfer that kept the channel busy. The refused
    // callers hear nothing, since their handlers were not taken.
    EXPECT_EQ(running.errorCalls, 1);
    EXPECT_EQ(running.code, ipcam::LocalErrorChannelBusy);
    EXPECT_FALSE(refused.Done());
    EXPECT_FALSE(refusedAgain.Done());
    // The refusal ended the slow transfer: its late reply reaches nobody, and the channel is free.
    loop.RunFor(3500);
    EXPECT_EQ(running.errorCalls + running.dataCalls, 1);
    EXPECT_EQ(Run(*channel, sim.HttpUrl("/q")).data, "q");
}

TEST_F(HttpChannelTest, ARefusalInsideAHandlerNeverEndsTheNextTransfer)
{
    devicesim::Simulator sim;
    sim.Rules("[{\"path\": \"/q\", \"body\": \"q\"}, {\"path\": \"/slow\", \"delay_ms\": 400, \"body\": \"late\"}]");
    std::unique_ptr<IHttpChannel> channel = Channel();
    IHttpChannel* raw = channel.get();
    Outcome first;
    // Runs while the channel is still finishing its transfer, so the Execute inside is refused and
    // queues a report. The URL and handlers it passes are locals, which is harmless only because a
    // refused call takes none of them.
    ipcam::DataHandler data = [&](const char*, uint32_t) {
        ++first.dataCalls;
        // Too early: the channel is not idle until its handlers have returned.
        std::string url = sim.HttpUrl("/q");
        ipcam::DataHandler d;
        ipcam::ErrorHandler e;
        ipcam::HeaderHandler h;
        raw->Execute(url, 5, 20, &ipcam::PrepareGet, h, d, e);
        return false;
    };
    ipcam::ErrorHandler error;
    ipcam::HeaderHandler header;
    std::string url = sim.HttpUrl("/q");
    channel->Execute(url, 5, 20, &ipcam::PrepareGet, header, data, error);
    ASSERT_TRUE(loop.RunUntil([&]() { return first.Done(); }));
    // The report queued inside the handler has to be withdrawn when that transfer ends, because it
    // was about a transfer that no longer exists.
    EXPECT_FALSE(loop.delayed.HasPending());
    Outcome next;
    ipcam::DataHandler d2;
    ipcam::ErrorHandler e2;
    Bind(next, d2, e2);
    std::string slow = sim.HttpUrl("/slow");
    channel->Execute(slow, 5, 20, &ipcam::PrepareGet, header, d2, e2);
    // Ten seconds on the clock would make a leftover report due now, and it would break off the
    // slow transfer. "late" arriving below shows that nothing did.
    loop.delayed.AdvanceMs(10000);
    ASSERT_TRUE(loop.RunUntil([&]() { return next.Done(); }));
    EXPECT_EQ(next.data, "late");
}

TEST_F(HttpChannelTest, FullExecutorAndChannelDeletion)
{
    devicesim::Simulator sim;
    sim.Rules("[{\"path\": \"/q\", \"body\": \"q\"}]");
    // Fill the executor's table with idle transfers.
    loop.executor.SetLimits(16, 16);
    std::vector<ipcam::CurlEasyHandle> keep;
    std::vector<int32_t> occupying;
    for (int i = 0; i < 16; ++i) {
        keep.push_back(ipcam::MakeCurlEasyHandle());
        // A positive id means the handle was taken. `keep` owns the handles, so it must not lose
        // them while the executor still lists them.
        occupying.push_back(loop.executor.Add(keep.back(), [](CURLcode) { return false; }));
        ASSERT_GE(occupying.back(), 1);
    }
    for (const char* type : {"cURL", "CurlContinuousEx"}) {
        std::unique_ptr<IHttpChannel> channel = Channel(type);
        Outcome o;
        Start(*channel, sim.HttpUrl("/q"), o);
        // Only the clock moves: the idle transfers are never performed, so the table stays full.
        loop.delayed.AdvanceMs(9999);
        loop.delayed.RunDue();
        EXPECT_FALSE(o.Done());
        loop.delayed.AdvanceMs(1);
        loop.delayed.RunDue();
        ASSERT_EQ(o.errorCalls, 1) << type;
        // The kinds report a full table with different codes: 102 from "cURL" and 100 from
        // "CurlContinuousEx".
        EXPECT_EQ(o.code, std::string(type) == "cURL" ? 102 : 100) << type;
    }
    // A channel deleted with its refusal pending leaves nothing behind that could run.
    {
        std::unique_ptr<IHttpChannel> channel = Channel();
        Outcome o;
        Start(*channel, sim.HttpUrl("/q"), o);
        EXPECT_TRUE(loop.delayed.HasPending());
    }
    EXPECT_FALSE(loop.delayed.HasPending());
    // The ids are removed while `keep` still owns the handles. When the test returns, the handles
    // are freed, and the executor, a part of the fixture, lives on for a while.
    for (int32_t id : occupying)
        loop.executor.Remove(id);
    EXPECT_TRUE(sim.Log().empty());
}

TEST_F(HttpChannelTest, CancelDropsTheTransferAndFreesTheChannel)
{
    devicesim::Simulator sim;
    sim.Rules("[{\"path\": \"/slow\", \"delay_ms\": 500, \"body\": \"late\"}, {\"path\": \"/q\", \"body\": \"q\"}]");
    std::unique_ptr<IHttpChannel> channel = Channel();
    Outcome o;
    Start(*channel, sim.HttpUrl("/slow"), o);
    // Gets the request under way, so that Cancel meets a running transfer and not one that was
    // merely added.
    loop.Pass();
    channel->Cancel();
    // 800 ms outlasts the 500 ms delay. Without the cancel the reply would have reached the
    // handlers within this time.
    loop.RunFor(800);
    EXPECT_FALSE(o.Done());
    EXPECT_EQ(Run(*channel, sim.HttpUrl("/q")).data, "q");
}

TEST_F(HttpChannelTest, StreamChannelsDeliverChunksAsTheyArrive)
{
    devicesim::Simulator sim;
    // By default libcurl hands over at most 16384 bytes per call, so 200000 bytes need 13 calls or
    // more. That makes the check for more than one chunk independent of network timing.
    std::string big(200000, 'm');
    sim.Rules("[{\"path\": \"/stream\", \"body\": \"" + big +
              "\"}, {\"path\": \"/bad\", \"status\": 500, \"body\": \"no\"}]");
    for (const char* type : {"CurlContinuous", "CurlContinuousEx"}) {
        std::unique_ptr<IHttpChannel> channel = Channel(type);
        std::string received;
        int chunks = 0;
        Outcome o;
        ipcam::DataHandler data = [&](const char* d, uint32_t size) {
            // A lone 0 byte is the end mark and is counted in dataCalls; the rest is body. The
            // waiting loop below relies on this split, as it stops at the first data call.
            if (o.errorCalls == 0 && !(size == 1 && d[0] == 0)) {
                received.append(d, size);
                ++chunks;
            } else {
                ++o.dataCalls;
            }
            return false;
        };
        ipcam::ErrorHandler error = [&](uint16_t code, const char* d, uint32_t size) {
            ++o.errorCalls;
            o.code = code;
            o.errorData.assign(d, size);
            return false;
        };
        ipcam::HeaderHandler header;
        std::string url = sim.HttpUrl("/stream");
        ipcam::DataHandler keepData = data;
        channel->Execute(url, 5, 20, &ipcam::PrepareGet, header, data, error);
        if (std::string(type) == "CurlContinuous") {
            // Unlike the "cURL" kind, which takes the handlers over, this one leaves the caller's
            // function objects filled.
            EXPECT_TRUE(static_cast<bool>(data)) << "the stream channel works on copies";
        }
        ASSERT_TRUE(loop.RunUntil([&]() { return o.dataCalls > 0; })) << type;
        EXPECT_EQ(received, big) << type;
        EXPECT_GT(chunks, 1) << type;

        // Failures: the body (empty) or, on the Ex kind, libcurl's error text.
        Outcome bad = Run(*channel, sim.HttpUrl("/bad"));
        EXPECT_EQ(bad.code, 500);
        std::unique_ptr<IHttpChannel> refused = Channel(type);
        // Nothing is expected to listen on port 1 of the local machine, so the connection is
        // refused at once and libcurl has an error text to offer.
        Outcome down = Run(*refused, "http://127.0.0.1:1/");
        EXPECT_EQ(down.code, CURLE_COULDNT_CONNECT);
        // The search leaves out the first letter so that both "Connect" and "connect" match. The
        // plain kind passes an empty text, hence the size of 1 below.
        if (std::string(type) == "CurlContinuousEx")
            EXPECT_NE(down.errorData.find("onnect"), std::string::npos) << down.errorData;
        else
            EXPECT_EQ(down.size, 1u);
    }
}

TEST_F(HttpChannelTest, StreamsHaveNoTotalTimeoutAndUploadsPauseAndResume)
{
    devicesim::Simulator sim;
    sim.Rules("[{\"path\": \"/slow\", \"delay_ms\": 2200, \"body\": \"late\"},"
              " {\"method\": \"POST\", \"path\": \"/audio\", \"body\": \"got\"}]");
    std::unique_ptr<IHttpChannel> single = Channel("cURL");
    std::unique_ptr<IHttpChannel> stream = Channel("CurlContinuous");
    Outcome timedOut, streamed;
    ipcam::DataHandler d1, d2;
    ipcam::ErrorHandler e1, e2;
    ipcam::HeaderHandler h;
    Bind(timedOut, d1, e1);
    Bind(streamed, d2, e2);
    std::string u1 = sim.HttpUrl("/slow"), u2 = sim.HttpUrl("/slow");
    // A total time-out of 1 second against a reply delayed by 2200 ms. The same numbers go to both
    // channels, so the different outcome comes from the channel kind alone.
    single->Execute(u1, 5, 1, &ipcam::PrepareGet, h, d1, e1);
    stream->Execute(u2, 5, 1, &ipcam::PrepareGet, h, d2, e2);
    ASSERT_TRUE(loop.RunUntil([&]() { return timedOut.Done() && streamed.Done(); }));
    EXPECT_EQ(timedOut.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(streamed.errorCalls, 0) << "a stream has no total time-out, code " << streamed.code;

    // An upload whose source has nothing yet pauses, and goes on when resumed.
    struct Source {
        IHttpChannel* channel = nullptr;
        int calls = 0;
        bool ready = false;
        bool sent = false;
        // Has three answers: the pause code while nothing is ready, the text once, and then 0 to
        // end the upload. sizeof(text) - 1 leaves out the closing 0 byte, so 12 bytes are sent.
        static size_t Read(char* buffer, size_t size, size_t count, void* self)
        {
            Source* s = static_cast<Source*>(self);
            ++s->calls;
            if (!s->ready)
                return s->channel->GetPauseCode();
            if (s->sent)
                return 0;
            s->sent = true;
            const char text[] = "audio-frames";
            const size_t n = std::min(size * count, sizeof(text) - 1);
            std::memcpy(buffer, text, n);
            return n;
        }
    } source;
    source.channel = stream.get();
    std::shared_ptr<ipcam::IPostData> post = stream->CreatePostData();
    post->SetHeaders({"Content-Type: audio/basic"}, 0);
    post->SetReadCallback(&Source::Read, &source);
    Outcome upload;
    ipcam::DataHandler d3;
    ipcam::ErrorHandler e3;
    Bind(upload, d3, e3);
    std::string u3 = sim.HttpUrl("/audio");
    // The upload uses the stream channel, whose transfer above has ended. A busy channel would
    // refuse this call.
    stream->Execute(
        u3, 5, 0, [post](void* easy) { ipcam::PreparePost(post, easy); }, h, d3, e3);
    ASSERT_TRUE(loop.RunUntil([&]() { return source.calls > 0; }));
    loop.RunFor(300);
    EXPECT_FALSE(upload.Done()) << "paused";
    const int pausedCalls = source.calls;
    // Set before Resume. Once the transfer goes on, the callback is asked again, and if it still
    // found nothing ready it would pause a second time.
    source.ready = true;
    EXPECT_EQ(stream->Resume(), 0);
    ASSERT_TRUE(loop.RunUntil([&]() { return upload.Done(); }));
    EXPECT_EQ(upload.errorCalls, 0) << upload.code;
    EXPECT_GT(source.calls, pausedCalls);
    EXPECT_EQ(sim.Log().back().body, "audio-frames");
}

// Status lines of any HTTP version give their status.
class StatusProbe : public CCurlHttpChannel {
public:
    using CCurlHttpChannel::CCurlHttpChannel;
    // Opens the base class's status member to the test, so header lines can be fed in without a
    // transfer.
    uint16_t Status() const { return m_status; }
};

TEST_F(HttpChannelTest, StatusLinesOfEveryVersion)
{
    // One probe serves the whole table, so a line that gives no status leaves the previous one
    // standing.
    StatusProbe probe(ipcam::SCredentials(), 3, "", loop.delayed);
    // The order matters: the fourth line sets 204, and the last two still expect it. "HTTP/1.1 2"
    // is too short to give a status and "Server: x" is no status line.
    struct Case {
        const char* line;
        uint16_t status;
    } cases[] = {{"HTTP/1.1 404 Not Found\r\n", 404},
                 {"HTTP/2 503\r\n", 503},
                 {"HTTP/1.0 200 OK\r\n", 200},
                 {"HTTP/3 204 \r\n", 204},
                 {"HTTP/1.1 2\r\n", 204},
                 {"Server: x\r\n", 204}};
    for (const Case& c : cases) {
        // Called the way libcurl calls a header callback: buffer, item size, item count and user
        // pointer. The cast removes const from a string literal, so the callback must not write to
        // the buffer.
        CCurlHttpChannel::OnHeaderLine(const_cast<char*>(c.line), 1, std::strlen(c.line), &probe);
        EXPECT_EQ(probe.Status(), c.status) << c.line;
    }
}

} // namespace
