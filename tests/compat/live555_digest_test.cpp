/*
 * Checks how an Authenticator turns a server's challenge into an Authorization header, against
 * fixed expected digests. A test supplies the challenge through handleChallenge, which parses it
 * and reports acceptance and staleness, or sets realm and nonce directly to skip the parsing. The
 * header then follows from the stored challenge, the method and the URI, so the challenge has to
 * come first.
 */
#include <gtest/gtest.h>

#include <string>

#include "liveMedia.hh"

TEST(DigestAuthentication, Rfc2617QopAuthVector)
{
    // RFC 2617 section 3.5.
    Authenticator auth("Mufasa", "Circle Of Life");
    // Starting from True shows that handleChallenge writes the flag even when the challenge has no
    // stale field.
    Boolean stale = True;
    ASSERT_TRUE(auth.handleChallenge(
        "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
        "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
        stale));
    EXPECT_FALSE(stale);
    EXPECT_EQ(auth.digestResponse("GET", "/dir/index.html", "00000001", "0a4f113b"),
              "6629fae49393a05397450978507c4ef1");
    // The header's digest covers the client nonce, so it must be fixed before the header is built
    // for the response to match a constant.
    auth.setClientNonceForTesting("0a4f113b");
    std::string header = auth.authorizationHeader("GET", "/dir/index.html");
    EXPECT_NE(header.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << header;
    EXPECT_NE(header.find("nc=00000001"), std::string::npos);
    EXPECT_NE(header.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos);
    // The nonce count goes up with every request on the same nonce.
    EXPECT_NE(auth.authorizationHeader("GET", "/dir/index.html").find("nc=00000002"), std::string::npos);
}

TEST(DigestAuthentication, Rfc2069FormWithoutQop)
{
    Authenticator auth("Mufasa", "CircleOfLife");
    auth.setRealmAndNonce("testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093");
    // MD5(MD5(user:realm:password):nonce:MD5(method:uri)), the form GStreamer's server checks.
    char const* response = auth.computeDigestResponse("GET", "/dir/index.html");
    ASSERT_NE(response, nullptr);
    EXPECT_STREQ(response, "1949323746fe6a43ef61f9606e7febea");
    // The string goes back to the authenticator that handed it out, and is not used after this.
    auth.reclaimDigestResponse(response);
    std::string header = auth.authorizationHeader("GET", "/dir/index.html");
    // Comparing the whole header also proves that no qop, nc or cnonce field appears when the
    // challenge had no qop.
    EXPECT_EQ(header,
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
              "uri=\"/dir/index.html\", response=\"1949323746fe6a43ef61f9606e7febea\"");
}

TEST(DigestAuthentication, BasicAndChoice)
{
    Authenticator auth("Aladdin", "open sesame");
    EXPECT_EQ(auth.authorizationHeader("DESCRIBE", "rtsp://h/"), ""); // no challenge yet
    Boolean stale;
    ASSERT_TRUE(auth.handleChallenge("Basic realm=\"cam\"", stale));
    EXPECT_EQ(auth.authorizationHeader("DESCRIBE", "rtsp://h/"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    ASSERT_TRUE(auth.handleChallenge("Digest realm=\"cam\", nonce=\"abc\"", stale));
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(auth.authorizationHeader("DESCRIBE", "rtsp://h/").rfind("Digest ", 0), 0u);
    // Basic offered after Digest does not take over.
    ASSERT_TRUE(auth.handleChallenge("Basic realm=\"cam\"", stale));
    EXPECT_TRUE(auth.usesDigest());
}

TEST(DigestAuthentication, ChallengesThatAreRefusedOrStale)
{
    Authenticator auth("u", "p");
    // One flag serves all cases: the first leaves it true and the second expects false, so each
    // call has to reset it, refused challenges included.
    Boolean stale = False;
    struct Case {
        char const* challenge;
        bool accepted;
        bool stale;
    };
    Case const cases[] = {
        {"Digest realm=\"r\", nonce=\"n2\", stale=TRUE", true, true},
        {"Digest realm=\"r\", nonce=\"n3\", algorithm=MD5", true, false},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", false, false},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", false, false},
        {"Digest realm=\"r\"", false, false},
        {"Negotiate abc", false, false},
        {"", false, false},
    };
    for (auto const& c : cases) {
        // A fresh object for each case keeps an accepted challenge from influencing the next one.
        Authenticator a("u", "p");
        EXPECT_EQ(bool(a.handleChallenge(c.challenge, stale)), c.accepted) << c.challenge;
        EXPECT_EQ(bool(stale), c.stale) << c.challenge;
    }
    EXPECT_FALSE(auth.handleChallenge(nullptr, stale));
}

TEST(DigestAuthentication, QuotesInCredentialsCannotBreakTheHeader)
{
    Authenticator auth("us\"er\r\nX-Injected: 1", "p");
    auth.setRealmAndNonce("r", "n");
    std::string header = auth.authorizationHeader("OPTIONS", "rtsp://h/");
    EXPECT_EQ(header.find('\r'), std::string::npos);
    EXPECT_EQ(header.find('\n'), std::string::npos);
    // The quote is escaped and the line break dropped, so the remaining text stays inside the
    // quoted user name.
    EXPECT_NE(header.find("username=\"us\\\"erX-Injected: 1\""), std::string::npos) << header;
}
