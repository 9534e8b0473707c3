/*
 * Wraps one UDP socket together with the address it sends to. The constructor opens and binds the
 * socket and reads back the port the system gave it; a failure leaves fSocketNum negative, which
 * output and handleRead test before they use it. The stored destination serves both as the target
 * of output and as the peer that the source filter compares with.
 */
#include "Groupsock.hh"

#include <cstring>

#include "GroupsockHelper.hh"

Groupsock::Groupsock(UsageEnvironment& env, Port localPort)
    : fEnv(env)
{
    fSocketNum = setupDatagramSocket(env, localPort);
    if (fSocketNum >= 0)
        getSourcePort(env, fSocketNum, fLocalPort);
}

// The same port number is bound locally and used as the destination port. A zero address leaves
// the socket without a destination.
Groupsock::Groupsock(UsageEnvironment& env, struct in_addr const& groupAddr, Port port, uint8_t ttl)
    : Groupsock(env, port)
{
    if (groupAddr.s_addr != 0)
        changeDestinationParameters(groupAddr, port, ttl);
}

Groupsock::~Groupsock()
{
    if (fSocketNum >= 0) {
        // Must come before the close: the system may give the same descriptor number to the next
        // socket, which the scheduler would then serve with the old handler.
        fEnv.taskScheduler().disableBackgroundHandling(fSocketNum);
        closeSocket(fSocketNum);
    }
}

void Groupsock::changeDestinationParameters(sockaddr_storage const& dest, socklen_t destLength)
{
    // An address that does not fit is ignored and the earlier destination stays in force.
    if (destLength > sizeof fDest)
        return;
    memcpy(&fDest, &dest, destLength);
    fDestLength = destLength;
}

void Groupsock::changeDestinationParameters(struct in_addr const& destAddr, Port destPort, int ttl)
{
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr = destAddr;
    dest.sin_port = destPort.num();
    memcpy(&fDest, &dest, sizeof dest);
    fDestLength = sizeof dest;
}

Boolean Groupsock::output(UsageEnvironment& env, unsigned char const* buffer, unsigned bufferSize)
{
    if (fSocketNum < 0 || fDestLength == 0) {
        env.setResultMsg("Groupsock::output(): no destination");
        return False;
    }
    return writeSocket(env, fSocketNum, reinterpret_cast<sockaddr const*>(&fDest), fDestLength, buffer, bufferSize);
}

Boolean Groupsock::handleRead(unsigned char* buffer, unsigned bufferMaxSize, unsigned& bytesRead,
                              sockaddr_storage& fromAddress)
{
    bytesRead = 0;
    if (fSocketNum < 0)
        return False;
    socklen_t fromLength = 0;
    int n = readSocket(fEnv, fSocketNum, buffer, bufferMaxSize, fromAddress, fromLength);
    // Covers the closed-peer result of readSocket (-2) as well as errors (-1).
    if (n < 0)
        return False;
    if (n > 0 && fSourceFilter && fDestLength != 0 && fromAddress.ss_family == fDest.ss_family) {
        // Only the peer we set up with may feed us; anything else is read and dropped.
        if (fromAddress.ss_family == AF_INET) {
            auto const& a = reinterpret_cast<sockaddr_in const&>(fromAddress);
            auto const& b = reinterpret_cast<sockaddr_in const&>(fDest);
            // The host address is compared but not the port, so the peer may send from another
            // port than the one it receives on.
            if (a.sin_addr.s_addr != b.sin_addr.s_addr)
                return True;
        }
    }
    bytesRead = static_cast<unsigned>(n);
    return True;
}
