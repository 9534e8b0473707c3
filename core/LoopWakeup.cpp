#include "core/LoopWakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

LoopWakeup::LoopWakeup()
    : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

LoopWakeup::~LoopWakeup()
{
    if (m_fd >= 0)
        close(m_fd);
}

void LoopWakeup::Signal()
{
    if (m_fd < 0)
        return;
    const uint64_t one = 1;
    // A full counter (EAGAIN) is already readable: the loop wakes either way.
    const ssize_t written = write(m_fd, &one, sizeof one);
    (void)written;
}

void LoopWakeup::Drain()
{
    if (m_fd < 0)
        return;
    uint64_t count = 0;
    const ssize_t got = read(m_fd, &count, sizeof count);
    (void)got;
}
