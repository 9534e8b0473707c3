/*
 * Each handler rewrites one audio unit where it lies, at the start of the shared media buffer, and
 * returns the number of bytes to deliver, 0 when the unit is dropped. The G.726, L16 and G.711
 * handlers get the unit through UnitInBuffer, convert only the granted bytes and store a sample
 * count that can raise the format-changed flag. AAC checks the buffer itself, because its frame is
 * four bytes longer than the unit. G.726 is repacked through tables for words of 2 and 4 bits and
 * in groups for words of 3 and 5.
 */
#include "media/AudioPacketHandlers.h"

#include <cstring>

#include "media/G711.h"

namespace {

// Reverses the order of the 2-bit fields (b = 2) or swaps the nibbles (b = 4) of every byte.
struct ByteRepackTables {
    uint8_t Bits2[256] = {};
    uint8_t Bits4[256] = {};
    constexpr ByteRepackTables()
    {
        for (unsigned v = 0; v < 256; ++v) {
            // The order of the fields turns round: 0x1B, fields 0 1 2 3 from the top, becomes
            // 0xE4, fields 3 2 1 0.
            Bits2[v] =
                static_cast<uint8_t>(((v >> 6) & 3) | (((v >> 4) & 3) << 2) | (((v >> 2) & 3) << 4) | ((v & 3) << 6));
            Bits4[v] = static_cast<uint8_t>((v >> 4) | ((v & 0x0F) << 4));
        }
    }
};

constexpr ByteRepackTables kRepack;

// A group of `groupBytes` bytes holding 8 code words of `bits` bits: read big-endian with the first
// word at the top, written little-endian with the first word at the bottom.
void RepackGroups(uint8_t* data, uint32_t length, uint32_t bits, uint32_t groupBytes)
{
    // Both uses, 3 bytes of 3-bit words and 5 bytes of 5-bit words, give 8 words, and the larger
    // group, 40 bits, fits the 64-bit accumulators.
    const uint32_t wordsPerGroup = groupBytes * 8 / bits;
    const uint64_t mask = (1u << bits) - 1;
    for (uint32_t at = 0; at + groupBytes <= length; at += groupBytes) {
        uint64_t in = 0;
        // The whole group is read before a byte of it is written, which is what makes the rewrite
        // in place possible.
        for (uint32_t i = 0; i < groupBytes; ++i)
            in = (in << 8) | data[at + i];
        uint64_t out = 0;
        for (uint32_t w = 0; w < wordsPerGroup; ++w) {
            // With 3-bit words the first one sits at bit 21 of the 24 and moves to bit 0, so bytes
            // 20 00 00 become 01 00 00.
            const uint64_t word = (in >> (groupBytes * 8 - bits * (w + 1))) & mask;
            out |= word << (bits * w);
        }
        for (uint32_t i = 0; i < groupBytes; ++i)
            data[at + i] = static_cast<uint8_t>(out >> (8 * i));
    }
}

} // namespace

void RepackG726(uint8_t* data, uint32_t length, uint32_t bits)
{
    // Words of 2 and 4 bits do not cross a byte boundary, so a byte can be looked up alone; words
    // of 3 and 5 bits do cross it and need whole groups. Another width leaves the data unchanged.
    switch (bits) {
    case 2:
        for (uint32_t i = 0; i < length; ++i)
            data[i] = kRepack.Bits2[data[i]];
        break;
    case 4:
        for (uint32_t i = 0; i < length; ++i)
            data[i] = kRepack.Bits4[data[i]];
        break;
    case 3:
        RepackGroups(data, length, 3, 3);
        break;
    case 5:
        RepackGroups(data, length, 5, 5);
        break;
    default:
        break;
    }
}

AudioPacketHandlerBase::AudioPacketHandlerBase(YXRTSP::IMediaBuffer* mediaBuffer, const char* description,
                                               uint32_t subtype, bool formatChanged)
    : AudioMediaSessionPacketHandler(mediaBuffer)
{
    m_description = description;
    m_audioSubtype = subtype;
    m_formatChanged = formatChanged ? 1 : 0;
}

uint8_t* AudioPacketHandlerBase::UnitInBuffer(uint32_t unitSize, uint32_t& granted)
{
    granted = 0;
    if (!m_mediaBuffer || !m_mediaBuffer->GetData() || m_mediaBuffer->GetCapacity() < unitSize)
        return nullptr;
    uint8_t* data = m_mediaBuffer->GetBuffer(unitSize, &granted);
    // A grant smaller than the unit, even 0, is passed on, so callers must work with granted and
    // not with the size they asked for; a larger one counts as a failure.
    if (!data || granted > unitSize) {
        granted = 0;
        return nullptr;
    }
    return data;
}

void AudioPacketHandlerBase::UpdateSamplesPerPacket(uint32_t count)
{
    if (count == m_samplesPerPacket)
        return;
    // The larger count is put first because the values are unsigned. From 160, a count of 168
    // leaves the flag alone and 240 raises it.
    const uint32_t difference = count > m_samplesPerPacket ? count - m_samplesPerPacket : m_samplesPerPacket - count;
    if (difference > 8)
        m_formatChanged = 1;
    // Small changes are stored too, so the next count is compared with the latest one, not with
    // the last one that raised the flag.
    m_samplesPerPacket = count;
}

