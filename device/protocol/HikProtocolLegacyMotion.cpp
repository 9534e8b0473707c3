// Motion detection on the legacy API: the device keeps the grid as region 1 over the whole grid plus
// up to five mask rectangles; the input keeps one bit per cell.

#include "device/protocol/HikProtocolLegacy.h"
#include "device/protocol/MotionRegionBuilder.h"
#include "device/protocol/MotionReplies.h"

#include "core/ipPlugin.h"
#include "device/CDevice.h"
#include "device/CInput.h"

#include <tinyxml.h>

#include <algorithm>

namespace hik {

namespace {

// The legacy grid is stored as rows of 24 cells; the input's 54 bytes hold 18 of them.
const int32_t LegacyRowCells = 24;
// The device's row count may not exceed what the input's buffer takes: 54 * 8 / 24 = 18.
const int32_t LegacyMaxRows = int32_t(MotionGridSize * 8 / LegacyRowCells);
const int32_t LegacyMaxColumns = LegacyRowCells;
// Regions 2 to 6 are the masks.
const int32_t LegacyMaskRegions = 5;

// Levels 1 to 10.
const char* const LegacySensitivityTexts[10] = {"1", "2", "2", "3", "3", "4", "4", "5", "5", "6"};

struct LegacySensitivityRow {
    const char* text;
    int32_t level;
};

// Neighbouring levels share a text in LegacySensitivityTexts, so a round trip can move a level: 2
// and 3 are both written as "2", which reads as 3, and 8 comes back as 9. Levels 1, 3, 5, 7, 9 and
// 10 return unchanged.
const LegacySensitivityRow LegacySensitivityLevels[] = {{"1", 1}, {"2", 3}, {"3", 5}, {"4", 7}, {"5", 9}, {"6", 10}};

std::string Number(int32_t value)
{
    return std::to_string(value);
}

int32_t HostSensitivity(int32_t level)
{
    return std::max(1, std::min(10, level));
}

// A range test that relies on the order of the device type constants: a type placed between the
// two counts as a motion device too.
bool IsMotionDeviceType(int32_t type)
{
    return type >= DeviceTypeIPCamera && type <= DeviceTypeDVR;
}

// Reads a grid size; false, logged, when the reply has none or one the input cannot hold.
bool ReadGridSize(const CDevice& device, TiXmlHandle grid, const char* name, const char* missing, int32_t limit,
                  int32_t& value)
{
    const char* text = ElementText(grid.FirstChild(name));
    if (text == nullptr) {
        LogMissingMotionElement(device, missing);
        return false;
    }
    // The caller's variable is set before the range test, so after a false return it may hold the
    // rejected number.
    value = ReadDecimal(text);
    if (value < 0 || value > limit) {
        ipPlugin::Log(LogError, "%s - Motion detection %s %d is outside 0 to %d; the reply is ignored",
                      device.GetLogName().c_str(), name, value, limit);
        return false;
    }
    return true;
}

// Region 1: the whole grid, watched.
void AppendWholeGrid(TiXmlHandle document, int32_t rows, int32_t columns)
{
    // Corners run bottom-left, top-left, top-right, bottom-right with y counted upwards: 18 rows
    // and 22 columns give (0,0), (0,18), (22,18), (22,0).
    CHikProtocolLegacy::AppendMotionDetectionRegion(document, "1", "true", "false", "0", "0", "0", Number(rows),
                                                    Number(columns), Number(rows), Number(columns), "0");
}

} // namespace

std::string CHikProtocolLegacy::LevelToLegacySensitivity(int32_t level)
{
    if (level <= 0)
        return "2";
    if (level > 10)
        return std::string();
    return LegacySensitivityTexts[level - 1];
}

// The match is on the exact text. An unlisted one such as "7" yields 0, a level outside 1 to 10
// that ReadMotionSensitivity stores like the others.
int32_t CHikProtocolLegacy::LegacySensitivityToLevel(const std::string& text)
{
    for (const LegacySensitivityRow& row : LegacySensitivityLevels)
        if (text == row.text)
            return row.level;
    return 0;
}

// Adds one region to the document's list; with no list nothing is added and the caller is not
// told. TinyXML's InsertEndChild stores a copy of the node, so an element has to be filled before
// it goes into its parent, and the list comes last.
void CHikProtocolLegacy::AppendMotionDetectionRegion(TiXmlHandle document, const std::string& id,
                                                     const std::string& enabled, const std::string& maskEnabled,
                                                     const std::string& x1, const std::string& y1,
                                                     const std::string& x2, const std::string& y2,
                                                     const std::string& x3, const std::string& y3,
                                                     const std::string& x4, const std::string& y4)
{
    TiXmlElement* list = document.FirstChild("MotionDetection").FirstChild("MotionDetectionRegionList").ToElement();
    if (list == nullptr)
        return;
    TiXmlElement region("MotionDetectionRegion");
    const std::pair<const char*, const std::string*> texts[] = {
        {"maskEnabled", &maskEnabled}, {"enabled", &enabled}, {"id", &id}};
    for (const auto& text : texts) {
        TiXmlElement child(text.first);
        child.InsertEndChild(TiXmlText(text.second->c_str()));
        region.InsertEndChild(child);
    }
    TiXmlElement coordinates("RegionCoordinatesList");
    const std::pair<const std::string*, const std::string*> points[] = {{&x1, &y1}, {&x2, &y2}, {&x3, &y3}, {&x4, &y4}};
    for (const auto& point : points) {
        TiXmlElement corner("RegionCoordinates");
        TiXmlElement x("positionX");
        x.InsertEndChild(TiXmlText(point.first->c_str()));
        TiXmlElement y("positionY");
        y.InsertEndChild(TiXmlText(point.second->c_str()));
        corner.InsertEndChild(x);
        corner.InsertEndChild(y);
        coordinates.InsertEndChild(corner);
    }
    region.InsertEndChild(coordinates);
    list->InsertEndChild(region);
}

// Turns the corner values of one axis, in whatever order, into a start cell and a cell count, cut
// to 0 to limit. The x values 5, 5, 10, 10 with limit 22 give first 5 and width 5. A span wholly
// outside, such as 30 to 40, gives width 0, which the caller drops.
int32_t CHikProtocolLegacy::SpanLow(const int32_t values[], int32_t& first, int32_t limit, int32_t count)
{
    int32_t lo = limit;
    int32_t hi = 0;
    for (int32_t k = 0; k < count; ++k) {
        lo = std::min(lo, values[k]);
        hi = std::max(hi, values[k]);
    }
    first = std::max(lo, 0);
    return std::min(limit, hi) - first;
}

// The device counts y from the bottom, the rows count from the top, so the start comes from the
// highest value. The y values 10, 12, 12, 10 with limit 18 give first 18 - 12 = 6 and height 2:
// rows 6 and 7.
int32_t CHikProtocolLegacy::SpanHigh(const int32_t values[], int32_t& first, int32_t limit, int32_t count)
{
    int32_t lo = limit;
    int32_t hi = 0;
    for (int32_t k = 0; k < count; ++k) {
        lo = std::min(lo, values[k]);
        hi = std::max(hi, values[k]);
    }
    const int32_t top = std::min(limit, hi);
    first = limit - top;
    return top - std::max(lo, 0);
}

// The input comes from the reply's own id, not from the unnamed argument. Values are stored as
// they are read, so a failure half way leaves the earlier ones in place, such as the row count
// when the column count is refused.
bool CHikProtocolLegacy::OnMotionDetection(TiXmlHandle reply, CInput*)
{
    CDevice& device = *m_device;
    TiXmlHandle motion = reply.FirstChild("MotionDetection");
    const char* id = ElementText(motion.FirstChild("id"));
    if (id == nullptr) {
        LogMissingMotionElement(device, "'id' number");
        return false;
    }
    // The id counts from 1, the inputs from 0. The subtraction is done in 64 bits because the
    // lowest 32-bit value minus 1 would overflow.
    const int64_t number = int64_t(ReadDecimal(id)) - 1;
    CInput* input = number >= 0 && number <= INT32_MAX ? device.GetInput(uint32_t(number), 0) : nullptr;
    if (input == nullptr) {
        ipPlugin::Log(LogError, "%s - Error. Input Context %d not found", device.GetLogName().c_str(),
                      int32_t(std::max<int64_t>(number, INT32_MIN)));
        return false;
    }
    const int32_t n = int32_t(input->GetNumber());
    CMotionRewrite rewrite(*this, *input);

    bool wasOff = false;
    if (!ReadMotionEnabled(device, motion, wasOff))
        return false;
    if (wasOff) {
        if (!IsMotionDeviceType(device.GetDeviceType())) {
            ipPlugin::Log(LogError, "%s - Error. Device Type not supported", device.GetLogName().c_str());
            return false;
        }
        // ReadMotionEnabled has already set the reply's element to true, so this document can go
        // back as it is. Reading goes on whether or not the write was allowed.
        if (rewrite.Allowed())
            PutMotionDetection(reply, n);
    }

    TiXmlHandle grid = motion.FirstChild("Grid");
    int32_t rows = 0;
    if (!ReadGridSize(device, grid, "rowGranularity", "'rowGranularity' ", LegacyMaxRows, rows))
        return false;
    input->SetMotionGridRows(rows);
    int32_t columns = 0;
    if (!ReadGridSize(device, grid, "columnGranularity", "'columnGranularity' ", LegacyMaxColumns, columns))
        return false;
    input->SetMotionGridColumns(columns);

    TiXmlHandle list = motion.FirstChild("MotionDetectionRegionList");
    bool changed = false;
    if (!ReadMotionSensitivity(device, list, *input, &LegacySensitivityToLevel, changed))
        return false;

    if (list.FirstChild("MotionDetectionRegion").ToElement() == nullptr) {
        // The list is sure to exist, because ReadMotionSensitivity has just found its element in
        // it. The input's cells stay untouched here; they are filled by a later reply that has
        // regions.
        AppendWholeGrid(reply, rows, columns);
        if (rewrite.Allowed())
            PutMotionDetection(reply, n);
    } else {
        // A row text has 24 cells whatever the column count, so cells past the last column stay 1.
        std::vector<std::string> rowTexts(size_t(rows), std::string(size_t(LegacyRowCells), '1'));
        int32_t masks = 0;
        int32_t firstX = 0, firstTop = 0, firstWidth = 0, firstHeight = 0;
        // TinyXML counts children from 0: index 0 is region 1, which is skipped, and the masks
        // begin at index 1. The first entry without an id ends the search.
        for (int32_t k = 1; k <= LegacyMaskRegions; ++k) {
            TiXmlHandle region = list.Child("MotionDetectionRegion", k);
            if (ElementText(region.FirstChild("id")) == nullptr)
                break;
            ++masks;
            int32_t x[4] = {};
            int32_t y[4] = {};
            TiXmlHandle corners = region.FirstChild("RegionCoordinatesList");
            for (int j = 0; j < 4; ++j) {
                TiXmlHandle corner = corners.Child("RegionCoordinates", j);
                x[j] = ReadDecimal(ElementText(corner.FirstChild("positionX")));
                y[j] = ReadDecimal(ElementText(corner.FirstChild("positionY")));
            }
            int32_t x0 = 0;
            int32_t top = 0;
            const int32_t width = SpanLow(x, x0, columns, 4);
            const int32_t height = SpanHigh(y, top, rows, 4);
            if (k == 1) {
                firstX = x0;
                firstTop = top;
                firstWidth = width;
                firstHeight = height;
            }
            // The fill stays inside the row texts because the spans are cut to the grid and
            // ReadGridSize keeps columns within 24. A mask of x 5 to 10 and y 10 to 12 on 18 rows
            // clears cells 5 to 9 in rows 6 and 7.
            if (top + height <= rows && x0 + width <= columns && height > 0 && width > 0)
                for (int32_t r = top; r < top + height; ++r)
                    std::fill_n(rowTexts[size_t(r)].begin() + x0, width, '0');
        }
        const bool newConfiguration = (input->GetConfigMode() & CInput::ConfigModeNamedByDevice) != 0;
        // The first reply that gets here uses the flag up. The document read again after the
        // DELETE therefore takes the ordinary way, even if it still holds the full mask, and no
        // loop can start.
        input->SetConfigMode(input->GetConfigMode() & ~CInput::ConfigModeNamedByDevice);
        if (newConfiguration && masks == 1 && firstX == 0 && firstTop == 0 && firstWidth == columns &&
            firstHeight == rows) {
            // A device configured anew whose only mask hides everything: drop the mask and read the
            // document again (its regions list is no motion document the handler could read).
            device.SendDelete(GetMotionRegionPath(n, 2).c_str());
            device.SendGet(GetMotionDetectionPath(n).c_str(), Bind(&IHikProtocol::OnMotionDetection, input));
            return true;
        }
        std::string cells;
        for (const std::string& text : rowTexts)
            cells += text;
        input->SetMotionGridBits(cells);
        changed = true;
    }

    if (device.IsRunning())
        device.SetDescriptionPending(changed);
    return true;
}

// Writes the input's cells into the device's motion document: MotionRegionBuilder turns them into
// rectangles, which go in as masks after region 1. The grid size is the one OnMotionDetection
// stored in the input, so that has to have run before.
bool CHikProtocolLegacy::UpdateMotionDetectionRegion(TiXmlHandle reply, CInput* input, int32_t rowStrideBits)
{
    TiXmlHandle motion = reply.FirstChild("MotionDetection");
    if (motion.ToElement() == nullptr) {
        ipPlugin::Log(LogWarning, "%s - UpdateMotionDetectionRegion called with invalid XML.",
                      m_device->GetLogName().c_str());
        return false;
    }
    if (input == nullptr)
        return false;
    MotionRegionBuilder builder(input->GetMotionGridRows(), input->GetMotionGridColumns());
    builder.Build(input->Grid().Data(), MotionGridSize, rowStrideBits);
    const int32_t n = int32_t(input->GetNumber());

    TiXmlHandle list = motion.FirstChild("MotionDetectionRegionList");
    // Gives the same texts as LegacySensitivityTexts by arithmetic: 1 / 2 + 1 = 1, 3 / 2 + 1 = 2,
    // 10 / 2 + 1 = 6.
    if (TiXmlElement* sensitivity = list.FirstChild("sensitivityLevel").ToElement())
        if (ElementText(TiXmlHandle(sensitivity)) != nullptr)
            SetElementText(sensitivity, Number(HostSensitivity(input->GetMotionSensitivity()) / 2 + 1));

    if (list.FirstChild("MotionDetectionRegion").ToElement() != nullptr) {
        // The regions DELETE before this GET left the device's regions in place.
        if (builder.GetCount() >= 2) {
            PutMotionDetection(reply, n);
        } else if (builder.GetCount() == 1) {
            ipPlugin::Log(LogInfo, "%s - Region %d is not a configurable motion detection region\n",
                          m_device->GetLogName().c_str(), 1);
        } else {
            ipPlugin::Log(LogInfo,
                          "%s - Region %d is not a valid motion detection region. Adding region 1 as motion detection "
                          "region\n",
                          m_device->GetLogName().c_str(), 0);
            AppendWholeGrid(reply, builder.GetRows(), builder.GetColumns());
            PutMotionDetection(reply, n);
        }
        return false;
    }

    // Region 1 has to go in first: OnMotionDetection knows the masks by their place in the list
    // and skips the first entry.
    AppendWholeGrid(reply, builder.GetRows(), builder.GetColumns());
    const int32_t masks = std::min(builder.GetCount(), LegacyMaskRegions);
    for (int32_t i = 0; i < masks; ++i) {
        // The builder keeps top-left, top-right, bottom-left, bottom-right. Cells 5 to 9 of rows 6
        // and 7 on 18 rows are (5,12), (10,12), (5,10), (10,10) there and go out as (5,10),
        // (5,12), (10,12), (10,10), which OnMotionDetection turns back into the same cells.
        const auto& p = builder.GetRegion(i).corners;
        // Bottom-left, top-left, top-right, bottom-right.
        AppendMotionDetectionRegion(reply, Number(i + 2), "true", "true", Number(p[2].x), Number(p[2].y),
                                    Number(p[0].x), Number(p[0].y), Number(p[1].x), Number(p[1].y), Number(p[3].x),
                                    Number(p[3].y));
    }
    PutMotionDetection(reply, n);
    return false;
}

// Changes one text in the device's own document, so the regions it came with go back as they were.
bool CHikProtocolLegacy::UpdateMotionSensitivity(TiXmlHandle reply, int32_t level, CInput* input)
{
    TiXmlHandle motion = reply.FirstChild("MotionDetection");
    if (motion.ToElement() == nullptr) {
        ipPlugin::Log(LogWarning, "%s - UpdateMotionSensitivity called with invalid XML.",
                      m_device->GetLogName().c_str());
        return false;
    }
    if (input == nullptr)
        return false;
    TiXmlElement* sensitivity =
        motion.FirstChild("MotionDetectionRegionList").FirstChild("sensitivityLevel").ToElement();
    // The clamp comes first because LevelToLegacySensitivity gives an empty text above 10 and the
    // text of level 2 for 0.
    if (sensitivity != nullptr && ElementText(TiXmlHandle(sensitivity)) != nullptr)
        SetElementText(sensitivity, LevelToLegacySensitivity(HostSensitivity(level)));
    PutThenGet(reply, GetMotionDetectionPath(int32_t(input->GetNumber())),
               Bind(&IHikProtocol::OnMotionDetection, input));
    return false;
}

} // namespace hik
