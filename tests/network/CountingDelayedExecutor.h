#pragma once
// A private delayed executor for the request executor's tests (nothing leaks into the process-wide
// one) that counts what the executor posts.

#include "network/DelayedExecutor.h"

namespace testnetwork {

class CountingDelayedExecutor : public ipcam::CDelayedExecutor {
public:
    void Post(ipcam::PostedFunction f) override
    {
        ++posts;
        CDelayedExecutor::Post(std::move(f));
    }
    int posts = 0;
};

} // namespace testnetwork
