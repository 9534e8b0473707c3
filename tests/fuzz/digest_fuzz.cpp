// WWW-Authenticate challenges from an RTSP server (one per line of the input), each answered the
// way the client answers a 401.

#include "DigestAuthentication.hh"
#include "FuzzInput.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzing::FuzzInput in(data, size);
    Authenticator authenticator("admin", "secret");
    authenticator.setClientNonceForTesting("0a4f113b");
    for (int line = 0; line < 16 && !in.Empty(); ++line) {
        const std::string challenge = in.Until('\n');
        Boolean stale = False;
        if (authenticator.handleChallenge(challenge.c_str(), stale)) {
            (void)authenticator.authorizationHeader("DESCRIBE", "rtsp://127.0.0.1:554/Streaming/Channels/101");
            char const* response = authenticator.computeDigestResponse("SETUP", "rtsp://127.0.0.1/track1");
            authenticator.reclaimDigestResponse(response);
        }
    }
    return 0;
}
