/*
 * Keeps a received packet in one fixed buffer, where fHead <= fEnd <= fTotalSize holds after each
 * operation, so the unsigned subtractions in dataSize() and freeRoom() cannot wrap.
 */
#include "TransportBufferedPacket.hh"

#include <cstring>
#include <new>

namespace transport {

TransportBufferedPacket::TransportBufferedPacket(unsigned totalBufferSize)
{
    // A failed allocation gives a total size of 0, so appendData() then refuses all but empty
    // data.
    fBuf = new (std::nothrow) uint8_t[totalBufferSize ? totalBufferSize : 1];
    fTotalSize = fBuf ? totalBufferSize : 0;
}

TransportBufferedPacket::~TransportBufferedPacket()
{
    delete[] fBuf;
}

void TransportBufferedPacket::reset()
{
    fHead = fEnd = 0;
    // Per packet: an empty sender is its length alone, without clearing the whole address.
    fFrom.length = 0;
    fFrom.addr.ss_family = AF_UNSPEC;
    fReceptionTime = {0, 0};
}

Boolean TransportBufferedPacket::appendData(uint8_t const* data, unsigned size)
{
    if (size > freeRoom())
        return False;
    // Keeps memcpy from being handed a null pointer when there is nothing to copy.
    if (size)
        memcpy(fBuf + fEnd, data, size);
    fEnd += size;
    return True;
}

Boolean TransportBufferedPacket::skip(unsigned n)
{
    if (n > dataSize())
        return False;
    fHead += n;
    return True;
}

Boolean TransportBufferedPacket::removePadding(unsigned n)
{
    if (n > dataSize())
        return False;
    fEnd -= n;
    return True;
}

} // namespace transport
