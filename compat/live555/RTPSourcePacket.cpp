/*
 * Checks and decodes one packet in a single pass: a position moves forward past the CSRC list and
 * extension while the end moves back over the padding, and the payload is what remains between.
 * extData points into the caller's bytes and is valid only as long as they are. After a false
 * return the header may be partly written.
 */
#include "RTPSourcePacket.hh"

bool parseRTPPacketHeader(const uint8_t* data, unsigned size, RTPPacketHeader& out)
{
    if (data == nullptr || size < 12)
        return false;
    // Every field is written (not the whole header cleared first and then filled): this runs for
    // every packet.
    const uint8_t first = data[0];
    out.version = first >> 6;
    if (out.version != 2)
        return false;
    out.padding = (first & 0x20) != 0;
    out.extension = (first & 0x10) != 0;
    out.csrcCount = first & 0x0F;
    out.marker = (data[1] & 0x80) != 0;
    out.payloadType = data[1] & 0x7F;
    out.seqNum = static_cast<uint16_t>((data[2] << 8) | data[3]);
    out.timestamp = (uint32_t(data[4]) << 24) | (uint32_t(data[5]) << 16) | (uint32_t(data[6]) << 8) | data[7];
    out.ssrc = (uint32_t(data[8]) << 24) | (uint32_t(data[9]) << 16) | (uint32_t(data[10]) << 8) | data[11];
    out.extProfile = 0;
    out.extData = nullptr;
    out.extSize = 0;

    unsigned pos = 12 + 4u * out.csrcCount;
    if (pos > size)
        return false;
    if (out.extension) {
        if (size - pos < 4)
            return false;
        out.extProfile = static_cast<uint16_t>((data[pos] << 8) | data[pos + 1]);
        unsigned words = (unsigned(data[pos + 2]) << 8) | data[pos + 3];
        pos += 4;
        // pos is already known not to exceed size, so this subtraction cannot wrap.
        if (size - pos < words * 4u)
            return false;
        out.extData = data + pos;
        out.extSize = words * 4u;
        pos += words * 4u;
    }
    unsigned end = size;
    if (out.padding) {
        // The last byte counts the padding including itself, hence 0 is refused. With size 100,
        // pos 12 and a count of 4 the payload is 84 bytes.
        unsigned pad = data[size - 1];
        if (pad == 0 || pad > end - pos)
            return false;
        end -= pad;
    }
    out.payloadOffset = pos;
    out.payloadSize = end - pos;
    return true;
}
