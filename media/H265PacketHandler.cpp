/*
 * Sorts incoming H.265 NAL units by type: slices go to the picture assembly of the base class,
 * while VPS, SPS and PPS are checked, parsed and stored by id. Sets from the SDP are decoded from
 * Base64 and pass through the same store methods as those in the stream. When a key picture
 * begins, the stored sets are written in front of it, and their total size is kept ready in
 * m_prefixSize. A slice that starts a picture can be handled only after its PPS was stored,
 * because its header is parsed through that PPS.
 */
#include "media/H265PacketHandler.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "Base64.hh"

namespace ipcam {

namespace {

uint32_t NalType(const uint8_t* unit)
{
    // The type is the six bits after the top bit of the first byte: 0x40 gives 32 (VPS), 0x42
    // gives 33 (SPS) and 0x44 gives 34 (PPS).
    return (unit[0] >> 1) & 0x3F;
}

} // namespace

H265PacketHandler::H265PacketHandler(YXRTSP::IMediaBuffer* mediaBuffer)
    : NalVideoPacketHandler(mediaBuffer, CodecH265)
{
}

uint32_t H265PacketHandler::GetInitialBufferSize(uint32_t width, uint32_t height)
{
    return ScaledBufferSize(width, height, 0.2, 262144);
}

uint8_t H265PacketHandler::SliceTypeToFrameType(uint8_t sliceType)
{
    uint8_t frameType = FrameTypeNone;
    // A slice type above 2 leaves the variable untouched, so the result is then FrameTypeNone.
    MapH265SliceType(sliceType, frameType);
    return frameType;
}

uint32_t H265PacketHandler::HandleUnit(uint8_t* data, uint32_t frameSize, uint64_t timestamp)
{
    m_userDataReady = 0;
    const uint32_t type = NalType(data);
    // These ranges are the slice types in use. The reserved types 10 to 15 and 22 to 31 fall
    // through to the switch and are dropped there.
    if (type <= 9 || (type >= 16 && type <= 21)) {
        if (frameSize < 3)
            return 0; // no room for the first byte of a slice segment header
        // The top bit after the two-byte NAL header is first_slice_segment_in_pic_flag. Only a
        // first segment is parsed further; if its PPS is unknown the unit is dropped.
        if (data[2] & 0x80) {
            if (!m_parser.ParseH265SliceHeader(data + 2, frameSize - 2, type, m_sliceHeader))
                return 0;
        } else {
            // Only the flag changes. slice_type stays as the last parsed header left it, and
            // HandleSlice maps that value for this segment too.
            m_sliceHeader.first_slice_segment_in_pic_flag = 0;
        }
        return HandleSlice(data, frameSize, timestamp);
    }
    switch (type) {
    // Parameter sets yield no picture of their own, hence the 0; they reach the output through
    // BeginKeyPicture.
    case 32:
        StoreVps(data, frameSize);
        return 0;
    case 33:
        StoreSps(data, frameSize);
        return 0;
    case 34:
        StorePps(data, frameSize);
        return 0;
    case 39:
        StoreUserData(data, frameSize);
        return 0;
    default:
        return 0;
    }
}

uint32_t H265PacketHandler::HandleSlice(const uint8_t* unit, uint32_t size, uint64_t timestamp)
{
    uint8_t frameType;
    if (!MapH265SliceType(m_sliceHeader.slice_type, frameType))
        return 0;
    // A later segment joins the picture in progress; only a first segment starts a new one and
    // passes on its result.
    if (!m_sliceHeader.first_slice_segment_in_pic_flag) {
        AppendToPicture(unit, size, timestamp);
        return 0;
    }
    return StartPicture(unit, size, timestamp, frameType);
}

void H265PacketHandler::BeginKeyPicture(YX::IMediaFrame& frame)
{
    WriteParameterSets(frame);
}

uint32_t H265PacketHandler::KeyPicturePrefixSize() const
{
    // Has to equal what BeginKeyPicture writes, so each store method recounts it after changing a
    // set.
    return m_prefixSize;
}

uint32_t H265PacketHandler::CountPrefixSize() const
{
    uint32_t vps = 0, sps = 0, pps = 0;
    const auto add = [](uint32_t& total, const std::vector<uint8_t>& set) {
        // Each stored set counts 4 bytes on top of its own: sets of 24, 40 and 8 bytes make 28 +
        // 44 + 12 = 84.
        if (!set.empty())
            total += 4 + static_cast<uint32_t>(set.size());
    };
    for (const auto& set : m_vps)
        add(vps, set);
    for (const auto& set : m_sps)
        add(sps, set);
    for (const auto& set : m_pps)
        add(pps, set);
    // As WriteParameterSets: nothing without a VPS, or without both an SPS and a PPS.
    if (vps == 0 || (sps == 0 && pps == 0))
        return 0;
    return vps + sps + pps;
}

void H265PacketHandler::WriteParameterSets(YX::IMediaFrame& frame)
{
    const auto stored = [](const std::vector<uint8_t>& set) { return !set.empty(); };
    const bool anyVps = std::any_of(std::begin(m_vps), std::end(m_vps), stored);
    const bool anySps = std::any_of(std::begin(m_sps), std::end(m_sps), stored);
    const bool anyPps = std::any_of(std::begin(m_pps), std::end(m_pps), stored);
    if (!anyVps || (!anySps && !anyPps))
        return;
    // The order follows the references: an SPS names its VPS and a PPS names its SPS, so a decoder
    // knows each set before another refers to it. A change to what is written here needs the same
    // change in CountPrefixSize.
    for (const auto& set : m_vps)
        if (!set.empty())
            frame.Append(set.data(), static_cast<uint32_t>(set.size()), 0);
    for (const auto& set : m_sps)
        if (!set.empty())
            frame.Append(set.data(), static_cast<uint32_t>(set.size()), 0);
    for (const auto& set : m_pps)
        if (!set.empty())
            frame.Append(set.data(), static_cast<uint32_t>(set.size()), 0);
}

void H265PacketHandler::StoreVps(const uint8_t* unit, uint32_t size)
{
    if (!unit || size < 3 || size > kMaxParameterSetSize || NalType(unit) != 32)
        return;
    // Four bits, so the id is 0 to 15: a byte of 0x1C gives 1.
    const uint32_t id = unit[2] >> 4;
    if (SameParameterSet(m_vps[id], unit, size))
        return;
    // A VPS that does not parse is not written before pictures either.
    if (!m_parser.ParseH265Vps(unit, size))
        return;
    // Reached only after a successful parse; a broken repeat leaves the earlier set of that id in
    // use.
    m_vps[id].assign(unit, unit + size);
    m_prefixSize = CountPrefixSize();
    UpdateFormatValue(m_frameRate, static_cast<int32_t>(m_parser.GetFrameRate()));
}

void H265PacketHandler::StoreSps(const uint8_t* unit, uint32_t size)
{
    if (!unit || size < 3 || size > kMaxParameterSetSize || NalType(unit) != 33)
        return;
    // Cameras repeat their SPS before every key picture: a known one needs no parse.
    for (const auto& stored : m_sps)
        if (SameParameterSet(stored, unit, size))
            return;
    // The id lies behind the profile_tier_level; a scratch parse finds it without touching the
    // records of the stream.
    H265ParameterSetParser scratch;
    uint32_t id = 0;
    if (!scratch.ParseH265Sps(unit, size, &id))
        return;
    if (SameParameterSet(m_sps[id], unit, size))
        return;
    m_sps[id].assign(unit, unit + size);
    m_prefixSize = CountPrefixSize();
    // The scratch parse accepted these same bytes and the result depends on nothing else, so this
    // one succeeds too and the size can be read back by id.
    m_parser.ParseH265Sps(unit, size);
    UpdateFormatValue(m_width, static_cast<int32_t>(m_parser.GetH265Width(id)));
    UpdateFormatValue(m_height, static_cast<int32_t>(m_parser.GetH265Height(id)));
    UpdateFormatValue(m_frameRate, static_cast<int32_t>(m_parser.GetFrameRate()));
}

void H265PacketHandler::StorePps(const uint8_t* unit, uint32_t size)
{
    if (!unit || size < 3 || size > kMaxParameterSetSize || NalType(unit) != 34)
        return;
    // The id is the first field after the two-byte header and is needed before the stored copy can
    // be compared. The SPS it refers to may still be missing, so the two can arrive in either
    // order.
    H265BitReader reader(unit + 2, size - 2);
    const uint32_t id = reader.ReadUE();
    if (reader.Overrun() || id > kH265MaxPpsId)
        return;
    if (SameParameterSet(m_pps[id], unit, size))
        return;
    if (!m_parser.ParseH265Pps(unit, size))
        return;
    m_pps[id].assign(unit, unit + size);
    m_prefixSize = CountPrefixSize();
}

void H265PacketHandler::StoreParameterSet(const uint8_t* unit, uint32_t size)
{
    // NalType reads the first byte, so an empty piece must stop here; the store methods check the
    // remaining lengths.
    if (!unit || size == 0)
        return;
    switch (NalType(unit)) {
    case 32:
        StoreVps(unit, size);
        break;
    case 33:
        StoreSps(unit, size);
        break;
    case 34:
        StorePps(unit, size);
        break;
    default:
        break;
    }
}

void H265PacketHandler::SetSpropParameterSets(const char* text, uint32_t length)
{
    try {
        StoreSdpParameterSets(text, length);
    } catch (...) {
    }
}

void H265PacketHandler::StoreSdpParameterSets(const char* text, uint32_t length)
{
    if (!text)
        return;
    // Stops at a terminator or at the given length, whichever comes first, so the text need not be
    // terminated.
    const size_t end = strnlen(text, length);
    size_t start = 0;
    // With <= a text ending in a comma gets one last empty piece, which decodes to nothing and is
    // skipped; the next start lies beyond the end and stops the loop.
    while (start <= end) {
        const char* comma = static_cast<const char*>(std::memchr(text + start, ',', end - start));
        const size_t pieceEnd = comma ? static_cast<size_t>(comma - text) : end;
        unsigned decodedSize = 0;
        // The decoder returns an array that the caller has to delete, so it is held by an array
        // unique_ptr.
        const std::unique_ptr<unsigned char[]> decoded(
            base64Decode(text + start, static_cast<unsigned>(pieceEnd - start), decodedSize));
        if (decoded && decodedSize)
            StoreParameterSet(decoded.get(), decodedSize);
        start = pieceEnd + 1;
    }
}

} // namespace ipcam
