/*
 * Answers Digest and Basic challenges with the value of an authorization header. handleChallenge
 * parses the server's challenge and stores its realm, nonce and options; authorizationHeader then
 * builds the answer from these and the user name and password, preferring Digest when both schemes
 * were offered. A challenge must be accepted, or a nonce set through setRealmAndNonce, before a
 * header can be made. fNonceCount carries over from one header to the next while the nonce stays
 * the same.
 */
#include "DigestAuthentication.hh"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "Base64.hh"

namespace {

// The hex digits are lowercase because the text goes into further hashes, where letter case
// changes the result.
std::string md5Hex(std::string const& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static char const hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

// A quoted-string for a header parameter: backslash and quote escaped, control bytes dropped.
std::string quoted(std::string const& s)
{
    std::string out = "\"";
    for (char c : s) {
        // Dropping CR and LF keeps a value from ending its header line.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            continue;
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The auth-params of a challenge: name=value or name="quoted value", comma separated.
std::map<std::string, std::string> parseParams(char const* p)
{
    std::map<std::string, std::string> params;
    unsigned guard = 0;
    // Reads at most 64 parameters. Of a repeated name the last stored value stays, and a value of
    // 1024 bytes or more is left out as if it had not been sent.
    while (*p && guard++ < 64) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            ++p;
        std::string name;
        // Names are stored in lowercase, so the lookups in handleChallenge match whatever case the
        // server uses.
        while (*p && *p != '=' && *p != ',' && *p != ' ')
            name += static_cast<char>(tolower(static_cast<unsigned char>(*p++)));
        while (*p == ' ')
            ++p;
        std::string value;
        if (*p == '=') {
            ++p;
            while (*p == ' ')
                ++p;
            if (*p == '"') {
                ++p;
                // A comma inside the quotes belongs to the value: realm="a, b" gives a, b. A
                // backslash lets the next character through, even a quote.
                while (*p && *p != '"') {
                    if (*p == '\\' && p[1])
                        ++p;
                    value += *p++;
                }
                if (*p == '"')
                    ++p;
            } else {
                while (*p && *p != ',' && *p != ' ')
                    value += *p++;
            }
        }
        if (!name.empty() && value.size() < 1024)
            params[name] = value;
        while (*p && *p != ',')
            ++p;
    }
    return params;
}

} // namespace

Authenticator::Authenticator() = default;

Authenticator::Authenticator(char const* username, char const* password, Boolean passwordIsMD5)
{
    setUsernameAndPassword(username, password, passwordIsMD5);
}

Authenticator::~Authenticator() = default;

void Authenticator::reset()
{
    *this = Authenticator();
}

void Authenticator::setRealmAndNonce(char const* realm, char const* nonce)
{
    fHaveRealm = realm != nullptr;
    fRealm = realm ? realm : "";
    fHaveNonce = nonce != nullptr;
    // The count belongs to one nonce: it restarts with a new one and goes on when the same one is
    // set again. The comparison has to come before fNonce is overwritten.
    if (!fHaveNonce || fNonce != nonce)
        fNonceCount = 0;
    fNonce = nonce ? nonce : "";
    if (fHaveNonce)
        fDigest = True;
}

void Authenticator::setUsernameAndPassword(char const* username, char const* password, Boolean passwordIsMD5)
{
    fUsername = username ? username : "";
    fPassword = password ? password : "";
    fPasswordIsMD5 = passwordIsMD5;
}

// Returns True when the challenge can be answered. A Digest challenge with an algorithm other than
// MD5, without a nonce, or with a qop list lacking auth is refused before any member changes, so
// what an earlier challenge stored stays in force.
Boolean Authenticator::handleChallenge(char const* wwwAuthenticate, Boolean& stale)
{
    stale = False;
    if (wwwAuthenticate == nullptr)
        return False;
    while (*wwwAuthenticate == ' ')
        ++wwwAuthenticate;
    // The character after the scheme name is checked too, so a longer word that merely begins with
    // it does not match.
    if (strncasecmp(wwwAuthenticate, "Digest", 6) == 0 && (wwwAuthenticate[6] == ' ' || wwwAuthenticate[6] == 0)) {
        auto params = parseParams(wwwAuthenticate + 6);
        std::string algorithm = params.count("algorithm") ? params["algorithm"] : "";
        if (!algorithm.empty() && strcasecmp(algorithm.c_str(), "MD5") != 0)
            return False;
        if (!params.count("nonce"))
            return False;
        std::string qop = params.count("qop") ? params["qop"] : "";
        bool qopAuth = false;
        if (!qop.empty()) {
            // A list such as "auth,auth-int": only auth is spoken.
            std::string q = "," + qop + ",";
            for (char& c : q)
                if (c == ' ')
                    c = ',';
            // The commas make this a whole-word search: "auth, auth-int" becomes
            // ",auth,,auth-int," and matches, while "auth-int" alone does not.
            qopAuth = q.find(",auth,") != std::string::npos;
            if (!qopAuth)
                return False;
        }
        stale = params.count("stale") && strcasecmp(params["stale"].c_str(), "true") == 0;
        setRealmAndNonce(params.count("realm") ? params["realm"].c_str() : "", params["nonce"].c_str());
        fOpaque = params.count("opaque") ? params["opaque"] : "";
        fAlgorithm = algorithm;
        fQopAuth = qopAuth;
        fDigest = True;
        return True;
    }
    if (strncasecmp(wwwAuthenticate, "Basic", 5) == 0 && (wwwAuthenticate[5] == ' ' || wwwAuthenticate[5] == 0)) {
        if (fDigest)
            return True; // Digest already offered: keep it
        auto params = parseParams(wwwAuthenticate + 5);
        fRealm = params.count("realm") ? params["realm"] : "";
        fHaveRealm = True;
        fBasic = True;
        return True;
    }
    return False;
}

// With fPasswordIsMD5 the stored password stands in for the hash of name, realm and password, so
// it is returned unhashed.
std::string Authenticator::ha1() const
{
    if (fPasswordIsMD5)
        return fPassword;
    return md5Hex(fUsername + ":" + fRealm + ":" + fPassword);
}

// Given nc and cnonce, the hash covers them and the word auth; otherwise it takes the shorter form
// for challenges without qop. Name, realm and nonce are hashed as stored, without the escapes that
// quoted adds in the header.
std::string Authenticator::digestResponse(char const* cmd, char const* url, char const* nc, char const* cnonce) const
{
    std::string ha2 = md5Hex(std::string(cmd ? cmd : "") + ":" + (url ? url : ""));
    if (nc && cnonce)
        return md5Hex(ha1() + ":" + fNonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
    return md5Hex(ha1() + ":" + fNonce + ":" + ha2);
}

// Uses the form without qop whatever the challenge offered. Returns null until a nonce is set,
// otherwise a new[] array that the caller gives back through reclaimDigestResponse.
char const* Authenticator::computeDigestResponse(char const* cmd, char const* url) const
{
    if (!fHaveNonce)
        return nullptr;
    std::string response = digestResponse(cmd, url, nullptr, nullptr);
    char* out = new char[response.size() + 1];
    memcpy(out, response.c_str(), response.size() + 1);
    return out;
}

void Authenticator::reclaimDigestResponse(char const* responseStr) const
{
    delete[] responseStr;
}

std::string Authenticator::authorizationHeader(char const* cmd, char const* url)
{
    if (fDigest && fHaveNonce) {
        std::string header = "Digest username=" + quoted(fUsername) + ", realm=" + quoted(fRealm) +
                             ", nonce=" + quoted(fNonce) + ", uri=" + quoted(url ? url : "");
        if (fQopAuth) {
            char nc[9];
            // The first header for a nonce gets 00000001; eight digits and the NUL fill the buffer
            // exactly.
            snprintf(nc, sizeof nc, "%08x", ++fNonceCount);
            std::string cnonce = fFixedCnonce;
            // Unless a fixed cnonce is set, each header gets a fresh one: 8 random bytes as 16 hex
            // digits. If no random bytes can be had, the result is an empty string instead of a
            // header.
            if (cnonce.empty()) {
                unsigned char random[8];
                if (RAND_bytes(random, sizeof random) != 1)
                    return std::string();
                static char const hex[] = "0123456789abcdef";
                for (unsigned char b : random) {
                    cnonce += hex[b >> 4];
                    cnonce += hex[b & 0xF];
                }
            }
            // The nc and cnonce sent must be the very strings that were hashed, as the server
            // repeats the calculation with them.
            header += ", response=" + quoted(digestResponse(cmd, url, nc, cnonce.c_str())) + ", qop=auth, nc=" + nc +
                      ", cnonce=" + quoted(cnonce);
        } else {
            header += ", response=" + quoted(digestResponse(cmd, url, nullptr, nullptr));
        }
        // Sent only when the challenge named an algorithm, and in the server's own spelling.
        if (!fAlgorithm.empty())
            header += ", algorithm=" + fAlgorithm;
        if (!fOpaque.empty())
            header += ", opaque=" + quoted(fOpaque);
        return header;
    }
    if (fBasic) {
        std::string credentials = fUsername + ":" + fPassword;
        char* encoded = base64Encode(credentials.data(), static_cast<unsigned>(credentials.size()));
        std::string header = std::string("Basic ") + (encoded ? encoded : "");
        delete[] encoded;
        return header;
    }
    // Neither scheme is ready, so the caller gets an empty string.
    return std::string();
}
