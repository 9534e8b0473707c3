#pragma once
// Payload formats whose packets carry their units as they are: G.711, L16, G.726 (one unit per
// packet) and metadata or other streams framed by the marker bit (doNormalMBitRule). 'offset'
// bytes at the start of each payload are skipped.

#include "MultiFramedRTPSource.hh"

#include <string>

class SimpleRTPSource : public MultiFramedRTPSource {
public:
    static SimpleRTPSource* createNew(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                      unsigned rtpTimestampFrequency, char const* mimeTypeString, unsigned offset = 0,
                                      Boolean doNormalMBitRule = True);
    char const* MIMEtype() const override;

protected:
    SimpleRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                    unsigned rtpTimestampFrequency, char const* mimeTypeString, unsigned offset,
                    Boolean doNormalMBitRule);

private:
    class OffsetReader : public SimplePayloadReader {
    public:
        OffsetReader(unsigned offset, bool useMarker)
            : SimplePayloadReader(useMarker),
              fOffset(offset)
        {
        }
        void beginPacket(const uint8_t* payload, unsigned size, bool marker, bool afterLoss) override
        {
            unsigned skip = fOffset < size ? fOffset : size;
            SimplePayloadReader::beginPacket(payload + skip, size - skip, marker, afterLoss);
        }

    private:
        unsigned fOffset;
    };

    OffsetReader fReaderImpl;
    std::string fMIMEType;
};
