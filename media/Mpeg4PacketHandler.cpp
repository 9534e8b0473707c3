/*
 * Sorts MPEG-4 Part 2 units by the byte after their 00 00 01 prefix and decides which of them are
 * delivered as frames. Configuration comes first from the SDP text and is replaced by headers
 * found in the stream; it is then copied in front of intra pictures inside the media buffer. Intra
 * frames are finally searched for a VOL header, which supplies size and frame rate, so that step
 * has to follow the prepending. Prepending may move the buffer, so only the updated data pointer
 * and size are valid afterwards.
 */
#include "media/Mpeg4PacketHandler.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr double kBufferFactor = 0.375;
constexpr uint32_t kBufferFloor = 76800;

constexpr uint8_t kVopCode = 0xB6;
constexpr uint8_t kIVopHeaderLimit = 64; // vop_coding_type 0 in the top two bits

// Used when an intra picture carries no VOL header to read.
constexpr int32_t kDefaultWidth = 640;
constexpr int32_t kDefaultHeight = 480;
constexpr int32_t kDefaultFrameRate = 30;

constexpr uint32_t kNotFound = UINT32_MAX;

inline bool IsStartCodePrefix(const uint8_t* p)
{
    return p[0] == 0x00 && p[1] == 0x00 && p[2] == 0x01;
}

// First VOP start code at or after `from` whose header byte still lies below `limit`.
uint32_t FindVop(const uint8_t* data, uint32_t from, uint32_t limit)
{
    // Five bytes must remain: the 4-byte start code and the header byte that callers read at
    // offset 4 without checking again.
    for (uint32_t at = from; at + 5 <= limit; ++at)
        if (IsStartCodePrefix(data + at) && data[at + 3] == kVopCode)
            return at;
    return kNotFound;
}

} // namespace

// Builds the value bit by bit, so fields may straddle bytes: the first 3 bits of 0xB6 (10110110)
// give 5. The position also advances past the end, where bits read as 0, so a truncated header
// ends in zero fields instead of reading out of range. A count above 32 would push the first bits
// out of the result.
uint32_t Mpeg4BitReader::ReadBits(uint32_t count)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t byte = m_bitPosition >> 3;
        uint32_t bit = 0;
        if (byte < m_length)
            bit = (m_data[byte] >> (7 - (m_bitPosition & 7))) & 1;
        value = (value << 1) | bit;
        ++m_bitPosition;
    }
    return value;
}

void Mpeg4BitReader::SkipBits(uint32_t count)
{
    m_bitPosition += count;
}

// Fields are variable in length and position, so each optional part must be read or skipped
// exactly or all later ones shift. An early return leaves the fields not yet reached at their
// previous values.
void ParseMpeg4Vol(Mpeg4VolInfo& info, const uint8_t* vol, uint32_t length)
{
    Mpeg4BitReader reader(vol, length);
    reader.SkipBits(32); // start code
    reader.SkipBits(1);  // random_accessible_vol
    const uint32_t objectType = reader.ReadBits(8);
    if (objectType == 18) // fine granularity scalable: another header layout
        return;
    uint32_t verid = 0;
    if (reader.ReadBits(1)) { // is_object_layer_identifier
        verid = reader.ReadBits(4);
        reader.SkipBits(3); // video_object_layer_priority
    }
    if (reader.ReadBits(4) == 15) // aspect_ratio_info: extended PAR
        reader.SkipBits(16);
    if (reader.ReadBits(1)) { // vol_control_parameters
        reader.SkipBits(3);   // chroma_format, low_delay
        if (reader.ReadBits(1))
            reader.SkipBits(79); // VBV parameters with their markers
    }
    const uint32_t shape = reader.ReadBits(2);
    // Grayscale shape has an extra field here in later header versions, which is not parsed, so
    // nothing after it could be read at the right position.
    if (shape == 3 && verid != 1)
        return;
    reader.SkipBits(1); // marker
    const uint32_t resolution = reader.ReadBits(16);
    info.VopTimeIncrementResolution = resolution;
    uint32_t bits = 0;
    // Counts the bits needed for the largest increment, resolution - 1: a resolution of 30 gives
    // 29 (11101), so 5 bits. A resolution of 1 gives 0 bits, which is raised to 1 below.
    for (uint32_t v = resolution > 0 ? resolution - 1 : 0; v; v >>= 1)
        ++bits;
    info.TimeIncrementBits = std::max<uint32_t>(bits, 1);
    reader.SkipBits(1);     // marker
    if (reader.ReadBits(1)) // fixed_vop_rate
        info.FixedVopTimeIncrement = reader.ReadBits(info.TimeIncrementBits);
    // Only a rectangular layer (shape 0) carries its width and height here.
    if (shape != 0)
        return;
    reader.SkipBits(1);
    info.Width = reader.ReadBits(13);
    reader.SkipBits(1);
    info.Height = reader.ReadBits(13);
    reader.SkipBits(1);
}

