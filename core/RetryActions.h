#pragma once
// When a connection may be attempted again, and whether a socket has gone quiet. All times are
// values of the 32-bit millisecond clock (NowMs), compared through unsigned differences.

#include <cstdint>
#include <string>

enum RetryState : int32_t {
    RetryNotExpired = 0, // only the base check answers this
    RetryReady = 1,
    RetryNotYet = 2,
    RetryExpired = 3,
};

namespace yxServerShared {

struct RetryTimes {
    uint32_t firstAttempt;
    uint32_t lastAttempt;
    uint32_t currentDelay;
};

class RetryAction {
public:
    virtual RetryState Check();
    virtual ~RetryAction() = default;

    void MarkAttempt();
    void Restart();
    void Reset();
    void SetDelay(uint32_t milliseconds) { delay = milliseconds; }
    RetryTimes GetTimes() const { return {firstAttempt, lastAttempt, currentDelay}; }
    // Places the attempts on the clock directly (for callers restoring a state, and tests).
    void SetTimes(uint32_t first, uint32_t last)
    {
        firstAttempt = first;
        lastAttempt = last;
    }

protected:
    uint32_t firstAttempt = 0; // 0 = none since the last reset
    uint32_t lastAttempt = 0;  // 0 = none
    uint32_t delay = 0;
    uint32_t maximum = 0;
    uint32_t currentDelay = 0;
};

// An attempt every interval until maximum ms have passed since the first one.
class PeriodicRetry : public RetryAction {
public:
    PeriodicRetry(uint32_t interval, uint32_t maximumMs);
    RetryState Check() override;
};

// Attempts at the requested delay, capped to 15 s for the first 5 minutes and to 60 s for the
// first hour; never expires.
class BackOffRetry : public RetryAction {
public:
    RetryState Check() override;
};

} // namespace yxServerShared

yxServerShared::PeriodicRetry* CreatePeriodicRetry(uint32_t interval, uint32_t maximum);
yxServerShared::BackOffRetry* CreateBackOffRetry();

// Watches a socket for inactivity and decides, through its retry action, when to reopen it.
// Diagnostic lines go to the standard output when verbose.
class SocketActivityMonitor {
public:
    // The monitor does not own the retry action.
    SocketActivityMonitor(yxServerShared::RetryAction* retry, const char* name, bool verbose);

    std::string OnOpen();
    void OnData();
    void OnClose();
    void Reset();
    bool CanRetry(uint32_t seconds);
    bool IsActive(uint32_t seconds);

private:
    std::string Prefix() const;

    uint32_t m_openTime = 0;
    uint32_t m_lastData = 0;
    yxServerShared::RetryAction* m_retry;
    bool m_dataSeen = false;
    bool m_closed = false;
    bool m_verbose;
    const char* m_name;
};
