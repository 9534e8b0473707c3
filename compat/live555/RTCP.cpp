/*
 * Handles RTCP for one receiver: it takes in compound packets, passes sender reports to the source
 * and BYEs to a handler, and sends receiver reports on a randomised timer. Packets read from the
 * socket and injected ones meet in handleCompound. The timer handler sends a report and schedules
 * the next one, until the destructor cancels the task. User handlers may close the instance while
 * it is working, so the entry points hold a BusyGuard and closePending() is checked before work
 * goes on.
 */
#include "RTCP.hh"

#include "RTPSink.hh"
#include "RTPSource.hh"

#include <time.h>
#include <unistd.h>

namespace {

std::string defaultCNAME()
{
    // The zeroed buffer and the size less one keep the name terminated even if it is cut.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        return "localhost";
    return host;
}

} // namespace

RTCPInstance* RTCPInstance::createNew(UsageEnvironment& env, Groupsock* RTCPgs, unsigned totSessionBW,
                                      unsigned char const* cname, RTPSink* sink, RTPSource* source, Boolean)
{
    return new RTCPInstance(env, RTCPgs, totSessionBW, cname, sink, source);
}

Boolean RTCPInstance::lookupByName(UsageEnvironment& env, char const* instanceName, RTCPInstance*& resultInstance)
{
    resultInstance = nullptr;
    Medium* medium;
    if (!Medium::lookupByName(env, instanceName, medium))
        return False;
    // The cast below is valid only after this check; on failure the result stays null.
    if (!medium->isRTCPInstance()) {
        env.setResultMsg(instanceName, " is not a RTCP instance");
        return False;
    }
    resultInstance = static_cast<RTCPInstance*>(medium);
    return True;
}

RTCPInstance::RTCPInstance(UsageEnvironment& env, Groupsock* RTCPgs, unsigned, unsigned char const* cname,
                           RTPSink* sink, RTPSource* source)
    : Medium(env),
      fInterface(RTCPgs),
      fSource(source)
{
    fCNAME = cname != nullptr && cname[0] != 0 ? std::string(reinterpret_cast<char const*>(cname)) : defaultCNAME();
    // An SDES item stores its length in one byte, so 255 is the longest CNAME that fits.
    if (fCNAME.size() > 255)
        fCNAME.resize(255);
    // Reports go out under the SSRC of the source, or else of the sink. With neither, one is made
    // from the object's address, where the low bit set keeps it from being 0.
    if (source != nullptr)
        fOurSSRC = source->SSRC();
    else if (sink != nullptr)
        fOurSSRC = sink->SSRC();
    else
        fOurSSRC = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)) | 1u;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    fRandomState = static_cast<uint32_t>(ts.tv_nsec) ^ fOurSSRC;
    if (RTCPgs != nullptr && RTCPgs->socketNum() >= 0) {
        envir().taskScheduler().turnOnBackgroundReadHandling(RTCPgs->socketNum(), incomingReportHandler, this);
        fReading = true;
    }
    scheduleNextReport(true);
}

RTCPInstance::~RTCPInstance()
{
    envir().taskScheduler().unscheduleDelayedTask(fReportTask);
    // A close deferred until a call out returned may come after the subsession deleted the socket
    // (which stopped its handling then): the socket is touched only when it is known to live.
    bool socketAlive = !closePending();
    if (fReading && socketAlive)
        envir().taskScheduler().turnOffBackgroundReadHandling(fInterface.gs()->socketNum());
    // When the socket may be gone, the BYE is sent only if the output is interleaved.
    if (socketAlive || fInterface.isInterleaved())
        sendBye();
}

Boolean RTCPInstance::isRTCPInstance() const
{
    return True;
}

void RTCPInstance::setByeHandler(TaskFunc* handlerTask, void* clientData, Boolean)
{
    fByeHandler = handlerTask;
    fByeClientData = clientData;
}

void RTCPInstance::setInterleavedOutput(transport::InterleavedSender sender, uint8_t channel)
{
    fInterface.setInterleavedOutput(std::move(sender), channel);
    // Clearing fReading also keeps the destructor from stopping the socket's handling a second
    // time.
    if (fReading) {
        envir().taskScheduler().turnOffBackgroundReadHandling(fInterface.gs()->socketNum());
        fReading = false;
    }
}

void RTCPInstance::incomingReportHandler(void* clientData, int)
{
    auto* self = static_cast<RTCPInstance*>(clientData);
    BusyGuard guard(*self);
    self->readSocket();
}