uint8_t HexDigitValue(char character)
{
    if (character >= '0' && character <= '9')
        return static_cast<uint8_t>(character - '0');
    if (character >= 'A' && character <= 'F')
        return static_cast<uint8_t>(character - 'A' + 10);
    if (character >= 'a' && character <= 'f')
        return static_cast<uint8_t>(character - 'a' + 10);
    return 48;
}

Mpeg4PacketHandler::Mpeg4PacketHandler(YXRTSP::IMediaBuffer* mediaBuffer)
    : VideoMediaSessionPacketHandler(mediaBuffer, CodecMpeg4)
{
}

uint32_t Mpeg4PacketHandler::GetInitialBufferSize(uint32_t width, uint32_t height)
{
    return ScaledBufferSize(width, height, kBufferFactor, kBufferFloor);
}

void Mpeg4PacketHandler::SetConfig(const char* text, uint32_t length)
{
    // The old configuration goes before the new text is checked, so null, empty or overlong text
    // leaves none at all.
    m_config.reset();
    m_configLength = 0;
    // Two characters make one byte and an odd last one is ignored: 7 characters give 3 bytes.
    const uint32_t bytes = length / 2;
    // Comes from the peer's SDP: a configuration this long is no stream's headers.
    if (!text || bytes == 0 || bytes > MaxSdpConfigLength)
        return;
    m_config.reset(new uint8_t[bytes]);
    for (uint32_t k = 0; k < bytes; ++k)
        m_config[k] = static_cast<uint8_t>((HexDigitValue(text[2 * k]) << 4) | HexDigitValue(text[2 * k + 1]));
    m_configLength = bytes;
}

// Must run before PrependConfig, which shifts or replaces the bytes copied here. The length is
// that of the headers alone when a VOP follows them, so a VOP code at offset 46 stores bytes 0 to
// 45.
void Mpeg4PacketHandler::StoreConfig(uint32_t length)
{
    uint8_t* data = m_mediaBuffer->GetData();
    // Streams repeat the same headers before every intra picture: keep the copy already held.
    if (data && m_config && length == m_configLength && length <= m_mediaBuffer->GetCapacity() &&
        std::memcmp(m_config.get(), data, length) == 0)
        return;
    m_config.reset();
    m_configLength = 0;
    if (!data || length == 0 || length > m_mediaBuffer->GetCapacity())
        return;
    m_config.reset(new uint8_t[length]);
    std::memcpy(m_config.get(), data, length);
    m_configLength = length;
}

