#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/MediaSessionPacketHandler.h"

// Audio handlers: each turns one RTP audio unit at the start of the session's audio buffer into
// the frame the host receives, in place. The host always gets G.726 in the RFC 3551 packing,
// G.711 as µ-law and AAC behind an RFC 3640 AU header section. Units that do not lie wholly in
// the buffer are dropped (0), as is any unit that would have to be delivered half-made.

// Audio subtype codes that name the delivered form.
enum AudioSubtype : uint32_t {
    AudioSubtypeMuLaw = 0, // also for L16 and A-law input
    AudioSubtypeAac = 4,
    AudioSubtypeG726 = 5,
};

// Shared work of the audio handlers.
class AudioPacketHandlerBase : public AudioMediaSessionPacketHandler {
protected:
    AudioPacketHandlerBase(YXRTSP::IMediaBuffer* mediaBuffer, const char* description, uint32_t subtype,
                           bool formatChanged);

    // The unit's bytes at the start of the buffer, or null when the buffer has no storage or does not
    // hold the whole unit (growing it now would discard the unit). `granted` is the usable size.
    uint8_t* UnitInBuffer(uint32_t unitSize, uint32_t& granted);
    // Stores a new samples-per-packet count; a change of more than 8 is worth telling the host.
    void UpdateSamplesPerPacket(uint32_t count);
};

// G.726 with `bits` per code word, arriving with the first code word in the most significant bits
// of a group (1, 3 or 5 bytes) and delivered with it in the least significant bits.
class G726AudioPacketHandler : public AudioPacketHandlerBase {
public:
    uint32_t HandleFrame(uint32_t frameSize, uint64_t timestamp) override;
    uint32_t GetBitsPerCodeWord() const { return m_bits; }

protected:
    G726AudioPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer, uint32_t bits, const char* description, uint32_t bitRate);

private:
    uint32_t m_bits;
    uint32_t m_unitBitRate;
};

class G726_16AudioPacketHandler : public G726AudioPacketHandler {
public:
    explicit G726_16AudioPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer);
};

class G726_24AudioPacketHandler : public G726AudioPacketHandler {
public:
    explicit G726_24AudioPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer);
};

class G726_32AudioPacketHandler : public G726AudioPacketHandler {
public:
    explicit G726_32AudioPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer);
};

class G726_40AudioPacketHandler : public G726AudioPacketHandler {
public:
    explicit G726_40AudioPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer);
};

// Repacks `length` bytes of G.726 code words of `bits` (2 to 5) bits in place; a partial last group
// is left as it is.
void RepackG726(uint8_t* data, uint32_t length, uint32_t bits);

// Big-endian 16-bit linear samples, delivered as µ-law (half as many bytes), converted in place.
class L16AudioPacketHandler : public AudioPacketHandlerBase {
public:
    explicit L16AudioPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer);
    uint32_t HandleFrame(uint32_t frameSize, uint64_t timestamp) override;
};

// G.711: µ-law passes unchanged, A-law is converted to µ-law in place.
class PcmMuLawAudioPacketHandler : public AudioPacketHandlerBase {
public:
    PcmMuLawAudioPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer, uint8_t isALaw);
    uint32_t HandleFrame(uint32_t frameSize, uint64_t timestamp) override;
    uint8_t IsALaw() const { return isALaw; }

private:
    uint8_t isALaw;
};

// One AAC access unit (MPEG4-GENERIC, without its AU header section) gets the section for one
// unit with 13-bit sizes and 3-bit indices in front.
class AACAudioPacketHandler : public AudioPacketHandlerBase {
public:
    // The 13-bit AU-size field holds sizes below this.
    static constexpr uint32_t MaxUnitSize = 8191;

    explicit AACAudioPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer);
    uint32_t HandleFrame(uint32_t frameSize, uint64_t timestamp) override;

private:
    // Holds a unit while the buffer grows, since growing keeps no contents.
    std::vector<uint8_t> m_spare;
};
