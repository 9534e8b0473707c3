#pragma once
// A test channel that does nothing of its own: options are dropped, nothing is redirected or made,
// transfers pause with libcurl's pause code. Fakes override only what their test watches.

#include "network/HttpChannel.h"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class QuietHttpChannel : public ipcam::IHttpChannel {
public:
    void SetBoolOption(uint32_t, bool) override { }
    void SetStringOption(uint32_t, const std::string&) override { }
    void Cancel() override { }
    uint32_t GetPauseCode() override { return CURL_READFUNC_PAUSE; }
    int32_t Resume() override { return 0; }
    const std::string& GetLocalAddress() override { return local; }
    bool IsRedirected() override { return false; }
    bool IsConnectFailure(uint16_t) override { return false; }
    std::shared_ptr<ipcam::IPutData> CreatePutData() override { return nullptr; }
    std::shared_ptr<ipcam::IPostData> CreatePostData() override { return nullptr; }
    std::shared_ptr<ipcam::IHttpHeaders> CreateHttpHeaders(const std::vector<std::string>&) override { return nullptr; }
    bool OnComplete(CURLcode) override { return false; }
    uint32_t GetRedirectScheme() override { return 0; }

    std::string local;
};

} // namespace testsupport
