// Privacy masks: region 1 of the device's PrivacyMask document is the input's one masked rectangle.
// The dialects differ only in the order of the four corners inside a region.

#include "device/protocol/HikProtocolIsapi.h"
#include "device/protocol/HikProtocolLegacy.h"

#include "core/ipPlugin.h"
#include "device/CDevice.h"
#include "device/CInput.h"

#include <tinyxml.h>

#include <cstring>

namespace hik {

namespace {

// The input corner (0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right) of each of a region's
// four coordinates, the same for writing and reading so that a region read back lands where it was.
using CornerOrder = int[4];
const CornerOrder LegacyCornerOrder = {0, 2, 3, 1}; // top-left, bottom-left, bottom-right, top-right
const CornerOrder IsapiCornerOrder = {2, 3, 1, 0};  // bottom-left, bottom-right, top-right, top-left

void AppendTextElement(TiXmlElement& parent, const char* name, const std::string& text)
{
    TiXmlElement child(name);
    child.InsertEndChild(TiXmlText(text.c_str()));
    parent.InsertEndChild(child);
}

// A PrivacyMaskRegion: its id, the given extra children in order, then the four coordinates.
TiXmlElement MaskRegion(const std::string& id, const std::vector<std::pair<const char*, std::string>>& extras,
                        const std::string* const (&points)[8])
{
    // The points hold x and y in turn, so coordinate k sits at 2k and 2k + 1: the third corner is
    // points[4] and points[5]. Elements are filled before they are inserted because TinyXML
    // inserts a copy.
    TiXmlElement region("PrivacyMaskRegion");
    AppendTextElement(region, "id", id);
    for (const auto& extra : extras)
        AppendTextElement(region, extra.first, extra.second);
    TiXmlElement list("RegionCoordinatesList");
    for (int k = 0; k < 4; ++k) {
        TiXmlElement corner("RegionCoordinates");
        AppendTextElement(corner, "positionX", *points[2 * k]);
        AppendTextElement(corner, "positionY", *points[2 * k + 1]);
        list.InsertEndChild(corner);
    }
    region.InsertEndChild(list);
    return region;
}

// Switches the mask on in the document and, for a main stream, adds the input's rectangle as
// region 1. False means that there was no enabled element with text, and UpdatePrivacyMask then
// sends nothing.
bool FillMask(IHikProtocol& protocol, TiXmlHandle document, CInput* input, const CornerOrder& order)
{
    TiXmlElement* enabled = document.FirstChild("PrivacyMask").FirstChild("enabled").ToElement();
    if (enabled == nullptr || ElementText(TiXmlHandle(enabled)) == nullptr)
        return false;
    SetElementText(enabled, "true");
    // A sub-stream shows the main stream's mask: only switching it on is its business.
    if (input == nullptr || input->GetStreamType() != 0)
        return true;
    const auto& corners = input->MaskRegion().corners;
    std::string texts[8];
    // The order maps a place in the document to a corner of the input. With the legacy order, k =
    // 1 takes corner 2, the bottom-left, into x2 and y2; with the ISAPI order it takes corner 3,
    // the bottom-right.
    for (int k = 0; k < 4; ++k) {
        texts[2 * k] = std::to_string(corners[size_t(order[k])].x);
        texts[2 * k + 1] = std::to_string(corners[size_t(order[k])].y);
    }
    // Called through the interface so that the speed dome's version can add its extra elements.
    // The region is appended; regions already in the document stay.
    protocol.AppendPrivacyMaskRegion(document, "1", texts[0], texts[1], texts[2], texts[3], texts[4], texts[5],
                                     texts[6], texts[7]);
    return true;
}

// Undoes the mapping of FillMask: pair k goes to corner order[k]. Unless there are exactly four
// values for each axis, the corners stay as they were.
void SetCorners(const std::vector<std::string>& xs, const std::vector<std::string>& ys, CInput* input,
                const CornerOrder& order)
{
    if (input == nullptr || xs.size() != 4 || ys.size() != 4)
        return;
    auto& corners = input->MaskRegion().corners;
    for (size_t k = 0; k < 4; ++k)
        corners[size_t(order[k])] = {ReadDecimal(xs[k].c_str()), ReadDecimal(ys[k].c_str())};
}

} // namespace

// ---- both dialects ----

bool CHikProtocolCommon::OnPrivacyMask(TiXmlHandle reply, CInput* input)
{
    // The return value is false on every path of this handler, so it does not tell whether a mask
    // was read.
    if (m_device->GetInput(0, 0) == nullptr || input == nullptr)
        return false;
    TiXmlHandle mask = reply.FirstChild("PrivacyMask");
    const char* enabledText = ElementText(mask.FirstChild("enabled"));
    const std::string enabled = enabledText != nullptr ? enabledText : "";
    TiXmlHandle size = mask.FirstChild("normalizedScreenSize");
    // The sizes are stored before the region is judged, so they stay updated even when the region
    // is passed over. A missing size keeps the old text.
    if (const char* width = ElementText(size.FirstChild("normalizedScreenWidth")))
        input->maskReferenceWidth = width;
    if (const char* height = ElementText(size.FirstChild("normalizedScreenHeight")))
        input->maskReferenceHeight = height;

    // One region is looked at, the first in the list. If it is not region 1 or the mask is off,
    // the corners stay as they were and the description is not marked as pending.
    TiXmlHandle region = mask.FirstChild("PrivacyMaskRegionList").FirstChild("PrivacyMaskRegion");
    if (const char* id = ElementText(region.FirstChild("id"))) {
        if (std::strcmp(id, "1") != 0 || enabled != "true")
            return false;
        // Coordinates that the reply lacks count as 0, which also gives SetCorners the four values
        // per axis it insists on.
        std::vector<std::string> xs(4, "0");
        std::vector<std::string> ys(4, "0");
        TiXmlHandle coordinates = region.FirstChild("RegionCoordinatesList");
        for (int k = 0; k < 4; ++k) {
            TiXmlHandle corner = coordinates.Child("RegionCoordinates", k);
            if (const char* x = ElementText(corner.FirstChild("positionX")))
                xs[size_t(k)] = x;
            if (const char* y = ElementText(corner.FirstChild("positionY")))
                ys[size_t(k)] = y;
        }
        SetRegionCorners(xs, ys, input);
    }
    if (m_device->IsRunning())
        m_device->SetDescriptionPending(true);
    return false;
}

bool CHikProtocolCommon::UpdatePrivacyMask(TiXmlHandle reply, CInput* input)
{
    if (reply.FirstChild("PrivacyMask").ToElement() == nullptr) {
        ipPlugin::Log(LogWarning, "%s - UpdatePrivacyMask called with invalid XML.", m_device->GetLogName().c_str());
        return false;
    }
    // For a sub-stream the document is still written, with the mask switched on and no region
    // added.
    if (input == nullptr || !FillPrivacyMask(reply, input))
        return false;
    // Read back what the device kept.
    PutThenGet(reply, GetPrivacyMaskPath(int32_t(input->GetNumber())), Bind(&IHikProtocol::OnPrivacyMask, input));
    return false;
}

void CHikProtocolCommon::AppendPrivacyMaskRegion(TiXmlHandle document, const std::string& id, const std::string& x1,
                                                 const std::string& y1, const std::string& x2, const std::string& y2,
                                                 const std::string& x3, const std::string& y3, const std::string& x4,
                                                 const std::string& y4)
{
    // The document has to bring its region list along; the speed dome's version creates a missing
    // one.
    TiXmlElement* list = document.FirstChild("PrivacyMask").FirstChild("PrivacyMaskRegionList").ToElement();
    if (list == nullptr)
        return;
    const std::string* const points[8] = {&x1, &y1, &x2, &y2, &x3, &y3, &x4, &y4};
    list->InsertEndChild(MaskRegion(id, {}, points));
}

// Places enabled, a name and a mask type between the region's id and its coordinates, and works on
// a document that has no region list yet.
void CHikProtocolSpeedDome::AppendPrivacyMaskRegion(TiXmlHandle document, const std::string& id, const std::string& x1,
                                                    const std::string& y1, const std::string& x2, const std::string& y2,
                                                    const std::string& x3, const std::string& y3, const std::string& x4,
                                                    const std::string& y4)
{
    TiXmlElement* mask = document.FirstChild("PrivacyMask").ToElement();
    if (mask == nullptr)
        return;
    TiXmlElement* list = mask->FirstChildElement("PrivacyMaskRegionList");
    // InsertEndChild copies the temporary element and returns the copy. The pointer has to be to
    // that copy, since the temporary is gone after the statement.
    if (list == nullptr)
        list = mask->InsertEndChild(TiXmlElement("PrivacyMaskRegionList"))->ToElement();
    const std::string* const points[8] = {&x1, &y1, &x2, &y2, &x3, &y3, &x4, &y4};
    list->InsertEndChild(
        MaskRegion(id, {{"enabled", "true"}, {"privacymaskName", "ZelmarPrivacyMask"}, {"maskType", "gray"}}, points));
}

// ---- the corner orders ----

bool CHikProtocolLegacy::FillPrivacyMask(TiXmlHandle document, CInput* input)
{
    return FillMask(*this, document, input, LegacyCornerOrder);
}

// Reached from OnPrivacyMask in the common class, which leaves the corner order to the dialect.
void CHikProtocolLegacy::SetRegionCorners(const std::vector<std::string>& x, const std::vector<std::string>& y,
                                          CInput* input)
{
    SetCorners(x, y, input, LegacyCornerOrder);
}

bool CHikProtocolIsapi::FillPrivacyMask(TiXmlHandle document, CInput* input)
{
    return FillMask(*this, document, input, IsapiCornerOrder);
}

// The pairs arrive bottom-left first: k = 0 goes to corner 2 and k = 3 to corner 0, the top-left.
void CHikProtocolIsapi::SetRegionCorners(const std::vector<std::string>& x, const std::vector<std::string>& y,
                                         CInput* input)
{
    SetCorners(x, y, input, IsapiCornerOrder);
}

} // namespace hik
