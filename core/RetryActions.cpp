/*
 * Paces repeated connection attempts and judges whether a socket has gone silent. The monitor asks
 * its retry object in CanRetry, marks the attempt in OnOpen, notes traffic in OnData and settles
 * the outcome in OnClose. A close after data ends the series of attempts; one without data keeps
 * its times, so the pacing carries on. A time of zero means not set.
 */
#include "core/RetryActions.h"

#include "core/Utilities.h"

#include <cstdio>
#include <iostream>

namespace yxServerShared {

// Judges only the series as a whole, by the age of its first attempt; PeriodicRetry adds the pause
// between attempts.
RetryState RetryAction::Check()
{
    if (firstAttempt != 0 && ElapsedMs(firstAttempt, maximum))
        return RetryExpired;
    return RetryNotExpired;
}

void RetryAction::MarkAttempt()
{
    const uint32_t now = NowMs();
    if (firstAttempt == 0)
        firstAttempt = now;
    lastAttempt = now;
}

void RetryAction::Restart()
{
    // With the last attempt cleared, PeriodicRetry need not wait out its pause, yet the overall
    // limit already runs from now.
    lastAttempt = 0;
    firstAttempt = NowMs();
}

void RetryAction::Reset()
{
    firstAttempt = 0;
    lastAttempt = 0;
}

PeriodicRetry::PeriodicRetry(uint32_t interval, uint32_t maximumMs)
{
    delay = interval;
    maximum = maximumMs;
}

RetryState PeriodicRetry::Check()
{
    if (RetryAction::Check() == RetryExpired)
        return RetryExpired;
    if (lastAttempt == 0 || ElapsedMs(lastAttempt, delay))
        return RetryReady;
    return RetryNotYet;
}

// Leaves out the base check, so it never reports expiry. A delay of 120000 ms is cut to 15 s for
// the first 5 minutes of the series, to 60 s until its first hour is over, and then applies in
// full.
RetryState BackOffRetry::Check()
{
    if (lastAttempt == 0)
        return RetryReady;
    uint32_t d = delay;
    if (d > 15000 && !ElapsedMs(firstAttempt, 300000))
        d = 15000;
    else if (d > 60000 && !ElapsedMs(firstAttempt, 3600000))
        d = 60000;
    currentDelay = d;
    return ElapsedMs(lastAttempt, d) ? RetryReady : RetryNotYet;
}

} // namespace yxServerShared

yxServerShared::PeriodicRetry* CreatePeriodicRetry(uint32_t interval, uint32_t maximum)
{
    return new yxServerShared::PeriodicRetry(interval, maximum);
}

yxServerShared::BackOffRetry* CreateBackOffRetry()
{
    return new yxServerShared::BackOffRetry();
}

SocketActivityMonitor::SocketActivityMonitor(yxServerShared::RetryAction* retry, const char* name, bool verbose)
    : m_retry(retry),
      m_verbose(verbose),
      m_name(name)
{
}

std::string SocketActivityMonitor::Prefix() const
{
    return std::string("Socket[") + (m_name ? m_name : "") + "]";
}

std::string SocketActivityMonitor::OnOpen()
{
    m_openTime = NowMs();
    m_retry->MarkAttempt();
    // Cleared so that IsActive counts silence from this opening, not from the data of an earlier
    // connection.
    m_lastData = 0;
    m_closed = false;
    const yxServerShared::RetryTimes times = m_retry->GetTimes();
    return Prefix() + " Attempting open at " + std::to_string((times.lastAttempt - times.firstAttempt) / 1000);
}

void SocketActivityMonitor::OnData()
{
    m_lastData = NowMs();
    m_dataSeen = true;
}

void SocketActivityMonitor::OnClose()
{
    if (m_dataSeen)
        Reset();
    else if (!m_closed && m_verbose)
        std::cout << Prefix() << " CLOSING with NO DATA TRANSFER\n";
    m_closed = true;
}

void SocketActivityMonitor::Reset()
{
    m_openTime = 0;
    m_lastData = 0;
    m_dataSeen = false;
    m_closed = true;
    m_retry->Reset();
}

bool SocketActivityMonitor::CanRetry(uint32_t seconds)
{
    // Set before the check, which measures the pause by it. An expired series also counts as not
    // ready.
    m_retry->SetDelay(seconds * 1000);
    const bool ready = m_retry->Check() == RetryReady;
    if (m_verbose) {
        const yxServerShared::RetryTimes times = m_retry->GetTimes();
        if (times.lastAttempt == 0 && times.firstAttempt == 0) {
            std::cout << Prefix() << " retry = READY - FIRST ATTEMPT\n";
        } else {
            const uint32_t now = NowMs();
            std::cout << Prefix() << " retry = " << (ready ? "READY" : "NOT YET") << ", time is "
                      << (now - times.lastAttempt) / 1000 << " of " << times.currentDelay / 1000 << ", Started "
                      << (now - times.firstAttempt) / 1000 << " ago, Max = " << seconds << "\n";
        }
    }
    return ready;
}

bool SocketActivityMonitor::IsActive(uint32_t seconds)
{
    // Opened at 5000 ms without data and with a limit of 30 s, the socket counts as inactive from
    // about 35000 ms.
    const uint32_t since = m_lastData != 0 ? m_lastData : m_openTime;
    if (!ElapsedMs(since, seconds * 1000))
        return true;
    if (m_verbose) {
        std::cout << Prefix() << " has detected INACTIVITY after " << seconds << " S ";
        if (!m_dataSeen)
            std::cout << "(no data transferred)";
        std::cout << "\n" << std::flush;
    }
    return false;
}
