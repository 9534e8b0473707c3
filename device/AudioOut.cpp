/*
 * Carries host audio to a device through a session that is idle, opening or open. The first Send
 * while idle requests the session and keeps the audio; further calls add to that buffer until
 * SetOpen is called from outside. The next Send then creates the upload, hands on the kept audio
 * and streams from there. When the upload's keep-alive task finds it idle, it calls Close, which
 * returns the session to idle. The device is reached only through the callbacks in Peer, and the
 * same object also reads and writes the output's configuration XML.
 */
#include "device/AudioOut.h"

#include "core/Utilities.h"
#include "core/ipPlugin.h"
#include "device/CDevice.h"
#include "network/AudioToDeviceChannel.h"
#include "network/DelayedExecutor.h"
#include "device/protocol/HikProtocol.h"

#include <tinyxml.h>

namespace hik {

const std::vector<std::string> TalkbackHeaders = {
    "Accept: text/html",        "Expect:",
    "User-Agent: Audio client", "Connection: Keep-Alive",
    "Transfer-Encoding:",       "Content-Type: application/octet-stream",
};

// With pluginId 0x120000, device 1, input 0 and stream type 0 the result is 0x120118. The low four
// bits are then 8, which WriteChannel puts out as the channel's Number.
uint32_t TalkbackAddress(uint32_t pluginId, uint32_t device, uint32_t input, uint32_t streamType)
{
    return (streamType << 28) | (pluginId & 0xFF0000u) | ((device << 8) & 0xFFFFu) | (input & 0xFFu) | 0x18u;
}

namespace {

// Hours 0 to 167 are 168 hours, a full week in one entry. It stays in use until ReadConfig meets
// an "Input" with a Schedule of its own.
std::unique_ptr<TiXmlElement> DefaultSchedule()
{
    std::unique_ptr<TiXmlElement> schedule(new TiXmlElement("Schedule"));
    TiXmlElement* entry = new TiXmlElement("Entry");
    entry->SetAttribute("FirstHour", 0);
    entry->SetAttribute("LastHour", 167);
    entry->SetAttribute("Record", 2);
    schedule->LinkEndChild(entry);
    return schedule;
}

// The callbacks keep the bare pointer, so the device must outlive the output. A null device gives
// a peer with no protocol, and Send then drops its audio.
AudioOut::Peer DevicePeer(CDevice* device)
{
    AudioOut::Peer peer;
    peer.protocol = [device]() { return device != nullptr ? device->GetProtocol() : nullptr; };
    peer.put = [device](const char* path, std::string& body) {
        if (device != nullptr)
            device->SendPut(path, body);
    };
    peer.logName = [device]() { return device != nullptr ? device->GetLogName() : std::string("()"); };
    return peer;
}

} // namespace

AudioOut::AudioOut(CDevice* device, ipcam::IDelayedExecution* executor)
    : AudioOut(DevicePeer(device), executor)
{
}

// Each function of the peer may be empty; every use in this class tests it first.
AudioOut::AudioOut(Peer peer, ipcam::IDelayedExecution* executor)
    : m_peer(std::move(peer)),
      m_schedule(DefaultSchedule()),
      m_executor(executor)
{
}

AudioOut::~AudioOut()
{
    // The upload's destructor cancels its keep-alive task, which holds a call back into this object.
    m_upload.reset();
}

bool AudioOut::ReadConfig(const TiXmlElement* element)
{
    if (element == nullptr || element->Value() == nullptr)
        return false;
    const std::string kind = element->Value();
    bool changed = false;
    if (kind == "AudioChannel") {
        int value = 0;
        if (element->QueryIntAttribute("Enabled", &value) == TIXML_SUCCESS) {
            const bool enabled = value != 0;
            if (enabled != m_enabled) {
                m_enabled = enabled;
                const std::string name = m_peer.logName ? m_peer.logName() : std::string("()");
                ipPlugin::Log(LogDetail, "%s - Audio-Out enabled state changed to %d.", name.c_str(),
                              m_enabled ? 1 : 0);
                changed = true;
            }
        }
        // The element alone marks the output as present, even without an Enabled attribute, and
        // this does not count as a change.
        m_present = true;
    } else if (kind == "Input") {
        if (const char* name = element->Attribute("Name")) {
            if (m_name != name) {
                m_name = name;
                changed = true;
            }
        }
        if (const TiXmlElement* schedule = element->FirstChildElement("Schedule")) {
            // The element belongs to the caller's document, so a copy is kept. Its content is not
            // compared: a schedule counts as a change even when it equals the old one.
            m_schedule.reset(static_cast<TiXmlElement*>(schedule->Clone()));
            changed = true;
        }
    }
    return changed;
}

bool AudioOut::WriteChannel(TiXmlElement* parent, uint32_t id) const
{
    if (!m_present || parent == nullptr)
        return m_present;
    TiXmlElement* channel = new TiXmlElement("AudioChannel");
    channel->SetAttribute("Number", int(id & 15));
    channel->SetAttribute("Enabled", m_enabled ? 1 : 0);
    channel->SetAttribute("Standard", 0);
    channel->SetAttribute("SampleRate", 8000);
    channel->SetAttribute("BufSizeSamples", 512);
    // Written as text because an unsigned id above 2147483647 does not fit the integer form of the
    // attribute.
    channel->SetAttribute("ID", std::to_string(id));
    parent->LinkEndChild(channel);
    return true;
}

bool AudioOut::WriteOutput(TiXmlElement* parent) const
{
    if (!m_present || parent == nullptr)
        return m_present;
    TiXmlElement* input = new TiXmlElement("Input");
    input->SetAttribute("Number", "8");
    input->SetAttribute("Name", m_name);
    input->SetAttribute("Output", "1");
    if (m_schedule)
        input->LinkEndChild(m_schedule->Clone());
    parent->LinkEndChild(input);
    parent->SetAttribute("Outputs", "1");
    return true;
}

// All three paths are required up front, so no session is opened that could not be fed or closed.
bool AudioOut::HasPaths(IHikProtocol* protocol) const
{
    return protocol != nullptr && protocol->GetTwoWayAudioOpenPath() != nullptr &&
           protocol->GetTwoWayAudioDataPath() != nullptr && protocol->GetTwoWayAudioClosePath() != nullptr;
}

void AudioOut::LogDropOnce(const char* reason)
{
    // The host sends audio many times a second: one line tells the story.
    if (m_dropLogged)
        return;
    // Both reasons share this flag, and Send clears it once the protocol and its paths are there.
    // A device that goes from one reason straight to the other therefore logs only the first.
    m_dropLogged = true;
    const std::string name = m_peer.logName ? m_peer.logName() : std::string();
    ipPlugin::Log(LogWarning, "%s - Talk-back audio dropped: %s", name.c_str(), reason);
}

void AudioOut::Send(const void* data, uint32_t length, const ipcam::SCredentials& credentials, int32_t authMode,
                    const ipcam::SEndpoint& endpoint)
{
    if (data == nullptr || length == 0)
        return;
    // Asked for on every call and not stored, because the device deletes and replaces its protocol
    // object when it is identified.
    IHikProtocol* protocol = m_peer.protocol ? m_peer.protocol() : nullptr;
    if (protocol == nullptr) {
        LogDropOnce("the device is not identified yet");
        return;
    }
    if (!HasPaths(protocol)) {
        LogDropOnce("the device's API has no two-way audio");
        return;
    }
    m_dropLogged = false;

    switch (m_state) {
    case StateIdle:
        m_pending.clear();
        SendOpen(protocol);
        Keep(data, length);
        return;
    case StateOpening:
        // An open that was refused or failed never gets its answer: ask again now and then, with
        // only the newest audio kept.
        if (Executor().Now() - m_openSentAt >= int64_t(kReopenMs) * 1000000) {
            // Reached 5000 ms, or 5,000,000,000 ns of executor time, after the last request; that
            // product needs 64 bits.
            m_pending.clear();
            SendOpen(protocol);
        }
        Keep(data, length);
        return;
    default:
        break;
    }

    if (!m_upload) {
        // The call captures this object and may come at any time while the upload exists.
        std::function<void()> idle = [this]() { Close(true); };
        // Endpoint, credentials and authentication mode are taken from the call that creates the
        // upload. Later calls pass their own, but those take effect only after a Close.
        m_upload.reset(new ipcam::CAudioToDeviceChannel(protocol->GetTwoWayAudioDataPath(), endpoint, credentials,
                                                        uint32_t(authMode), kPostVariant, TalkbackHeaders, idle,
                                                        kKeepAliveMs, 0, Executor()));
    }
    // The kept audio goes first, so the device hears it in the order the host sent it.
    if (!m_pending.empty()) {
        m_upload->Send(m_pending.data(), unsigned(m_pending.size()));
        m_pending.clear();
    }
    m_upload->Send(data, length);
}

ipcam::IDelayedExecution& AudioOut::Executor() const
{
    return m_executor != nullptr ? *m_executor : ipcam::CDelayedExecutor::Instance();
}

// The state moves to opening whether or not the request gets through; the timed repeat in Send
// covers a lost one.
void AudioOut::SendOpen(IHikProtocol* protocol)
{
    std::string body;
    if (m_peer.put)
        m_peer.put(protocol->GetTwoWayAudioOpenPath(), body);
    m_state = StateOpening;
    m_openSentAt = Executor().Now();
}

void AudioOut::Keep(const void* data, uint32_t length)
{
    // A block is kept whole or refused whole, and older audio is never pushed out: with 31,900
    // bytes held, 100 more still fit, while 160 would make 32,060 and are dropped.
    if (m_pending.size() + length > kMaxPendingBytes) {
        if (!m_pendingFullLogged) {
            m_pendingFullLogged = true;
            const std::string name = m_peer.logName ? m_peer.logName() : std::string();
            ipPlugin::Log(LogWarning, "%s - Talk-back audio dropped: the device has not opened the session yet",
                          name.c_str());
        }
        return;
    }
    // A buffer that starts anew may log its overflow again.
    if (m_pending.empty())
        m_pendingFullLogged = false;
    m_pending.append(static_cast<const char*>(data), length);
}

// The state is not tested: the close request goes out from idle or opening too, provided the
// protocol has a close path.
void AudioOut::Close(bool fromIdleTimer)
{
    if (m_upload) {
        // The idle call runs as the upload's own keep-alive task: the task must not be cancelled
        // from under itself.
        if (fromIdleTimer)
            m_upload->ClearTimer();
        m_upload.reset();
    }
    m_pending.clear();
    IHikProtocol* protocol = m_peer.protocol ? m_peer.protocol() : nullptr;
    if (protocol != nullptr && protocol->GetTwoWayAudioClosePath() != nullptr && m_peer.put) {
        std::string body;
        m_peer.put(protocol->GetTwoWayAudioClosePath(), body);
    }
    m_state = StateIdle;
}

} // namespace hik
