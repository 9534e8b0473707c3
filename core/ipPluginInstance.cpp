#include "core/ipPluginInstance.h"

#include <sys/time.h>

#include "pasync.h"

int ipPluginInstance::Select(int count, fd_set* readSet, fd_set* writeSet, fd_set* errorSet)
{
    pt::psleep(10);
    timeval timeout{1, 0};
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
