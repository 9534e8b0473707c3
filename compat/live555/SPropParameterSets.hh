#pragma once

// One parameter set decoded from an SDP "sprop-parameter-sets" (or "sprop-vps"/"sprop-sps"/
// "sprop-pps") value.
class SPropRecord {
public:
    SPropRecord() = default;
    ~SPropRecord() { delete[] sPropBytes; }
    SPropRecord(const SPropRecord&) = delete;
    SPropRecord& operator=(const SPropRecord&) = delete;

    unsigned sPropLength = 0;
    unsigned char* sPropBytes = nullptr;
};

// Splits the comma-separated value and Base64-decodes each piece. Returns an array made with
// new[] (free it with delete[]) of numSPropRecords records, or null with a count of 0 when the
// value is null or empty.
SPropRecord* parseSPropParameterSets(char const* sPropParameterSetsStr, unsigned& numSPropRecords);