// Prepended means data and size cover configuration plus unit. NoRoom means the unit is whole with
// its old size, though possibly at a new address, and may still be delivered. UnitLost means the
// buffer no longer holds it, so the caller must deliver nothing.
Mpeg4PacketHandler::PrependResult Mpeg4PacketHandler::PrependConfig(uint8_t*& data, uint32_t& size)
{
    if (!m_config || m_configLength == 0 || size > UINT32_MAX - m_configLength)
        return PrependResult::NoRoom;
    const uint32_t needed = size + m_configLength;
    if (m_mediaBuffer->GetCapacity() >= needed) {
        // The ranges can overlap, hence memmove. With 30 bytes of configuration and a unit of
        // 1000, the unit moves to offset 30 and the frame becomes 1030 bytes.
        std::memmove(data + m_configLength, data, size);
    } else {
        // Growing the buffer discards its contents: keep the unit aside meanwhile.
        m_spare.assign(data, data + size);
        uint32_t granted = 0;
        uint8_t* grown = m_mediaBuffer->GetBuffer(needed, &granted);
        // Without a block that holds at least the unit itself, the copy set aside cannot be put
        // back.
        if (!grown || m_mediaBuffer->GetCapacity() < size)
            return PrependResult::UnitLost;
        if (granted < needed || m_mediaBuffer->GetCapacity() < needed) {
            std::memcpy(grown, m_spare.data(), size);
            data = grown;
            return PrependResult::NoRoom;
        }
        std::memcpy(grown + m_configLength, m_spare.data(), size);
        data = grown;
    }
    std::memcpy(data, m_config.get(), m_configLength);
    size = needed;
    return PrependResult::Prepended;
}

void Mpeg4PacketHandler::DeliverUserData(const uint8_t* data, uint32_t size)
{
    if (!m_userDataBuffer)
        return;
    uint32_t granted = 0;
    uint8_t* target = m_userDataBuffer->GetBuffer(size, &granted);
    if (!target || granted == 0)
        return;
    // User data longer than the granted space is cut to fit, and the ready flag is raised only
    // once the bytes are in place.
    std::memcpy(target, data, std::min(size, granted));
    m_userDataReady = 1;
}

uint32_t Mpeg4PacketHandler::HandleFrame(uint32_t frameSize, uint64_t timestamp)
{
    if (!m_mediaBuffer)
        return 0;
    uint8_t* data = m_mediaBuffer->GetData();
    if (!data || m_mediaBuffer->GetCapacity() < frameSize)
        return 0;
    uint32_t size = frameSize;

    // Taken before the unit is sorted, so a unit that yields no frame updates them too. Clearing
    // the ready flag here keeps user data of an earlier unit from being reported again.
    m_timestamp = timestamp;
    m_streamTimeDelivered = m_streamTimeToSet;
    m_userDataReady = 0;

    if (size < 4 || !IsStartCodePrefix(data))
        return 0;
    const uint8_t code = data[3];

    if (code <= 0x1F) {
        // Video object first: what follows decides whether this is configuration or a picture.
        bool picture = false;
        for (uint32_t at = 4; at + 4 <= size; ++at) {
            if (!IsStartCodePrefix(data + at))
                continue;
            const uint8_t next = data[at + 3];
            if (next == kVopCode) {
                if (at + 4 >= size)
                    return 0;
                m_frameType = SliceTypeToFrameType(data[at + 4]);
                StoreConfig(at);
                return 0;
            }
            // A VOL ahead of the picture means the unit has its own headers, so it is delivered
            // unchanged and the stored configuration is left alone.
            if (next >= 0x20 && next <= 0x2F) {
                const uint32_t vop = FindVop(data, 0, size);
                if (vop == kNotFound)
                    return 0;
                m_frameType = SliceTypeToFrameType(data[vop + 4]);
                m_keyFrameSeen = 1;
                picture = true;
                break;
            }
            // Together with the loop's own increment this steps over the whole 4-byte start code.
            at += 3;
        }
        if (!picture)
            return 0;
    } else if (code <= 0x2F) {
        // VOL first: the headers in front of the picture are the stream's configuration.
        const uint32_t vop = FindVop(data, 0, size);
        if (vop == kNotFound)
            return 0;
        StoreConfig(vop);
        const uint8_t header = data[vop + 4];
        m_frameType = SliceTypeToFrameType(header);
        if (header < kIVopHeaderLimit) {
            // The unit carries its own headers, so it decodes on its own even without the copy.
            if (PrependConfig(data, size) == PrependResult::UnitLost)
                return 0;
            m_keyFrameSeen = 1;
        }
    } else if (code == 0xB0) {
        // Only the first 1024 bytes are searched. Without a VOP there the whole unit is stored as
        // configuration; with one, it is delivered as it stands.
        const uint32_t vop = FindVop(data, 0, std::min<uint32_t>(size, 1024));
        if (vop == kNotFound) {
            StoreConfig(size);
            return 0;
        }
        m_frameType = SliceTypeToFrameType(data[vop + 4]);
        m_keyFrameSeen = 1;
    } else if (code == 0xB2) {
        DeliverUserData(data, size);
        return 0;
    } else if (code == 0xB3) {
        // Group of VOPs: only intra pictures with a known configuration are worth delivering.
        const uint32_t vop = FindVop(data, 4, size);
        if (vop == kNotFound || !m_config || m_configLength == 0)
            return 0;
        const uint8_t header = data[vop + 4];
        if (header >= kIVopHeaderLimit)
            return 0;
        // NoRoom also refuses the picture here, because the group header brings no VOL of its own
        // to decode with.
        if (PrependConfig(data, size) != PrependResult::Prepended)
            return 0;
        m_frameType = SliceTypeToFrameType(header);
        m_keyFrameSeen = 1;
    } else if (code == kVopCode) {
        if (size < 5)
            return 0;
        const uint8_t header = data[4];
        m_frameType = SliceTypeToFrameType(header);
        // Only intra pictures get the configuration; P, B and S pictures pass unchanged. If there
        // is no room, the intra picture is still delivered but does not count as a key frame seen.
        if (m_config && m_configLength > 0 && header < kIVopHeaderLimit) {
            const PrependResult result = PrependConfig(data, size);
            if (result == PrependResult::UnitLost)
                return 0;
            if (result == PrependResult::Prepended)
                m_keyFrameSeen = 1;
        }
    } else {
        // Other codes, such as 0xB5, deliver nothing and are not stored.
        return 0;
    }

    if (size == 0)
        return 0;
    if (m_frameType == FrameTypeI)
        UpdateFormatFromVol(data, size);
    return size;
}

