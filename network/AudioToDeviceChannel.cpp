#include "network/AudioToDeviceChannel.h"

#include "network/CurlHttpChannel.h"
#include "network/DelayedExecutor.h"

#include <cstring>
#include <exception>

namespace ipcam {

CAudioToDeviceChannel::CAudioToDeviceChannel(const std::string& path, const SEndpoint& endpoint,
                                             const SCredentials& credentials, uint32_t authMode, uint32_t postVariant,
                                             const std::vector<std::string>& headerLines, std::function<void()> idle,
                                             uint32_t keepAliveMs, uint32_t declaredSize)
    : m_keepAliveMs(keepAliveMs),
      m_idle(std::move(idle)),
      m_executor(CDelayedExecutor::Instance())
{
    m_channel.reset(CreateChannel("CurlContinuous", credentials, authMode, std::string()));
    Start(path, endpoint, postVariant, headerLines, declaredSize);
}

CAudioToDeviceChannel::CAudioToDeviceChannel(const std::string& path, const SEndpoint& endpoint,
                                             const SCredentials& credentials, uint32_t authMode,
                                             const std::vector<std::string>& headerLines, std::function<void()> idle,
                                             uint32_t keepAliveMs, uint32_t declaredSize)
    : CAudioToDeviceChannel(path, endpoint, credentials, authMode, 0, headerLines, std::move(idle), keepAliveMs,
                            declaredSize)
{
}

CAudioToDeviceChannel::CAudioToDeviceChannel(const std::string& path, const SEndpoint& endpoint,
                                             const SCredentials& credentials, uint32_t authMode, uint32_t postVariant,
                                             const std::vector<std::string>& headerLines, std::function<void()> idle,
                                             uint32_t keepAliveMs, uint32_t declaredSize, IDelayedExecution& executor)
    : m_keepAliveMs(keepAliveMs),
      m_idle(std::move(idle)),
      m_executor(executor)
{
    m_channel.reset(new CCurlContinuousChannel(credentials, authMode, executor));
    Start(path, endpoint, postVariant, headerLines, declaredSize);
}

CAudioToDeviceChannel::~CAudioToDeviceChannel()
{
    if (m_keepAliveTimer > 0)
        m_executor.Cancel(m_keepAliveTimer);
    m_keepAliveTimer = -1;
    m_channel.reset();
    m_postData.reset();
    m_idle = nullptr;
}

void CAudioToDeviceChannel::Start(const std::string& path, const SEndpoint& endpoint, uint32_t postVariant,
                                  const std::vector<std::string>& headerLines, uint32_t declaredSize)
{
    m_postData = m_channel->CreatePostData();
    m_postData->SetHeaders(headerLines, declaredSize);
    m_postData->SetReadCallback(&CAudioToDeviceChannel::OnReadData, this);
    m_postData->SetSeekCallback(&CAudioToDeviceChannel::OnSeek, this);
    m_url = endpoint.ToString() + path;

    std::shared_ptr<IPostData> body = m_postData;
    PrepareFunction prepare;
    if (postVariant == 2)
        prepare = [body](void* easy) { PreparePost(body, easy); };
    else
        prepare = [body](void* easy) { PreparePostStream(body, easy); };
    HeaderHandler header = [this](const char* line, uint32_t size) { OnResponse(line, size); };
    DataHandler data;
    ErrorHandler error = [this](uint16_t code, const char* reply, uint32_t size) {
        return OnFailure(code, reply, size);
    };
    std::string url = m_url;
    try {
        m_channel->Execute(url, kConnectTimeoutSeconds, 0, prepare, header, data, error);
    } catch (const std::exception&) {
        // The upload never started and nothing will report it: behave as after a failed transfer,
        // so the audio is dropped and the idle callback lets the owner close talk-back.
        m_channel->Cancel();
        m_failed = true;
    }
    m_keepAliveTimer = m_executor.Schedule(m_keepAliveMs, [this]() { OnKeepAliveTimer(); });
    if (m_keepAliveTimer < 1)
        m_keepAliveTimer = -1;
}

void CAudioToDeviceChannel::Send(const void* data, unsigned length)
{
    if (m_failed)
        return;
    // An empty buffer carries no audio, and queued it would read as the end of the body.
    if (data == nullptr || length == 0)
        return;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    m_queue.emplace_back(bytes, bytes + length);
    if (m_state == StatePaused)
        m_channel->Resume();
    m_state = StateSending;
}

size_t CAudioToDeviceChannel::OnReadData(char* buffer, size_t size, size_t count, void* self)
{
    return static_cast<CAudioToDeviceChannel*>(self)->Read(buffer, size * count);
}

size_t CAudioToDeviceChannel::Read(char* buffer, size_t space)
{
    if (m_queue.empty()) {
        m_state = StatePaused;
        return m_channel->GetPauseCode();
    }
    m_dataSent = true;
    size_t copied = 0;
    while (!m_queue.empty()) {
        const std::vector<uint8_t>& front = m_queue.front();
        const size_t remaining = front.size() - m_frontOffset;
        if (remaining > space - copied) {
            // Whole buffers go out together; only one that alone exceeds the space is split, since
            // returning nothing here would end the body.
            if (copied == 0 && space > 0) {
                std::memcpy(buffer, front.data() + m_frontOffset, space);
                m_frontOffset += space;
                Keep(buffer, space);
                return space;
            }
            break;
        }
        std::memcpy(buffer + copied, front.data() + m_frontOffset, remaining);
        copied += remaining;
        m_queue.pop_front();
        m_frontOffset = 0;
    }
    Keep(buffer, copied);
    return copied;
}

void CAudioToDeviceChannel::Keep(const char* bytes, size_t length)
{
    if (m_accepted)
        return;
    if (m_unconfirmed.size() + length > kMaxUnconfirmedBytes) {
        // Too long without an answer: nothing is kept rather than a stream with a hole in it.
        m_accepted = true;
        m_unconfirmed.clear();
        return;
    }
    m_unconfirmed.insert(m_unconfirmed.end(), bytes, bytes + length);
}

void CAudioToDeviceChannel::Rewind()
{
    if (m_unconfirmed.empty())
        return;
    if (!m_queue.empty() && m_frontOffset > 0) {
        // The part of the front buffer already read is in the kept bytes.
        std::vector<uint8_t>& front = m_queue.front();
        front.erase(front.begin(), front.begin() + long(m_frontOffset));
        m_frontOffset = 0;
    }
    m_queue.push_front(std::move(m_unconfirmed));
    m_unconfirmed.clear();
}

int CAudioToDeviceChannel::OnSeek(void* self, curl_off_t offset, int origin)
{
    // libcurl goes back to the start when it sends the request again (an authentication challenge):
    // the audio the device has not accepted yet goes again; live audio has no earlier beginning.
    if (self != nullptr && offset == 0 && origin == SEEK_SET)
        static_cast<CAudioToDeviceChannel*>(self)->Rewind();
    return CURL_SEEKFUNC_OK;
}

void CAudioToDeviceChannel::OnKeepAliveTimer()
{
    m_keepAliveTimer = -1;
    if (m_dataSent) {
        m_dataSent = false;
        m_keepAliveTimer = m_executor.Schedule(m_keepAliveMs, [this]() { OnKeepAliveTimer(); });
    } else if (m_idle) {
        // The owner's action runs as a task of its own, so it may delete this channel.
        m_keepAliveTimer = m_executor.Schedule(0, m_idle);
    }
    if (m_keepAliveTimer < 1)
        m_keepAliveTimer = -1;
}

bool CAudioToDeviceChannel::OnResponse(const char* line, uint32_t size)
{
    m_failed = false;
    // "HTTP/1.1 200 OK": a status of 2xx means the device takes this request's body.
    if (line != nullptr && size >= 12 && std::strncmp(line, "HTTP/", 5) == 0) {
        const char* space = static_cast<const char*>(std::memchr(line, ' ', size));
        if (space != nullptr && space + 1 < line + size && space[1] == '2') {
            m_accepted = true;
            m_unconfirmed.clear();
            m_unconfirmed.shrink_to_fit();
        }
    }
    return false;
}

bool CAudioToDeviceChannel::OnFailure(uint16_t /*code*/, const char* /*body*/, uint32_t /*size*/)
{
    m_failed = true;
    m_queue.clear();
    m_frontOffset = 0;
    m_unconfirmed.clear();
    return false;
}

} // namespace ipcam
