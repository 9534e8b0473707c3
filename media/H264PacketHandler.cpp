/*
 * Sorts H.264 NAL units by type and builds pictures from them. HandleUnit passes slices to
 * HandleSlice, which starts a picture or appends to the current one, and hands a unit with a zero
 * first byte to HandleAccessUnit, which delivers it whole. SPS and PPS, in band or from the SDP
 * text, deliver nothing themselves: they are stored, and BeginKeyPicture writes them into the
 * frame it is given. m_prefixSize must follow each change of the stored sets, and m_spsChanged
 * puts off the SPS parse until a key picture begins.
 */
#include "media/H264PacketHandler.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "SPropParameterSets.hh"

namespace {

// slice_type values 5 to 9 mean the same as 0 to 4; larger values count as 0.
uint32_t ReduceSliceType(uint32_t sliceType)
{
    if (sliceType > 9)
        return 0;
    return sliceType >= 5 ? sliceType - 5 : sliceType;
}

} // namespace

bool MapH264SliceType(uint32_t sliceType, uint8_t& frameType)
{
    // Indexed by slice_type 0 to 4, that is P, B, I, SP and SI; the two switching types count as P
    // and I. A larger value leaves frameType as it was.
    static const uint8_t kTable[5] = {FrameTypeP, FrameTypeB, FrameTypeI, FrameTypeP, FrameTypeI};
    if (sliceType > 4)
        return false;
    frameType = kTable[sliceType];
    return true;
}

H264PacketHandler::H264PacketHandler(YXRTSP::IMediaBuffer* mediaBuffer)
    : NalVideoPacketHandler(mediaBuffer, CodecH264)
{
}

void H264PacketHandler::Reset()
{
    NalVideoPacketHandler::Reset();
    // The format was forgotten: the next key picture reads it from the stored SPS again.
    m_spsChanged = true;
}

uint32_t H264PacketHandler::GetInitialBufferSize(uint32_t width, uint32_t height)
{
    return ScaledBufferSize(width, height, 0.225, 262144);
}

uint8_t H264PacketHandler::SliceTypeToFrameType(uint8_t sliceType)
{
    uint8_t frameType = FrameTypeNone;
    MapH264SliceType(sliceType % 5, frameType);
    return frameType;
}

uint32_t H264PacketHandler::HandleUnit(uint8_t* data, uint32_t frameSize, uint64_t timestamp)
{
    m_userDataReady = 0;

    // A NAL header of this value would have type 0, which is not used here, so a zero byte can
    // stand for the beginning of a start code. The unit must have at least one byte, since
    // frameSize - 1 is used below.
    if (data[0] == 0)
        return HandleAccessUnit(data, frameSize, timestamp);

    // The low five bits are nal_unit_type: 0x65 is 5, an IDR slice, and 0x67 is 7, an SPS.
    const uint32_t type = data[0] & 0x1F;
    switch (type) {
    case 1:
    case 2:
    case 5: {
        // Slices and partition A carry first_mb_in_slice and slice_type right after the header.
        H264BitReader reader(data + 1, frameSize - 1);
        const uint32_t firstMb = reader.ReadUE();
        const uint32_t sliceType = reader.ReadUE();
        if (reader.Overrun())
            return 0; // shorter than its own slice header
        return HandleSlice(data, static_cast<uint8_t>(ReduceSliceType(sliceType)), frameSize, firstMb, timestamp,
                           false);
    }
    case 3:
    case 4:
        // Partitions B and C belong to the picture of the partition A before them.
        return HandleSlice(data, 0, frameSize, 0, timestamp, true);
    case 6:
        StoreUserData(data, frameSize);
        return 0;
    case 7:
        StoreSps(data, frameSize);
        return 0;
    case 8:
        AddPps(data, frameSize);
        return 0;
    default:
        return 0;
    }
}

uint32_t H264PacketHandler::HandleAccessUnit(const uint8_t* data, uint32_t size, uint64_t timestamp)
{
    H264StartCodeUnits units(data, size);
    if (units.Upcoming() != data + 4)
        return 0; // only a unit that begins with 00 00 00 01 is an access unit
    const uint8_t* unit = nullptr;
    uint32_t unitLength = 0;
    while (units.Next(unit, unitLength)) {
        // This reader begins at the NAL header itself, so three bits are passed over to reach the
        // five of the type.
        H264BitReader reader(unit, unitLength);
        reader.ReadBits(3);
        const uint32_t type = reader.ReadBits(5);
        if (type == 1 || type == 5) {
            reader.ReadUE(); // first_mb_in_slice
            const uint32_t sliceType = reader.ReadUE();
            // Checked before the members are set, so a truncated slice leaves the frame type and
            // timestamp as they were.
            if (reader.Overrun())
                return 0;
            m_frameType = SliceTypeToFrameType(static_cast<uint8_t>(ReduceSliceType(sliceType)));
            m_timestamp = timestamp;
            if (type == 5)
                m_keyFrameSeen = 1;
            SetFrameData(data);
            return size;
        }
    }
    return 0;
}

uint32_t H264PacketHandler::HandleSlice(const uint8_t* unit, uint8_t sliceType, uint32_t size, uint32_t firstMb,
                                        uint64_t timestamp, bool continuation)
{
    // A picture's first slice has first_mb_in_slice 0, so another value, or a partition B or C,
    // continues the current picture and delivers nothing yet.
    if (continuation || firstMb != 0) {
        AppendToPicture(unit, size, timestamp);
        return 0;
    }

    uint8_t frameType;
    if (!MapH264SliceType(sliceType, frameType))
        return 0;
    return StartPicture(unit, size, timestamp, frameType);
}

