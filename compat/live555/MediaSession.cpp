/*
 * Turns an SDP description into a session with a linked list of subsessions, then builds the
 * sockets and source objects that receive each one. Lines before the first "m=" describe the
 * session, later ones the subsession most recently opened, and a last pass fills in what static
 * payload types imply. Only then can a subsession be initiated, since that needs its codec name.
 * Initiating makes a port pair when UDP is used and hands it to a source factory; deInitiate
 * undoes this and also runs on destruction. The session owns its subsessions, while iterators
 * merely point into the list.
 */
#include "MediaSession.hh"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "GroupsockHelper.hh"

#if __has_include("RTPSourceFactory.hh")
#include "RTPSourceFactory.hh"
// Without the factory header, sources can come only from the session's own fSourceFactory.
#define HAVE_RTP_SOURCE_FACTORY 1
#endif

namespace {

// What a static payload type implies when the description has no rtpmap line for it.
struct StaticPayloadFormat {
    unsigned char pt;
    char const* name;
    // The RTP timestamp clock, which is not always the sampling rate: G722 samples at 16000 Hz but
    // is 8000 here.
    unsigned frequency;
    unsigned channels;
};

// RFC 3551, tables 4 and 5.
StaticPayloadFormat const kStaticFormats[] = {
    {0, "PCMU", 8000, 1},   {3, "GSM", 8000, 1},    {4, "G723", 8000, 1},   {5, "DVI4", 8000, 1},
    {6, "DVI4", 16000, 1},  {7, "LPC", 8000, 1},    {8, "PCMA", 8000, 1},   {9, "G722", 8000, 1},
    {10, "L16", 44100, 2},  {11, "L16", 44100, 1},  {12, "QCELP", 8000, 1}, {13, "CN", 8000, 1},
    {14, "MPA", 90000, 1},  {15, "G728", 8000, 1},  {16, "DVI4", 11025, 1}, {17, "DVI4", 22050, 1},
    {18, "G729", 8000, 1},  {25, "CELB", 90000, 1}, {26, "JPEG", 90000, 1}, {28, "NV", 90000, 1},
    {31, "H261", 90000, 1}, {32, "MPV", 90000, 1},  {33, "MP2T", 90000, 1}, {34, "H263", 90000, 1},
};

// Upper limit for the attribute map of the session and for that of each subsession, so that a long
// description cannot grow them without end.
constexpr unsigned kMaxAttributes = 256;

std::string toLower(std::string s)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 may have.
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string toUpper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(std::string const& s)
{
    // The two ends move towards each other and stop when they meet, so a string of blanks gives an
    // empty one.
    std::size_t b = 0, e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

bool startsWith(char const* line, char const* prefix)
{
    return strncmp(line, prefix, strlen(prefix)) == 0;
}

// "npt=a-b" / "npt=now-" / "clock=YYYYMMDDThhmmssZ-..." of an a=range line.
void parseRange(char const* value, double& start, double& end, std::string* absStart, std::string* absEnd)
{
    if (startsWith(value, "npt=")) {
        value += 4;
        char* after = nullptr;
        if (startsWith(value, "now")) {
            start = 0.0;
            value += 3;
        } else {
            // With no number here strtod returns 0 and leaves 'after' at 'value': start becomes 0
            // and end keeps its earlier value.
            start = strtod(value, &after);
            if (after == value)
                return;
            value = after;
        }
        if (*value == '-') {
            ++value;
            // An end of 0 stands for an open range. Example: "npt=10-" gives 10 and 0,
            // "npt=10-30.5" gives 10 and 30.5.
            end = (*value && !isspace(static_cast<unsigned char>(*value))) ? strtod(value, nullptr) : 0.0;
        }
        return;
    }
    // Absolute times are kept only for a caller that passes both strings; media-level ranges pass
    // null and ignore them.
    if (startsWith(value, "clock=") && absStart && absEnd) {
        std::string range = trim(value + 6);
        std::size_t dash = range.find('-');
        *absStart = range.substr(0, dash);
        *absEnd = dash == std::string::npos ? std::string() : range.substr(dash + 1);
    }
}

// The value after "name:" of an "a=name:value" line, or null.
char const* attributeValueOf(char const* line, char const* name)
{
    // Example: for "a=control:track1" and "control" n is 7, the colon is at index 9 and the value
    // starts at 10. The colon test rejects longer names with the same beginning, and it comes last
    // because the earlier matches prove that the line reaches that far.
    std::size_t n = strlen(name);
    if (strncasecmp(line, "a=", 2) != 0 || strncasecmp(line + 2, name, n) != 0 || line[2 + n] != ':')
        return nullptr;
    return line + 3 + n;
}

} // namespace

// MediaSession

MediaSession* MediaSession::createNew(UsageEnvironment& env, char const* sdpDescription)
{
    auto* session = new MediaSession(env);
    // On failure the half-filled session is deleted along with the subsessions it already holds.
    if (!session->initializeWithSDP(sdpDescription)) {
        delete session;
        return nullptr;
    }
    return session;
}

Boolean MediaSession::lookupByName(UsageEnvironment& env, char const* mediumName, MediaSession*& resultSession)
{
    resultSession = nullptr;
    Medium* medium;
    if (!Medium::lookupByName(env, mediumName, medium))
        return False;
    if (!medium->isMediaSession()) {
        env.setResultMsg(mediumName, " is not a 'MediaSession' object");
        return False;
    }
    resultSession = static_cast<MediaSession*>(medium);
    return True;
}

MediaSession::MediaSession(UsageEnvironment& env)
    : Medium(env)
{
}

MediaSession::~MediaSession()
{
    MediaSubsession* sub = fSubsessionsHead;
    while (sub) {
        // The link must be read before the subsession that holds it is deleted.
        MediaSubsession* next = sub->fNext;
        delete sub;
        sub = next;
    }
}

Boolean MediaSession::isMediaSession() const
{
    return True;
}

// initializeWithSDP gets its subsessions from here and gives up when the result is null.
MediaSubsession* MediaSession::createNewMediaSubsession()
{
    return new MediaSubsession(*this);
}

unsigned MediaSession::numSubsessions() const
{
    unsigned n = 0;
    for (MediaSubsession* s = fSubsessionsHead; s; s = s->fNext)
        ++n;
    return n;
}

char const* MediaSession::absStartTime() const
{
    // Null tells the caller that no absolute time was given; an empty string is never returned.
    return fAbsStartTime.empty() ? nullptr : fAbsStartTime.c_str();
}

char const* MediaSession::absEndTime() const
{
    return fAbsEndTime.empty() ? nullptr : fAbsEndTime.c_str();
}

char const* MediaSession::attributeValue(char const* name) const
{
    auto found = fAttributes.find(name ? name : "");
    // An attribute that is absent and one without a value both give an empty string. The pointer
    // belongs to the map entry and lasts only while that is unchanged.
    return found == fAttributes.end() ? "" : found->second.c_str();
}

Boolean MediaSession::initializeWithSDP(char const* sdpDescription)
{
    if (sdpDescription == nullptr)
        return False;
    // Looking one byte past the limit is enough to tell that the text is too large, without
    // running through all of it.
    std::size_t total = strnlen(sdpDescription, kMaxSdpSize + 1);
    if (total > kMaxSdpSize) {
        envir().setResultMsg("SDP description too large");
        return False;
    }
    MediaSubsession* current = nullptr;
    unsigned count = 0;
    bool sawMedia = false; // the session-level part ends at the first "m=" line, readable or not
    std::size_t pos = 0;
    while (pos < total) {
        std::size_t eol = pos;
        // CR, LF or both may end a line, and the loop below skips a whole run of them, so blank
        // lines disappear.
        while (eol < total && sdpDescription[eol] != '\n' && sdpDescription[eol] != '\r')
            ++eol;
        std::string line(sdpDescription + pos, eol - pos);
        pos = eol;
        while (pos < total && (sdpDescription[pos] == '\r' || sdpDescription[pos] == '\n'))
            ++pos;
        if (line.size() > kMaxLineLength) {
            envir().setResultMsg("SDP line too long");
            return False;
        }
        if (line.size() < 2 || line[1] != '=')
            continue; // blank or not "x=": skipped
        char const* l = line.c_str();
        if (line[0] == 'm') {
            sawMedia = true;
            if (++count > kMaxSubsessions) {
                envir().setResultMsg("too many media in SDP description");
                return False;
            }
            MediaSubsession* sub = createNewMediaSubsession();
            if (sub == nullptr)
                return False;
            if (!sub->parseMediaLine(l)) {
                delete sub;
                current = nullptr; // the lines of a medium we cannot read are skipped
                // An unreadable medium gives its place back, so the limit applies to the
                // subsessions that are kept.
                --count;
                continue;
            }
            // The session's address is the default for the medium; a "c=" line below the "m=" line
            // replaces it.
            sub->fConnectionEndpointName = fConnectionEndpointName;
            // Appended at the tail, so that the list keeps the order of the description.
            if (fSubsessionsTail)
                fSubsessionsTail->fNext = sub;
            else
                fSubsessionsHead = sub;
            fSubsessionsTail = sub;
            current = sub;
            continue;
        }
        if (current == nullptr && sawMedia)
            continue; // belongs to a skipped medium
        if (current) {
            // A line that no longer fits is left out of the saved text but still parsed below.
            if (current->fSavedSDPLines.size() + line.size() < kMaxSdpSize) {
                current->fSavedSDPLines += line;
                current->fSavedSDPLines += "\r\n";
            }
            if (line[0] == 'a')
                current->parseAttributeLine(l);
            else if (line[0] == 'c') {
                char addr[256];
                // The digit after IP is matched but not stored. The address stops at a slash,
                // which cuts off a multicast TTL, and 255 characters leave room for the
                // terminator.
                if (sscanf(l, "c=IN IP%*1[46] %255[^/ ]", addr) == 1)
                    current->fConnectionEndpointName = addr;
            } else if (line[0] == 'b') {
                unsigned bw;
                if (sscanf(l, "b=AS:%u", &bw) == 1)
                    current->fBandwidth = bw;
            }
            continue;
        }
        // Session level.
        switch (line[0]) {
        case 's':
            fSessionName = line.substr(2);
            break;
        case 'i':
            fSessionDescription = line.substr(2);
            break;
        case 'c': {
            char addr[256];
            if (sscanf(l, "c=IN IP%*1[46] %255[^/ ]", addr) == 1)
                fConnectionEndpointName = addr;
            break;
        }
        case 'a': {
            if (char const* v = attributeValueOf(l, "control"))
                fControlPath = trim(v);
            else if (char const* r = attributeValueOf(l, "range")) {
                parseRange(r, fMaxPlayStartTime, fMaxPlayEndTime, &fAbsStartTime, &fAbsEndTime);
            }
            if (fAttributes.size() < kMaxAttributes) {
                std::string rest = line.substr(2);
                std::size_t colon = rest.find(':');
                // An attribute without a colon is stored with an empty value, and a repeated name
                // keeps its last value. Control and range lines are stored here as well, in their
                // raw form.
                fAttributes[rest.substr(0, colon)] =
                    colon == std::string::npos ? std::string() : rest.substr(colon + 1);
            }
            break;
        }
        default:
            break;
        }
    }
    // Has to wait for the last line: an rtpmap may stand anywhere below its "m=" line, and only
    // now does an empty codec name mean that none was given.
    for (MediaSubsession* s = fSubsessionsHead; s; s = s->fNext)
        s->applyStaticPayloadFormat();
    return True;
}

// MediaSubsessionIterator

MediaSubsessionIterator::MediaSubsessionIterator(MediaSession const& session)
    : fOurSession(session)
{
    reset();
}

MediaSubsession* MediaSubsessionIterator::next()
{
    // Returns the current subsession and steps past it; at the end it returns null, and goes on
    // doing so until reset.
    MediaSubsession* result = fNextPtr;
    if (fNextPtr)
        fNextPtr = fNextPtr->fNext;
    return result;
}

void MediaSubsessionIterator::reset()
{
    // The iterator holds a plain pointer into the list, so subsessions must not be deleted while
    // it is in use.
    fNextPtr = fOurSession.fSubsessionsHead;
}

// MediaSubsession

MediaSubsession::MediaSubsession(MediaSession& parent)
    : fParent(parent)
{
}

MediaSubsession::~MediaSubsession()
{
    deInitiate();
}

Boolean MediaSubsession::parseMediaLine(char const* line)
{
    char medium[64], proto[64];
    // Two patterns are tried because the skipped text after the port must have at least one
    // character. "5004/2" fits the first; a plain "5004" stops it after two fields and is read by
    // the second. Of the formats listed, only the first is used.
    unsigned port = 0, fmt = 0;
    // "m=<media> <port>[/<count>] <proto> <fmt> ..."
    if (sscanf(line, "m=%63s %u%*[^ ] %63s %u", medium, &port, proto, &fmt) != 4 &&
        sscanf(line, "m=%63s %u %63s %u", medium, &port, proto, &fmt) != 4) {
        return False;
    }
    // An RTP payload type has 7 bits and a port has 16, so the casts below lose nothing.
    if (fmt > 127 || port > 65535)
        return False;
    fMediumName = medium;
    fProtocolName = proto;
    // The port named in the description; createGroupsocks replaces it with the local one it binds.
    fClientPortNum = static_cast<unsigned short>(port);
    fRTPPayloadFormat = static_cast<unsigned char>(fmt);
    fPayloadFormatKnown = true;
    return True;
}

void MediaSubsession::parseAttributeLine(char const* line)
{
    if (char const* v = attributeValueOf(line, "rtpmap")) {
        unsigned pt = 0;
        char name[64];
        unsigned freq = 0, channels = 1;
        int n = sscanf(v, "%u %63[^/]/%u/%u", &pt, name, &freq, &channels);
        // A medium may list several formats, but only the one taken from the "m=" line counts.
        // Example: with payload type 96, "96 MPEG4-GENERIC/48000/2" reads four fields and sets
        // 48000 Hz and 2 channels; a line for 97 is ignored.
        if (n >= 2 && pt == fRTPPayloadFormat) {
            fCodecName = toUpper(name);
            if (n >= 3)
                fRTPTimestampFrequency = freq;
            fNumChannels = n >= 4 && channels > 0 ? channels : 1;
        }
        return;
    }
    if (char const* v = attributeValueOf(line, "fmtp")) {
        char* after = nullptr;
        unsigned long pt = strtoul(v, &after, 10);
        if (after == v || pt != fRTPPayloadFormat)
            return;
        std::string params(after);
        std::size_t start = 0;
        // Example: "config=1190; sizeLength=13" stores config as 1190, then sizelength as 13. The
        // loop ends at the piece that has no semicolon after it.
        while (start <= params.size() && fAttributes.size() < kMaxAttributes) {
            std::size_t semi = params.find(';', start);
            std::string piece =
                trim(params.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
            if (!piece.empty()) {
                // Only the first equals sign separates, so the padding at the end of a base64
                // value stays in the value.
                std::size_t eq = piece.find('=');
                std::string key = toLower(trim(piece.substr(0, eq)));
                std::string value = eq == std::string::npos ? std::string() : trim(piece.substr(eq + 1));
                if (!key.empty())
                    fAttributes[key] = value;
            }
            if (semi == std::string::npos)
                break;
            start = semi + 1;
        }
        return;
    }
    if (char const* v = attributeValueOf(line, "control")) {
        fControlPath = trim(v);
        return;
    }
    if (char const* v = attributeValueOf(line, "range")) {
        parseRange(v, fPlayStartTime, fPlayEndTime, nullptr, nullptr);
        // The session's end grows to the latest end of its media: ranges ending at 30 and 45 give
        // 45.
        if (fPlayEndTime > fParent.fMaxPlayEndTime)
            fParent.fMaxPlayEndTime = fPlayEndTime;
        return;
    }
    if (strcasecmp(line, "a=sendonly") == 0)
        fSendOnly = True;
    else if (strcasecmp(line, "a=recvonly") == 0)
        fRecvOnly = True;
}

void MediaSubsession::applyStaticPayloadFormat()
{
    // A name from an rtpmap line wins over the table. A dynamic type without an rtpmap matches no
    // entry, stays without a name, and initiateObjects then refuses it.
    if (fCodecName.empty() && fPayloadFormatKnown) {
        for (auto const& f : kStaticFormats) {
            if (f.pt == fRTPPayloadFormat) {
                fCodecName = f.name;
                fRTPTimestampFrequency = f.frequency;
                fNumChannels = f.channels;
                break;
            }
        }
    }
    // From here on a search for the medium "audio" does not find a send-only one. Running this
    // twice changes nothing, as the new name no longer matches.
    if (fSendOnly && fMediumName == "audio")
        fMediumName = "audio_sendonly";
}

char const* MediaSubsession::attrVal_str(char const* attrName) const
{
    if (attrName == nullptr)
        return "";
    // Parsing stored the keys in lower case, so the name is folded too and lookups ignore case.
    auto found = fAttributes.find(toLower(attrName));
    return found == fAttributes.end() ? "" : found->second.c_str();
}

unsigned MediaSubsession::attrVal_int(char const* attrName) const
{
    char const* v = attrVal_str(attrName);
    char* end = nullptr;
    unsigned long n = strtoul(v, &end, 10);
    // A missing, empty or non-numeric value gives 0, the same as a written 0.
    return end == v ? 0 : static_cast<unsigned>(n);
}

Boolean MediaSubsession::attrVal_bool(char const* attrName) const
{
    return attrVal_int(attrName) != 0;
}

double MediaSubsession::playStartTime() const
{
    // A start of 0 counts as not given and falls back to the session's range.
    return fPlayStartTime > 0 ? fPlayStartTime : fParent.fMaxPlayStartTime;
}

double MediaSubsession::playEndTime() const
{
    return fPlayEndTime > 0 ? fPlayEndTime : fParent.fMaxPlayEndTime;
}

double MediaSubsession::getNormalPlayTime(struct timeval const& presentationTime)
{
    // Called once the stream's presentation times come from RTCP (wall-clock based): the first such
    // time is the start of the PLAY range, and later ones count from it at the stream's scale.
    double pts = presentationTime.tv_sec + presentationTime.tv_usec / 1000000.0;
    if (!fNptBaseKnown || rtpInfo.infoIsNew) {
        fNptBaseKnown = true;
        fNptBasePts = pts;
        rtpInfo.infoIsNew = false;
    }
    // Example: with a play start of 10, a base of 1000 and a scale of 2, a presentation time of
    // 1003 gives 10 + 3 * 2 = 16. New RTP-Info moves the base, so the count begins again at the
    // play start.
    double npt = playStartTime() + (pts - fNptBasePts) * fScale;
    return npt < 0 ? 0.0 : npt;
}

Boolean MediaSubsession::createGroupsocks()
{
    // RTP on an even port and RTCP on the next (RFC 3550 section 11); a few tries, since another
    // socket may take the odd neighbour first.
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto* rtp = new Groupsock(fParent.envir(), Port(0));
        if (rtp->socketNum() < 0) {
            delete rtp;
            return False;
        }
        uint16_t port = rtp->port().hostOrder();
        // An odd port cannot carry RTP here, and 65534 is passed over so that RTCP does not land
        // on 65535.
        if (port % 2 != 0 || port == 65534) {
            delete rtp;
            continue;
        }
        auto* rtcp = new Groupsock(fParent.envir(), Port(static_cast<uint16_t>(port + 1)));
        // The neighbouring port is probably taken, so both sockets are given up and a new pair is
        // tried. A failure of the RTP socket above ends the search instead, since any free port
        // would have done for it.
        if (rtcp->socketNum() < 0) {
            delete rtcp;
            delete rtp;
            continue;
        }
        // Room for bursts of packets between two reads. The result is not checked: a smaller
        // buffer is no reason to fail.
        increaseReceiveBufferTo(fParent.envir(), rtp->socketNum(), 2 * 1024 * 1024);
        // The members are set only once both sockets exist, so a failed search leaves them
        // untouched.
        fRTPGroupsock = rtp;
        fRTCPGroupsock = rtcp;
        fClientPortNum = port;
        return True;
    }
    fParent.envir().setResultMsg("no free RTP/RTCP port pair");
    return False;
}

Boolean MediaSubsession::initiate(int useSpecialRTPoffset)
{
    return initiateObjects(true, useSpecialRTPoffset);
}

Boolean MediaSubsession::initiateObjects(bool useUdp, int useSpecialRTPoffset)
{
    // A repeated call succeeds without building anything again.
    if (isInitiated())
        return True;
    if (fCodecName.empty()) {
        fParent.envir().setResultMsg("Codec is unspecified");
        return False;
    }
    // A transport that carries the packets on its own connection passes useUdp as false, and then
    // no sockets are made here.
    if (useUdp && !createGroupsocks())
        return False;
    if (fParent.fSourceFactory) {
        // The factory's answer is not enough: the subsession must also count as initiated.
        // Otherwise deInitiate removes whatever was built so far, sockets included, and the
        // built-in factory is not tried.
        if (fParent.fSourceFactory(*this, fRTPGroupsock, fRTCPGroupsock, useSpecialRTPoffset) && isInitiated())
            return True;
        deInitiate();
        return False;
    }
#ifdef HAVE_RTP_SOURCE_FACTORY
    if (createSourceObjects(*this, fRTPGroupsock, fRTCPGroupsock, useSpecialRTPoffset) && isInitiated())
        return True;
#else
    fParent.envir().setResultMsg("no payload reader for ", fCodecName.c_str());
#endif
    deInitiate();
    return False;
}

// Each pointer is cleared once its object is gone, so a second call, such as the one from the
// destructor, does nothing.
void MediaSubsession::deInitiate()
{
    // The sender and the RTCP instance use the sockets and the source: they go first.
    if (fSink)
        Medium::close(fSink);
    fSink = nullptr;
    if (fRTCPInstance)
        Medium::close(fRTCPInstance);
    fRTCPInstance = nullptr;
    // The read source may be the RTP source itself or another object placed on top of it. The
    // comparison keeps one object from being closed twice, and a separate one goes before the
    // source beneath it.
    if (fReadSource && fReadSource != static_cast<Medium*>(fRTPSourceMedium))
        Medium::close(fReadSource);
    fReadSource = nullptr;
    if (fRTPSourceMedium)
        Medium::close(fRTPSourceMedium);
    fRTPSourceMedium = nullptr;
    fRTPSource = nullptr;
    // The sockets go last, after the objects that use them have been closed; deleting null is
    // allowed when there were none.
    delete fRTPGroupsock;
    fRTPGroupsock = nullptr;
    delete fRTCPGroupsock;
    fRTCPGroupsock = nullptr;
}
