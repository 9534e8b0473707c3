#pragma once
// The host's talk-back audio towards a device: a two-way audio session opened with a PUT, the audio
// carried in one long upload once the device has given the session an id, and the session closed
// again when the host has sent nothing for a while. The host sees it as audio output 8.

#include "network/Credentials.h"
#include "network/Endpoint.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CDevice;
class TiXmlElement;

namespace ipcam {
class CAudioToDeviceChannel;
class IDelayedExecution;
} // namespace ipcam

namespace hik {

class IHikProtocol;

// Header lines of the talk-back upload, in the order they are sent.
extern const std::vector<std::string> TalkbackHeaders;

// The media address of an input's talk-back channel, the ID of output 8's AudioChannel in the
// description: channel 24 for the main stream of input 0.
uint32_t TalkbackAddress(uint32_t pluginId, uint32_t device, uint32_t input, uint32_t streamType);

class AudioOut {
public:
    enum State : int32_t { StateIdle = 0, StateOpening = 1, StateOpen = 2 };

    static constexpr uint32_t kKeepAliveMs = 10000;
    static constexpr uint32_t kPostVariant = 2;
    // An open without an answer (refused, failed, lost) is sent again by the next host audio after
    // this long.
    static constexpr uint32_t kReopenMs = 5000;
    // Host audio kept while the session opens (4 s of 8 kHz G.711), handed on once it is open.
    static constexpr uint32_t kMaxPendingBytes = 32000;

    // What the output needs of its device: the protocol with the two-way audio paths, and the PUT
    // that opens and closes the session. Made from the device by default; tests may give their own.
    struct Peer {
        std::function<IHikProtocol*()> protocol;
        std::function<void(const char* path, std::string& body)> put;
        std::function<std::string()> logName;
    };

    // The upload runs on the process-wide delayed executor unless one is given.
    explicit AudioOut(CDevice* device, ipcam::IDelayedExecution* executor = nullptr);
    AudioOut(Peer peer, ipcam::IDelayedExecution* executor);
    ~AudioOut();

    AudioOut(const AudioOut&) = delete;
    AudioOut& operator=(const AudioOut&) = delete;

    bool IsOpening() const { return m_state == StateOpening; }
    bool IsOpen() const { return m_state == StateOpen; }
    int32_t GetState() const { return m_state; }
    // The device gave the session an id.
    void SetOpen() { m_state = StateOpen; }
    // The open request went out some other way (the device's own requests, tests).
    void SetOpening() { m_state = StateOpening; }

    const std::string& GetName() const { return m_name; }
    bool IsPresent() const { return m_present; }
    // The device has a two-way audio channel.
    void SetPresent(bool present) { m_present = present; }
    bool IsEnabled() const { return m_enabled; }
    const TiXmlElement* GetSchedule() const { return m_schedule.get(); }
    ipcam::CAudioToDeviceChannel* GetUpload() const { return m_upload.get(); }

    // The host's elements numbered 8 ("AudioChannel" and "Input"); true when something changed.
    bool ReadConfig(const TiXmlElement* element);
    // The description's "AudioChannel" (number id & 15, "ID" id) and output "Input" 8; both only while
    // present, and both return whether it is.
    bool WriteChannel(TiXmlElement* parent, uint32_t id) const;
    bool WriteOutput(TiXmlElement* parent) const;

    // Host audio (consumed before the call returns): opens the session when idle, is kept while it
    // opens (bounded; the open is sent again when it got no answer for a while), goes into the upload
    // once it is open. A device without two-way audio paths gets nothing.
    void Send(const void* data, uint32_t length, const ipcam::SCredentials& credentials, int32_t authMode,
              const ipcam::SEndpoint& endpoint);
    // Ends the upload and the session. fromIdleTimer: called by the upload's own keep-alive task.
    void Close(bool fromIdleTimer);

private:
    bool HasPaths(IHikProtocol* protocol) const;
    ipcam::IDelayedExecution& Executor() const;
    void SendOpen(IHikProtocol* protocol);
    void Keep(const void* data, uint32_t length);
    void LogDropOnce(const char* reason);

    std::string m_name = "Audio Output";
    Peer m_peer;
    bool m_present = false;
    bool m_enabled = false;
    int32_t m_state = StateIdle;
    std::unique_ptr<TiXmlElement> m_schedule;
    std::unique_ptr<ipcam::CAudioToDeviceChannel> m_upload;
    ipcam::IDelayedExecution* m_executor;
    bool m_dropLogged = false;
    int64_t m_openSentAt = 0; // executor time of the last open request
    std::string m_pending;    // host audio that arrived while the session opened
    bool m_pendingFullLogged = false;
};

} // namespace hik
