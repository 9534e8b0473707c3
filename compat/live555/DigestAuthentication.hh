#pragma once

#include <string>

#include "Boolean.hh"

// Credentials and the server's challenge for RTSP authentication: Basic (RFC 2617 section 2) and
// Digest with MD5, in the RFC 2069 form (no qop) and the RFC 2617 form with qop=auth.
class Authenticator {
public:
    Authenticator();
    Authenticator(char const* username, char const* password, Boolean passwordIsMD5 = False);
    Authenticator(Authenticator const& orig) = default;
    Authenticator& operator=(Authenticator const& rightSide) = default;
    virtual ~Authenticator();

    // Forgets the challenge (realm, nonce, ...) and the credentials.
    void reset();
    void setRealmAndNonce(char const* realm, char const* nonce);
    // 'passwordIsMD5': the password is already MD5(user:realm:password) in hex.
    void setUsernameAndPassword(char const* username, char const* password, Boolean passwordIsMD5 = False);

    char const* realm() const { return fHaveRealm ? fRealm.c_str() : nullptr; }
    char const* nonce() const { return fHaveNonce ? fNonce.c_str() : nullptr; }
    char const* username() const { return fUsername.c_str(); }
    char const* password() const { return fPassword.c_str(); }
    Boolean hasCredentials() const { return !fUsername.empty() || !fPassword.empty(); }

    // Reads one WWW-Authenticate value. Digest is preferred over Basic when both are offered (call
    // once per header). 'stale' is set when a Digest challenge says stale=true. False for a scheme
    // or an algorithm that is not supported.
    Boolean handleChallenge(char const* wwwAuthenticate, Boolean& stale);
    Boolean usesDigest() const { return fDigest; }
    Boolean usesBasic() const { return !fDigest && fBasic; }
    Boolean hasChallenge() const { return fDigest || fBasic; }

    // The value of an Authorization header for 'cmd' on 'url'; empty when there is no challenge yet
    // or no credentials. Each Digest call with qop counts the nonce up.
    std::string authorizationHeader(char const* cmd, char const* url);

    // The Digest response (32 hex digits) for 'cmd' on 'url' without qop (RFC 2069), or with the
    // nonce count and client nonce given (RFC 2617 qop=auth). Null without a nonce. The result is
    // released with reclaimDigestResponse.
    char const* computeDigestResponse(char const* cmd, char const* url) const;
    void reclaimDigestResponse(char const* responseStr) const;
    std::string digestResponse(char const* cmd, char const* url, char const* nc, char const* cnonce) const;

    // Test seam: the client nonce to use instead of a random one.
    void setClientNonceForTesting(char const* cnonce) { fFixedCnonce = cnonce ? cnonce : ""; }

private:
    std::string ha1() const;

    std::string fRealm, fNonce, fOpaque, fAlgorithm;
    Boolean fHaveRealm = False, fHaveNonce = False;
    Boolean fQopAuth = False;
    Boolean fDigest = False, fBasic = False;
    unsigned fNonceCount = 0;
    std::string fUsername, fPassword;
    Boolean fPasswordIsMD5 = False;
    std::string fFixedCnonce;
};
