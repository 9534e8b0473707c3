/*
 * Holds one atomic pointer to the shared executor without ever deleting it; lookup throws
 * std::bad_cast while none is set, and replacing it returns the previous one.
 */
#include "core/IHttpRequestExecutor.h"

#include <atomic>
#include <typeinfo>

namespace ipcam {

namespace {
std::atomic<IHttpRequestExecutor*> g_requestExecutor{nullptr};
}

IHttpRequestExecutor& GetRequestExecutor()
{
    IHttpRequestExecutor* executor = g_requestExecutor.load();
    if (executor == nullptr)
        throw std::bad_cast();
    return *executor;
}

IHttpRequestExecutor* SetRequestExecutor(IHttpRequestExecutor* executor)
{
    return g_requestExecutor.exchange(executor);
}

} // namespace ipcam
