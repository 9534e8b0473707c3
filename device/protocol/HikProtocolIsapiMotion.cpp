// Motion detection on the ISAPI: the device carries the grid itself as the hexadecimal gridMap,
// copied both ways unchanged, and a sensitivity on a scale of its own.

#include "device/protocol/HikProtocolIsapi.h"
#include "device/protocol/MotionReplies.h"

#include "core/ipPlugin.h"
#include "device/CDevice.h"
#include "device/CInput.h"

#include <tinyxml.h>

#include <algorithm>

namespace hik {

namespace {

// Device values 1 to 5 (the small scale) as levels.
const int32_t SmallScaleLevels[5] = {1, 3, 5, 7, 10};

// Rounds up to whole bytes, so 22 columns take (22 + 7) / 8 = 3 bytes. The sum is 64 bits wide
// because a column count near the 32-bit limit would overflow when 7 is added.
int64_t BytesPerRow(int64_t columns)
{
    return (columns + 7) / 8;
}

// Gives -1 for anything else, the terminating null included, which is what keeps HexByte from
// reading past the end of a text.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Two characters as a hexadecimal number: reading stops at the first that is no digit.
uint8_t HexByte(const char* text)
{
    // "A5" gives 10 * 16 + 5 = 165. If only the first character is a digit, it lands in the low
    // half: "4x" gives 4.
    int value = 0;
    for (int k = 0; k < 2; ++k) {
        const int digit = HexDigit(text[k]);
        if (digit < 0)
            break;
        value = value * 16 + digit;
    }
    return uint8_t(value);
}

} // namespace

// Negative sizes are refused before the product is formed. Zero passes, so callers that need a
// real grid test for it themselves.
bool CHikProtocolIsapi::FitsGrid(int32_t rows, int32_t columns)
{
    return rows >= 0 && columns >= 0 && int64_t(rows) * BytesPerRow(columns) <= int64_t(MotionGridSize);
}

// The grid size comes from the input, not from the text, so rows and columns must be set before
// this is called. Refused sizes or a short text leave the old grid untouched.
void CHikProtocolIsapi::DecodeGridMap(CInput* input, const std::string& text)
{
    if (input == nullptr)
        return;
    const int32_t rows = input->GetMotionGridRows();
    const int32_t columns = input->GetMotionGridColumns();
    if (rows < 1 || !FitsGrid(rows, columns))
        return;
    const int64_t bytes = int64_t(rows) * BytesPerRow(columns);
    // Two characters make a byte: 18 rows of 22 columns need 54 bytes and so 108 characters.
    // Anything beyond that is ignored.
    if (int64_t(text.size()) < 2 * bytes)
        return;
    for (int64_t i = 0; i < bytes; ++i)
        input->Grid().SetByte(uint32_t(i), HexByte(text.c_str() + 2 * i));
}

// The inverse of DecodeGridMap, with the same byte order and lower-case digits. An input without a
// usable grid gives an empty text.
std::string CHikProtocolIsapi::EncodeGridMap(CInput* input)
{
    static const char digits[] = "0123456789abcdef";
    if (input == nullptr)
        return std::string();
    const int32_t rows = input->GetMotionGridRows();
    const int32_t columns = input->GetMotionGridColumns();
    if (rows < 1 || columns < 1 || !FitsGrid(rows, columns))
        return std::string();
    const int64_t bytes = int64_t(rows) * BytesPerRow(columns);
    std::string text;
    text.reserve(size_t(2 * bytes));
    for (int64_t i = 0; i < bytes; ++i) {
        const uint8_t value = input->Grid().Byte(uint32_t(i));
        // High half first, as HexByte reads it: 165 becomes "a5".
        text += digits[value >> 4];
        text += digits[value & 0x0F];
    }
    return text;
}

std::string CHikProtocolIsapi::ScaleSensitivityLevel(int32_t level, const SensitivityRange& range)
{
    // Multiplied before dividing, in 64 bits, so small maxima keep their precision and large ones
    // don't overflow. With a maximum of 100, level 6 gives 60; with 5, level 7 gives 35 / 10 = 3.
    int64_t value = int64_t(range.maximum) * level / 10;
    // Small scales can round down to 0: level 1 of a maximum of 5 does, and the minimum lifts it
    // back into the range. The maximum is applied last and wins if the two conflict.
    value = std::max<int64_t>(value, range.minimum);
    value = std::min<int64_t>(value, range.maximum);
    return std::to_string(value);
}

int32_t CHikProtocolIsapi::ParseSensitivityLevel(const std::string& text)
{
    const int32_t n = ReadDecimal(text.c_str());
    // The number alone decides the scale: 3 is looked up and gives level 5, while 60 is divided
    // and gives 6.
    const int32_t level = n >= 1 && n <= 5 ? SmallScaleLevels[n - 1] : n / 10;
    // Values such as 0 or 6 divide down to 0 and are raised to level 1; anything above 100 is held
    // at 10.
    return std::max(1, std::min(10, level));
}

bool CHikProtocolIsapi::OnMotionDetection(TiXmlHandle reply, CInput* input)
{
    if (input == nullptr)
        return false;
    CDevice& device = *m_device;
    TiXmlHandle motion = reply.FirstChild("MotionDetection");
    bool wasOff = false;
    if (!ReadMotionEnabled(device, motion, wasOff))
        return false;
    // The write-back depends on the rewrite object's permission. Reading the rest of the reply
    // goes on either way.
    if (wasOff) {
        CMotionRewrite rewrite(*this, *input);
        if (rewrite.Allowed())
            PutMotionDetection(reply, int32_t(input->GetNumber()));
    }

    TiXmlHandle grid = motion.FirstChild("Grid");
    const char* rowsText = ElementText(grid.FirstChild("rowGranularity"));
    if (rowsText == nullptr) {
        LogMissingMotionElement(device, "'rowGranularity' ");
        return false;
    }
    const char* columnsText = ElementText(grid.FirstChild("columnGranularity"));
    const int32_t rows = ReadDecimal(rowsText);
    // Without a column count the input's present one stands in, so that the new row count can
    // still be checked against the grid's size.
    const int32_t columns = columnsText != nullptr ? ReadDecimal(columnsText) : input->GetMotionGridColumns();
    // Both sizes are checked together: the grid must hold rows of (columns + 7) / 8 bytes.
    if (!FitsGrid(rows, columns)) {
        ipPlugin::Log(LogError,
                      "%s - Motion grid of %d rows and %d columns does not fit the input's %u bytes; "
                      "the reply is ignored",
                      device.GetLogName().c_str(), rows, columns, unsigned(MotionGridSize));
        return false;
    }
    // Kept even if the column count turns out to be missing below: the check above used the
    // input's own columns, so the stored pair still fits the grid.
    input->SetMotionGridRows(rows);
    if (columnsText == nullptr) {
        LogMissingMotionElement(device, "'columnGranularity' ");
        return false;
    }
    // Rows and columns are both stored before the gridMap is read, because DecodeGridMap takes its
    // dimensions from the input.
    input->SetMotionGridColumns(columns);

    TiXmlHandle layout = motion.FirstChild("MotionDetectionLayout");
    bool changed = false;
    // The ISAPI's own scale reaches the shared reader as a function, which turns the device's text
    // into a level from 1 to 10.
    if (!ReadMotionSensitivity(device, layout, *input, &ParseSensitivityLevel, changed))
        return false;

    const char* gridMap = ElementText(layout.FirstChild("layout").FirstChild("gridMap"));
    if (gridMap != nullptr) {
        DecodeGridMap(input, gridMap);
        changed = true;
    }

    // The pending flag is touched only while the device runs; otherwise the new values are stored
    // in the input without it.
    if (device.IsRunning())
        device.SetDescriptionPending(changed);
    return true;
}

// Edits a motion document already fetched from the device and sends it back, so elements this code
// doesn't know survive. The row stride is unused, as EncodeGridMap works out its row length from
// the columns.
bool CHikProtocolIsapi::UpdateMotionDetectionRegion(TiXmlHandle reply, CInput* input, int32_t)
{
    TiXmlElement* motion = reply.FirstChild("MotionDetection").ToElement();
    if (motion == nullptr) {
        ipPlugin::Log(LogWarning, "%s - UpdateMotionDetectionRegion called with invalid XML.",
                      m_device->GetLogName().c_str());
        return false;
    }
    TiXmlElement* layout = motion->FirstChildElement("MotionDetectionLayout");
    TiXmlElement* inner = layout != nullptr ? layout->FirstChildElement("layout") : nullptr;
    TiXmlElement* gridMap = inner != nullptr ? inner->FirstChildElement("gridMap") : nullptr;
    // The gridMap element is replaced, never created: a document without one is not sent.
    if (gridMap == nullptr || input == nullptr)
        return false;
    SetElementText(gridMap, EncodeGridMap(input));
    // The PUT carries the grid alone: a sensitivity in it would undo a sensitivity change in flight.
    TiXmlElement* sensitivity = layout->FirstChildElement("sensitivityLevel");
    // RemoveChild also deletes the element, so the pointer must not be used after it.
    if (sensitivity != nullptr && sensitivity->FirstChild() != nullptr)
        layout->RemoveChild(sensitivity);
    PutMotionDetection(reply, int32_t(input->GetNumber()));
    return false;
}

bool CHikProtocolIsapi::UpdateMotionSensitivity(TiXmlHandle reply, int32_t level, CInput* input)
{
    TiXmlElement* motion = reply.FirstChild("MotionDetection").ToElement();
    if (motion == nullptr) {
        ipPlugin::Log(LogWarning, "%s - UpdateMotionSensitivity called with invalid XML.",
                      m_device->GetLogName().c_str());
        return false;
    }
    TiXmlElement* layout = motion->FirstChildElement("MotionDetectionLayout");
    TiXmlElement* sensitivity = layout != nullptr ? layout->FirstChildElement("sensitivityLevel") : nullptr;
    // An absent or empty sensitivityLevel ends the update before anything is changed or sent.
    if (sensitivity == nullptr || sensitivity->FirstChild() == nullptr || input == nullptr)
        return false;
    // The level is held within 1 to 10 first, then scaled to the range stored in the input.
    SetElementText(sensitivity, ScaleSensitivityLevel(std::max(1, std::min(10, level)), input->motionSensitivityRange));
    // The PUT carries the sensitivity alone: the grid in it could be older than the input's.
    TiXmlElement* inner = layout->FirstChildElement("layout");
    TiXmlElement* gridMap = inner != nullptr ? inner->FirstChildElement("gridMap") : nullptr;
    if (gridMap != nullptr)
        inner->RemoveChild(gridMap);
    // The document read afterwards goes to OnMotionDetection, so the input's stored level comes
    // from the device's answer, not from the level asked for here.
    PutThenGet(reply, GetMotionDetectionPath(int32_t(input->GetNumber())),
               Bind(&IHikProtocol::OnMotionDetection, input));
    return false;
}

} // namespace hik