void H264PacketHandler::BeginKeyPicture(YX::IMediaFrame& frame)
{
    WriteParameterSets(frame);
    // Cameras repeat their SPS before every key picture: only a changed one needs a parse.
    if (m_spsChanged) {
        // Cleared before the parse, so the same SPS is not parsed again until a different one is
        // stored or Reset is called.
        m_spsChanged = false;
        UpdateFormatFromSps();
    }
}

uint32_t H264PacketHandler::KeyPicturePrefixSize() const
{
    return m_prefixSize;
}

uint32_t H264PacketHandler::CountPrefixSize() const
{
    // A set counts with its length plus 4: an SPS of 20 bytes and one PPS of 4 bytes give 24 + 8 =
    // 32.
    uint32_t size = m_sps.empty() ? 0 : 4 + static_cast<uint32_t>(m_sps.size());
    for (size_t i = 0; i < m_ppsCount; ++i)
        size += 4 + static_cast<uint32_t>(m_pps[i].bytes.size());
    return size;
}

void H264PacketHandler::WriteParameterSets(YX::IMediaFrame& frame)
{
    if (m_sps.empty() && m_ppsCount == 0)
        return;
    // The SPS goes first because the PPS refer to it.
    if (!m_sps.empty())
        frame.Append(m_sps.data(), static_cast<uint32_t>(m_sps.size()), 0);
    // Every PPS stays (the latest copy of each id): a camera that sends its PPS once, in band,
    // still needs it before every key picture, or a recording cut there does not decode.
    for (size_t i = 0; i < m_ppsCount; ++i)
        frame.Append(m_pps[i].bytes.data(), static_cast<uint32_t>(m_pps[i].bytes.size()), 0);
}

void H264PacketHandler::StoreSps(const uint8_t* unit, uint32_t size)
{
    // One SPS is kept, whatever its id. An identical repeat returns here and leaves m_spsChanged
    // alone.
    if (!unit || size < 2 || size > kMaxParameterSetSize || (unit[0] & 0x1F) != 7 ||
        SameParameterSet(m_sps, unit, size))
        return;
    m_sps.assign(unit, unit + size);
    m_prefixSize = CountPrefixSize();
    m_spsChanged = true;
}

void H264PacketHandler::AddPps(const uint8_t* unit, uint32_t size)
{
    if (!unit || size < 2 || size > kMaxParameterSetSize || (unit[0] & 0x1F) != 8)
        return;
    H264BitReader reader(unit + 1, size - 1);
    // pic_parameter_set_id is the first field after the header and ranges from 0 to 255.
    const uint32_t id = reader.ReadUE();
    if (reader.Overrun() || id > 255)
        return;

    for (size_t i = 0; i < m_ppsCount; ++i) {
        if (m_pps[i].id != id)
            continue;
        if (!SameParameterSet(m_pps[i].bytes, unit, size)) {
            m_pps[i].bytes.assign(unit, unit + size);
            m_prefixSize = CountPrefixSize();
        }
        return;
    }
    // A full list refuses new ids, while ids already in it can still be updated by the loop above.
    if (m_ppsCount >= kMaxPpsCount)
        return;
    // Only the first m_ppsCount entries are in use, so a spare one behind them is filled before
    // the vector grows.
    if (m_ppsCount == m_pps.size())
        m_pps.emplace_back();
    m_pps[m_ppsCount].id = id;
    m_pps[m_ppsCount].bytes.assign(unit, unit + size);
    // Raised only after the bytes are copied, so an exception in the copy leaves no half-filled
    // entry counted; the prefix size follows because it is summed over the new count.
    ++m_ppsCount;
    m_prefixSize = CountPrefixSize();
}

void H264PacketHandler::StoreParameterSet(const uint8_t* unit, uint32_t size)
{
    if (!unit || size == 0)
        return;
    const uint32_t type = unit[0] & 0x1F;
    if (type == 7)
        StoreSps(unit, size);
    else if (type == 8)
        AddPps(unit, size);
}

void H264PacketHandler::SetSpropParameterSets(const char* text, uint32_t length)
{
    try {
        // An exception, such as a failed allocation, ends the reading without reaching the caller;
        // sets stored before it stay.
        StoreSdpParameterSets(text, length);
    } catch (...) {
    }
}

void H264PacketHandler::StoreSdpParameterSets(const char* text, uint32_t length)
{
    if (!text || length == 0)
        return;
    // The parser takes a terminated string and the text may lack a terminator, so at most length
    // characters are copied, up to the first null.
    const std::string value(text, strnlen(text, length));
    unsigned count = 0;
    const std::unique_ptr<SPropRecord[]> records(parseSPropParameterSets(value.c_str(), count));
    if (!records)
        return;
    for (unsigned i = 0; i < count; ++i) {
        const SPropRecord& record = records[i];
        if (record.sPropLength == 0 || record.sPropLength > kMaxParameterSetSize)
            continue;
        StoreParameterSet(record.sPropBytes, record.sPropLength);
    }
}

void H264PacketHandler::UpdateFormatFromSps()
{
    if (!m_sps.empty()) {
        H264BitReader reader(m_sps.data(), static_cast<uint32_t>(m_sps.size()));
        reader.ReadBits(8); // the NAL unit header
        ParseH264Sps(m_spsInfo, reader);
    }
    // With no SPS stored, the values come from m_spsInfo as it stands.
    UpdateFormatValue(m_width, static_cast<int32_t>(GetH264Width(m_spsInfo)));
    UpdateFormatValue(m_height, static_cast<int32_t>(GetH264Height(m_spsInfo)));
    // A stream that does not declare a fixed frame rate counts as 30.
    UpdateFormatValue(m_frameRate, m_spsInfo.fixed_frame_rate_flag ? static_cast<int32_t>(m_spsInfo.frame_rate) : 30);
}
