/*
 * Decodes a comma-separated Base64 list in two passes: the first counts the pieces to size the
 * record array, the second walks the same text and gives each piece's bytes to its record.
 */
#include "SPropParameterSets.hh"

#include <cstring>

#include "Base64.hh"

SPropRecord* parseSPropParameterSets(char const* sPropParameterSetsStr, unsigned& numSPropRecords)
{
    numSPropRecords = 0;
    if (!sPropParameterSetsStr || !*sPropParameterSetsStr)
        return nullptr;

    const char* text = sPropParameterSetsStr;
    const size_t length = std::strlen(text);
    // There is one more piece than commas, so "a,b" gives 2 and "a," still gives 2, the last one
    // empty.
    unsigned count = 1;
    for (size_t i = 0; i < length; ++i)
        if (text[i] == ',')
            ++count;

    SPropRecord* records = new SPropRecord[count];
    const char* piece = text;
    for (unsigned n = 0; n < count; ++n) {
        const char* comma = std::strchr(piece, ',');
        const unsigned pieceLength = static_cast<unsigned>(comma ? comma - piece : text + length - piece);
        records[n].sPropBytes = base64Decode(piece, pieceLength, records[n].sPropLength);
        piece = comma ? comma + 1 : text + length;
    }
    numSPropRecords = count;
    return records;
}
