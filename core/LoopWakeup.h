#pragma once
// The processing loop's wake-up descriptor: readable once something was handed to the loop from
// another thread (a host message, the close request), so that its select returns at once instead
// of waiting out its time-out.

class LoopWakeup {
public:
    LoopWakeup();
    ~LoopWakeup();

    LoopWakeup(const LoopWakeup&) = delete;
    LoopWakeup& operator=(const LoopWakeup&) = delete;

    // The descriptor for the read set; -1 when none could be made (the loop then polls as before).
    int Descriptor() const { return m_fd; }
    // Safe from any thread; never blocks.
    void Signal();
    // On the loop's thread, after the select reported the descriptor readable.
    void Drain();

private:
    int m_fd = -1;
};