G726AudioPacketHandler::G726AudioPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer, uint32_t bits,
                                               const char* description, uint32_t bitRate)
    : AudioPacketHandlerBase(mediaBuffer, description, AudioSubtypeG726, true),
      m_bits(bits),
      m_unitBitRate(bitRate)
{
}

uint32_t G726AudioPacketHandler::HandleFrame(uint32_t frameSize, uint64_t)
{
    uint32_t granted;
    uint8_t* data = UnitInBuffer(frameSize, granted);
    if (!data)
        return 0;
    m_bitRate = m_unitBitRate;
    // 160 bytes of 4-bit words are 320 samples. The product is formed in 64 bits because the size
    // times 8 can exceed 32 bits.
    UpdateSamplesPerPacket(static_cast<uint32_t>(static_cast<uint64_t>(frameSize) * 8 / m_bits));
    if (granted == 0)
        return 0;
    RepackG726(data, granted, m_bits);
    return granted;
}

// The rate in these four constructors is the word width times 8000 samples a second: 2 bits make
// 16000 and 5 bits make 40000.
G726_16AudioPacketHandler::G726_16AudioPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer)
    : G726AudioPacketHandler(mediaBuffer, 2, "Generic G726-16 audio", 16000)
{
}

G726_24AudioPacketHandler::G726_24AudioPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer)
    : G726AudioPacketHandler(mediaBuffer, 3, "G726-24", 24000)
{
}

G726_32AudioPacketHandler::G726_32AudioPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer)
    : G726AudioPacketHandler(mediaBuffer, 4, "G726-32", 32000)
{
}

G726_40AudioPacketHandler::G726_40AudioPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer)
    : G726AudioPacketHandler(mediaBuffer, 5, "G726-40", 40000)
{
}

L16AudioPacketHandler::L16AudioPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer)
    : AudioPacketHandlerBase(mediaBuffer, "L16", AudioSubtypeMuLaw, false)
{
}

uint32_t L16AudioPacketHandler::HandleFrame(uint32_t frameSize, uint64_t)
{
    uint32_t granted;
    uint8_t* data = UnitInBuffer(frameSize, granted);
    if (!data)
        return 0;
    // An odd last byte is neither swapped here nor converted later, since LinearBufferToMuLaw
    // halves the length in the same way: 321 bytes give 160 samples.
    const uint32_t samples = granted / 2;
    for (uint32_t i = 0; i < samples; ++i) {
        const uint8_t high = data[2 * i];
        data[2 * i] = data[2 * i + 1];
        data[2 * i + 1] = high;
    }
    UpdateSamplesPerPacket(granted);
    // In place: µ-law byte i lands on bytes already read, so units of any length convert.
    return LinearBufferToMuLaw(data, reinterpret_cast<const int16_t*>(data), granted);
}

PcmMuLawAudioPacketHandler::PcmMuLawAudioPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer, uint8_t isALaw)
    : AudioPacketHandlerBase(mediaBuffer, "PCM-MuLaw", AudioSubtypeMuLaw, false),
      isALaw(isALaw)
{
}

uint32_t PcmMuLawAudioPacketHandler::HandleFrame(uint32_t frameSize, uint64_t)
{
    uint32_t granted;
    uint8_t* data = UnitInBuffer(frameSize, granted);
    if (!data)
        return 0;
    if (isALaw)
        ALawBufferToMuLaw(data, data, granted);
    // A G.711 code is one byte, so the byte count is also the sample count.
    UpdateSamplesPerPacket(granted);
    return granted;
}

AACAudioPacketHandler::AACAudioPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer)
    : AudioPacketHandlerBase(mediaBuffer, "AAC", AudioSubtypeAac, true)
{
}

uint32_t AACAudioPacketHandler::HandleFrame(uint32_t frameSize, uint64_t)
{
    // The limit keeps the size within its header field and also keeps the addition of 4 below from
    // overflowing.
    if (frameSize == 0 || frameSize > MaxUnitSize || !m_mediaBuffer)
        return 0;
    uint8_t* data = m_mediaBuffer->GetData();
    if (!data || m_mediaBuffer->GetCapacity() < frameSize)
        return 0;

    const uint32_t needed = frameSize + 4;
    uint32_t granted = 0;
    if (m_mediaBuffer->GetCapacity() < needed) {
        // The buffer must grow, which discards its contents: keep the unit aside meanwhile.
        m_spare.assign(data, data + frameSize);
        data = m_mediaBuffer->GetBuffer(needed, &granted);
        if (!data || granted < needed)
            return 0;
        std::memcpy(data + 4, m_spare.data(), frameSize);
    } else {
        data = m_mediaBuffer->GetBuffer(needed, &granted);
        if (!data || granted < needed)
            return 0;
        // Source and destination overlap once the unit is longer than four bytes, so memcpy would
        // not do here.
        std::memmove(data + 4, data, frameSize);
    }
    // AU-headers-length 16 bits, then AU-size (13 bits) and AU-Index 0 (3 bits).
    const uint32_t auHeader = frameSize << 3;
    // The first field counts bits, 0x0010 for one 16-bit header. A unit of 300 bytes gives 300 <<
    // 3 = 0x0960, so the section is 00 10 09 60; the largest unit, 8191, gives 0xFFF8 and still
    // fits.
    data[0] = 0x00;
    data[1] = 0x10;
    data[2] = static_cast<uint8_t>(auHeader >> 8);
    data[3] = static_cast<uint8_t>(auHeader);
    return needed;
}