// Parses from the first VOL code (0x20 to 0x2F) up to the next start code, which bounds the
// header: a VOL at 18 and a VOP at 46 give 28 bytes. If either is absent the defaults are stored,
// even over a size learned earlier.
void Mpeg4PacketHandler::UpdateFormatFromVol(const uint8_t* data, uint32_t size)
{
    uint32_t vol = kNotFound, next = kNotFound;
    if (size >= 8) {
        for (uint32_t at = 0; at + 5 <= size; ++at)
            if (IsStartCodePrefix(data + at) && data[at + 3] >= 0x20 && data[at + 3] <= 0x2F) {
                vol = at;
                break;
            }
        if (vol != kNotFound)
            for (uint32_t at = vol + 4; at + 5 <= size; ++at)
                if (IsStartCodePrefix(data + at)) {
                    next = at;
                    break;
                }
    }
    if (vol == kNotFound || next == kNotFound) {
        UpdateFormatValue(m_width, kDefaultWidth);
        UpdateFormatValue(m_height, kDefaultHeight);
        UpdateFormatValue(m_frameRate, kDefaultFrameRate);
        return;
    }
    Mpeg4VolInfo info;
    ParseMpeg4Vol(info, data + vol, next - vol);
    UpdateFormatValue(m_width, static_cast<int32_t>(info.Width));
    UpdateFormatValue(m_height, static_cast<int32_t>(info.Height));
    // The rate is known only for a fixed increment, and both values must be nonzero to divide;
    // otherwise the previous rate stays. The division truncates: 30000 / 1001 gives 29.
    if (info.FixedVopTimeIncrement != 0 && info.VopTimeIncrementResolution != 0)
        UpdateFormatValue(m_frameRate,
                          static_cast<int32_t>(info.VopTimeIncrementResolution / info.FixedVopTimeIncrement));
}
