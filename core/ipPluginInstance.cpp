/*
 * Supplies the capped select time-out, the default select pass and mutex-guarded access to the NTP
 * server name.
 */
#include "core/ipPluginInstance.h"

#include <sys/time.h>

#include "pasync.h"

timeval SelectTimeout(uint32_t timeoutMs)
{
    const uint32_t ms = timeoutMs < 1000 ? timeoutMs : 1000;
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(ms / 1000);
    // The remainder keeps tv_usec below a million: 250 ms gives 0 s and 250000 us, 2500 ms is
    // capped to exactly 1 s.
    timeout.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return timeout;
}

int ipPluginInstance::Select(int count, fd_set* readSet, fd_set* writeSet, fd_set* errorSet, uint32_t timeoutMs)
{
    // Adds to the time-out, so even a time-out of 0 takes about 10 ms.
    pt::psleep(10);
    timeval timeout = SelectTimeout(timeoutMs);
    return select(count, readSet, writeSet, errorSet, &timeout);
}

std::string ipPluginInstance::GetNtpServer() const
{
    std::lock_guard<std::mutex> guard(ntpLock);
    return ntpServer;
}

void ipPluginInstance::SetNtpServer(const std::string& server)
{
    std::lock_guard<std::mutex> guard(ntpLock);
    ntpServer = server;
}
