#pragma once
// ffmpeg-made H.264 and H.265 clips cut into NAL units and RTP packets for the scripted peer, so a
// test can replay a real encoder's stream with packets left out, cut or timed as it likes.

#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "RtspInputTestSupport.h"
#include "ScriptedRtspPeer.h"

namespace rtsptest {

enum class NalCodec { H264, H265 };

// Encodes a lavfi test picture for 'seconds' into an elementary stream; empty (with 'error') when
// ffmpeg fails.
inline std::string MakeClip(const std::string& name, const std::string& source, double seconds,
                            const std::string& codecOptions, std::string* error)
{
    std::string path = TempPath(name);
    int status = 0;
    *error = RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i " + source + " -t " + std::to_string(seconds) + " " +
                            codecOptions + " " + path,
                        &status);
    if (status != 0)
        return std::string();
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path.c_str());
    return data;
}

struct Nal {
    std::string bytes;
    size_t picture;     // the picture it belongs to (units before a slice belong to that slice's picture)
    bool slice;         // a coded slice (segment)
    bool lastOfPicture; // the picture's last slice
    bool key;           // a slice of an IDR (IRAP) picture
};

inline uint8_t NalType(const std::string& unit, NalCodec codec)
{
    uint8_t first = static_cast<uint8_t>(unit[0]);
    return codec == NalCodec::H264 ? (first & 0x1F) : ((first >> 1) & 0x3F);
}

// Splits an Annex-B stream into its units and numbers the pictures by their first slices.
inline std::vector<Nal> SplitAnnexB(const std::string& es, NalCodec codec = NalCodec::H264)
{
    std::vector<size_t> starts; // first byte after each start code
    for (size_t i = 0; i + 3 <= es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<Nal> nals;
    size_t pictures = 0;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : es.size();
        while (end > starts[k] && es[end - 1] == 0)
            --end; // the zero byte of a 4-byte start code
        std::string unit = es.substr(starts[k], end - starts[k]);
        if (unit.size() < 3)
            continue;
        uint8_t type = NalType(unit, codec);
        bool slice = codec == NalCodec::H264 ? (type >= 1 && type <= 5) : type <= 31;
        bool key = codec == NalCodec::H264 ? type == 5 : (type >= 16 && type <= 23);
        // first_mb_in_slice 0 is the single bit 1; first_slice_segment_in_pic_flag is a bit of its own.
        bool first = slice && (static_cast<uint8_t>(unit[codec == NalCodec::H264 ? 1 : 2]) & 0x80);
        if (first)
            ++pictures;
        nals.push_back({unit, pictures, slice, false, key});
    }
    // Units are numbered by the picture they precede or belong to: shift to zero-based pictures
    // and mark each picture's last slice.
    for (Nal& n : nals)
        n.picture = n.picture == 0 ? 0 : n.picture - 1;
    for (size_t k = 0; k < nals.size(); ++k) {
        if (!nals[k].slice)
            continue;
        bool last = true;
        for (size_t j = k + 1; j < nals.size(); ++j) {
            if (!nals[j].slice)
                continue;
            last = nals[j].picture != nals[k].picture;
            break;
        }
        nals[k].lastOfPicture = last;
    }
    // Parameter sets before a picture's first slice belong to that picture.
    for (size_t k = nals.size(); k-- > 0;) {
        if (!nals[k].slice && k + 1 < nals.size())
            nals[k].picture = nals[k + 1].picture;
    }
    return nals;
}

inline size_t PictureCount(const std::vector<Nal>& nals)
{
    return nals.empty() ? 0 : nals.back().picture + 1;
}

// One RTP packet of a clip, framed for interleaved channel 0.
struct ClipPacket {
    std::string framed;
    size_t picture;
    size_t nal; // index of the unit it carries (part of)
    bool firstOfNal;
    uint16_t seq;
};

