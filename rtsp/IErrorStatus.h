#pragma once

#include <cstdint>
#include <string>

namespace ipcam {

// What an RTSP session tells its owner besides its status record: transport errors and the kind
// of transport it chose.
class IErrorStatus {
public:
    // A transport or back-channel error (negative errno, or an RTSP status).
    virtual void OnTransportError(int32_t code, const std::string& text) = 0;
    // The transport kind chosen for a new client: the stream scheme number, 0 when none fits.
    virtual void OnTransportStatus(uint32_t device, int32_t value) = 0;

protected:
    ~IErrorStatus() = default;
};

} // namespace ipcam