void RTCPInstance::readSocket()
{
    Groupsock* gs = fInterface.gs();
    // At most 64 datagrams are read per pass, so a flood cannot hold the event loop;
    // closePending() is tested again because a handler may have closed the instance during the
    // last one.
    for (unsigned i = 0; i < 64 && !closePending(); ++i) {
        unsigned n = 0;
        sockaddr_storage from{};
        if (!gs->handleRead(fInBuffer, sizeof fInBuffer, n, from) || n == 0)
            break;
        handleCompound(fInBuffer, n);
    }
}

void RTCPInstance::injectReport(uint8_t const* data, unsigned size, transport::AddrInfo const&)
{
    BusyGuard guard(*this);
    handleCompound(data, size);
}

void RTCPInstance::handleCompound(uint8_t const* data, unsigned size)
{
    RTCPCompoundInfo info;
    if (!parseRTCPCompound(data, size, info)) {
        ++fMalformed;
        return;
    }
    ++fReportsReceived;
    // A compound counts once, however many of its blocks name our SSRC.
    for (unsigned i = 0; i < info.reportedCount; ++i) {
        if (info.reportedSSRC[i] == fOurSSRC) {
            ++fReportsAboutUs;
            break;
        }
    }
    // The source takes the report before the handler is called. After the call, a pending close
    // ends the work on this packet, so a BYE in it is not signalled.
    if (info.haveSenderReport && fSource != nullptr) {
        struct timeval arrival;
        gettimeofday(&arrival, nullptr);
        fSource->noteSenderReport(info.senderReport, arrival);
        if (fSRHandler != nullptr) {
            fSRHandler(fSRClientData);
            if (closePending())
                return;
        }
    }
    // The handler runs at most once, as fByeSeen is set before the call. With a last received SSRC
    // of 7, a BYE from 9 is ignored; while that SSRC is 0, a BYE from any sender counts. One that
    // arrives before a handler is set is not remembered.
    if (info.byeCount != 0 && !fByeSeen && fByeHandler != nullptr) {
        uint32_t sender = fSource != nullptr ? fSource->lastReceivedSSRC() : 0;
        for (unsigned i = 0; i < info.byeCount; ++i) {
            if (sender == 0 || info.byeSSRC[i] == sender) {
                fByeSeen = true;
                fByeHandler(fByeClientData);
                return;
            }
        }
    }
}

unsigned RTCPInstance::buildReport(uint8_t* out, unsigned capacity)
{
    RTCPReportBlock block;
    unsigned blocks = 0;
    // Until the source has reception data, the report is built with zero blocks.
    if (fSource != nullptr && fSource->enableRTCPReports() && fSource->receptionStats().haveData()) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        fSource->receptionStats().makeReportBlock(block, static_cast<int64_t>(now.tv_sec) * 1000000LL + now.tv_usec);
        blocks = 1;
    }
    return buildRTCPReceiverReport(out, capacity, fOurSSRC, &block, blocks, fCNAME.c_str());
}

void RTCPInstance::sendReport()
{
    uint8_t packet[kMaxPacketSize];
    unsigned n = buildReport(packet, sizeof packet);
    if (n != 0 && fInterface.sendPacket(envir(), packet, n))
        ++fReportsSent;
}

void RTCPInstance::sendBye()
{
    uint8_t packet[kMaxPacketSize];
    unsigned n = buildRTCPBye(packet, sizeof packet, fOurSSRC, fCNAME.c_str());
    if (n != 0)
        fInterface.sendPacket(envir(), packet, n);
}

void RTCPInstance::scheduleNextReport(bool first)
{
    // xorshift: enough to spread the reports of many receivers over time.
    fRandomState ^= fRandomState << 13;
    fRandomState ^= fRandomState >> 17;
    fRandomState ^= fRandomState << 5;
    // The factor runs from 0.5 to 1.499: a remainder of 250 gives 0.75 of kReportIntervalUs.
    double factor = 0.5 + (fRandomState % 1000) / 1000.0;
    int64_t interval = static_cast<int64_t>(kReportIntervalUs * factor);
    // The first report comes sooner: the same 0.75 becomes 0.375 of the interval.
    if (first)
        interval /= 2;
    fReportTask = envir().taskScheduler().scheduleDelayedTask(interval, reportTimerHandler, this);
}

void RTCPInstance::reportTimerHandler(void* clientData)
{
    auto* self = static_cast<RTCPInstance*>(clientData);
    BusyGuard guard(*self);
    // The task has fired, so its token is dropped before a new one is stored. If the instance is
    // closed during the send, the guard deletes it after the rescheduling, and the destructor
    // cancels that new task.
    self->fReportTask = nullptr;
    self->sendReport();
    self->scheduleNextReport(false);
}