// Single NAL unit packets, or fragmentation units (FU-A, H.265 FU) for units above 'chunk' bytes;
// the marker on a picture's last packet; pictures 'ticks' of 90 kHz apart.
inline std::vector<ClipPacket> Packetize(const std::vector<Nal>& nals, NalCodec codec, uint16_t firstSeq, uint32_t ssrc,
                                         uint32_t ticks = 9000, size_t chunk = 1200)
{
    std::vector<ClipPacket> out;
    uint16_t seq = firstSeq;
    const size_t header = codec == NalCodec::H264 ? 1 : 2;
    for (size_t k = 0; k < nals.size(); ++k) {
        const Nal& nal = nals[k];
        uint32_t timestamp = static_cast<uint32_t>(nal.picture * ticks);
        if (nal.bytes.size() <= chunk) {
            out.push_back(
                {InterleavedRtp(0, 96, nal.lastOfPicture, seq, timestamp, ssrc, nal.bytes), nal.picture, k, true, seq});
            ++seq;
            continue;
        }
        uint8_t type = NalType(nal.bytes, codec);
        for (size_t at = header; at < nal.bytes.size(); at += chunk) {
            bool first = at == header, last = at + chunk >= nal.bytes.size();
            std::string payload;
            if (codec == NalCodec::H264) {
                uint8_t h = static_cast<uint8_t>(nal.bytes[0]);
                payload = {static_cast<char>((h & 0xE0) | 28),
                           static_cast<char>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type)};
            } else {
                uint8_t h0 = static_cast<uint8_t>(nal.bytes[0]);
                payload = {static_cast<char>((h0 & 0x81) | (49 << 1)), nal.bytes[1],
                           static_cast<char>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type)};
            }
            payload += nal.bytes.substr(at, chunk);
            out.push_back({InterleavedRtp(0, 96, last && nal.lastOfPicture, seq, timestamp, ssrc, payload), nal.picture,
                           k, first, seq});
            ++seq;
        }
    }
    return out;
}

// The packets that 'keep' lets through, back to back.
inline std::string Join(const std::vector<ClipPacket>& packets,
                        const std::function<bool(const ClipPacket&)>& keep = nullptr)
{
    std::string out;
    for (const ClipPacket& p : packets)
        if (!keep || keep(p))
            out += p.framed;
    return out;
}

// The SDP of one H.264 or H.265 video track, with optional format parameters.
inline std::string NalSdp(NalCodec codec, const std::string& fmtp = std::string())
{
    if (codec == NalCodec::H264)
        return MakeSdp({VideoSection("H264", 96, "v", fmtp.empty() ? "packetization-mode=1" : fmtp)});
    return MakeSdp({VideoSection("H265", 96, "v", fmtp)});
}

// Input 0 of 'device' as device control sets it up (size-tolerant, over TCP), streaming from a
// scripted peer of its own that answers with 'sdp' and sends 'stream' after every PLAY (or does
// what its afterPlay is set to).
class ScriptedInput {
public:
    ScriptedInput(uint32_t device, const std::string& sdp, const std::string& stream, VideoCodecId codec, int32_t width,
                  int32_t height, const std::string& fragment = std::string())
        : m_device(device),
          m_fragment(fragment),
          input(nullptr, device, 0, 0, true)
    {
        MakePeer(sdp, [stream](int socket) { SendAll(socket, stream); });
        input.SetName("scripted");
        input.SetCodec(codec);
        input.SetExpectedSize(width, height);
        ConfigureInput(input, peer->Port(), "cam", StreamSchemeRtspTcp, "", "", m_fragment);
    }

    std::vector<testhost::Packet> Video(const testhost::TestHost& host) const
    {
        return PacketsFor(host.Packets(), 1, VideoAddress(m_device, 0));
    }
    std::vector<testhost::Packet> Audio(const testhost::TestHost& host) const
    {
        return PacketsFor(host.Packets(), 2, AudioAddress(m_device, 0));
    }
    bool Run(double seconds, const std::function<bool()>& done)
    {
        std::vector<ZelmarRTSPInput*> inputs{&input};
        return RunUntil(inputs, 300, seconds, done);
    }
    // Drops the stream and connects again, to a fresh peer playing the same: the scripted peer
    // numbers interleaved channels across its connections.
    void Reconnect()
    {
        input.Disconnect(true);
        MakePeer(peer->sdp, peer->afterPlay);
        ConfigureInput(input, peer->Port(), "cam", StreamSchemeRtspTcp, "", "", m_fragment);
    }

private:
    void MakePeer(const std::string& sdp, std::function<void(int)> afterPlay)
    {
        std::unique_ptr<ScriptedRtspPeer> fresh(new ScriptedRtspPeer);
        fresh->sdp = sdp;
        fresh->afterPlay = std::move(afterPlay);
        peer = std::move(fresh);
    }

    uint32_t m_device;
    std::string m_fragment;

public:
    std::unique_ptr<ScriptedRtspPeer> peer; // outlives the input, which says TEARDOWN to it
    ZelmarRTSPInput input;
};

} // namespace rtsptest
