/*
 * Carries rate-control settings from a host document into an input's model and collects the
 * parameters to send to the device. The document is parsed into a separate object and compared
 * with the model: the selected mode first, then the values of CQ, CBR and CVBR. Values of
 * unselected modes are stored too, but parameters come from the selected mode alone, and none are
 * produced while starting. The return value tells that the model was written, sendNeeded that a
 * parameter was added.
 */
#include "device/StreamSettingsApply.h"

#include "device/CInput.h"

#include <string>

namespace {

using SS::BitrateXmlClass;
using SS::UIntVariable;

// The result shares ownership with the mode, so writing through it changes the model itself. It is
// empty when the mode or the variable is absent.
std::shared_ptr<UIntVariable> Variable(const std::shared_ptr<BitrateXmlClass>& mode,
                                       std::shared_ptr<UIntVariable> BitrateXmlClass::*field)
{
    return mode ? (*mode).*field : std::shared_ptr<UIntVariable>();
}

// A variable's value held within its own range; a variable without both bounds takes it as it is.
uint32_t ClampToVariable(const UIntVariable& variable, uint32_t value)
{
    if (!variable.HasMin() || !variable.HasMax())
        return value;
    // With bounds 128..1024, 4000 becomes 1024 and 64 becomes 128.
    return ClampRange(value, variable.Min, variable.Max);
}

// The device text of a quality through the model's input (logged there when out of range).
std::string QualityText(const HikvisionStreamSettings& settings, uint32_t level)
{
    const CInput* input = settings.Owner();
    // A level too large for int32_t becomes -1 instead of being converted to some other negative
    // number.
    const int32_t value = level > 0x7FFFFFFFu ? -1 : int32_t(level);
    return input != nullptr ? input->QualityLevelText(value) : QualityLevelText(value, 0);
}

} // namespace

// Takes the bounds in either order: 5 held within (100, 10) gives 10.
uint32_t ClampRange(uint32_t value, uint32_t a, uint32_t b)
{
    const uint32_t low = a <= b ? a : b;
    const uint32_t high = a <= b ? b : a;
    return value < low ? low : value > high ? high : value;
}

bool ApplyStreamSettings(HikvisionStreamSettings& settings, hik::NameValueList& parameters, const TiXmlElement* element,
                         bool starting, bool force, bool& sendNeeded)
{
    // Set before the first return, so the caller gets a defined result for a rejected document
    // too.
    sendNeeded = false;
    // Reading into a scratch object keeps the model untouched when the document is rejected or a
    // malformed bound throws.
    SS::StreamSettings scratch("StreamSettings");
    if (!scratch.ReadXml(element) || !scratch.RateControl)
        return false;
    if (!settings.RateControl)
        settings.RateControl = std::make_shared<SS::RateControlXMLClass>();
    SS::RateControlXMLClass& model = *settings.RateControl;
    const SS::RateControlXMLClass& host = *scratch.RateControl;
    bool changed = false;

    // The mode first: a newly selected mode is followed by every value it uses.
    const int32_t wanted = GetSelectedRateControl(host);
    // A document that selects no mode gives ModeNone here, which deselects the model's current
    // mode.
    if (wanted != GetSelectedRateControl(model)) {
        SetSelectedRateControl(model, wanted);
        changed = true;
        if (!starting) {
            // The selection is read back from the model, because a mode it does not have cannot
            // become selected: MINMAX on the default model ends as ModeNone, with no type to send.
            const char* type = FindRateControlTypeName(GetSelectedRateControl(model));
            // A mode the device has no type for (MINMAX, none) is not sent as an empty type.
            if (type != nullptr) {
                parameters.emplace_back("videoQualityControlType", type);
                sendNeeded = true;
            }
            // Makes the steps below send the new mode's values even where they equal the stored
            // ones. `force` is a copy, so the caller's argument does not change.
            force = true;
        }
    }
    const int32_t selected = GetSelectedRateControl(model);

    // CQ: a quality level, no range.
    if (auto hostQuality = Variable(host.Mode(SS::ModeCq), &BitrateXmlClass::Quality)) {
        auto quality = Variable(model.Mode(SS::ModeCq), &BitrateXmlClass::Quality);
        if (quality && (hostQuality->Value != quality->Value || force)) {
            const uint32_t old = quality->Value;
            quality->Value = hostQuality->Value;
            changed = true;
            if (!starting && selected == SS::ModeCq) {
                const std::string text = QualityText(settings, quality->Value);
                // Two levels can share one device text; the model then takes the new level, but
                // nothing is sent unless forced.
                if (force || text != QualityText(settings, old)) {
                    parameters.emplace_back("fixedQuality", text);
                    sendNeeded = true;
                }
            }
        }
    }

    // CBR: compared as the host wrote it, stored within the device's range.
    auto hostTarget = Variable(host.Mode(SS::ModeCbr), &BitrateXmlClass::TargetBitrate);
    auto target = Variable(model.Mode(SS::ModeCbr), &BitrateXmlClass::TargetBitrate);
    // The comparison comes before clamping: a host value of 2000 is stored as 1024 and, when it
    // arrives again, still differs and is sent again.
    if (hostTarget && target && (hostTarget->Value != target->Value || force)) {
        target->Value = ClampToVariable(*target, hostTarget->Value);
        changed = true;
        if (!starting && selected == SS::ModeCbr) {
            parameters.emplace_back("constantBitRate", std::to_string(target->Value));
            sendNeeded = true;
        }
    }

    // CVBR: a quality on the 1..100 scale, and a cap compared after clamping.
    if (host.Mode(SS::ModeCvbr)) {
        const std::shared_ptr<BitrateXmlClass> cvbr = model.Mode(SS::ModeCvbr);
        auto quality = Variable(cvbr, &BitrateXmlClass::Quality);
        auto hostQuality = Variable(host.Mode(SS::ModeCvbr), &BitrateXmlClass::Quality);
        if (quality) {
            const uint32_t old = quality->Value;
            // Without a host quality the stored one stays, yet it is still sent when forced.
            const uint32_t next = hostQuality ? hostQuality->Value : old;
            if (next != old || force) {
                quality->Value = next;
                changed = true;
                if (!starting && selected == SS::ModeCvbr) {
                    // Whole-number division brings the scale down to levels: 60 and 65 both give
                    // 6, so a step from 60 to 65 is stored but not sent unless forced.
                    const std::string text = QualityText(settings, next / 10);
                    if (force || text != QualityText(settings, old / 10)) {
                        parameters.emplace_back("fixedQuality", text);
                        sendNeeded = true;
                    }
                }
            }
        }
        auto cap = Variable(cvbr, &BitrateXmlClass::MaximumBitrate);
        auto hostCap = Variable(host.Mode(SS::ModeCvbr), &BitrateXmlClass::MaximumBitrate);
        if (cap) {
            const uint32_t old = cap->Value;
            // Clamped before the comparison, unlike the CBR target: a repeated 2000 becomes 1024
            // again, equals the stored cap and sends nothing.
            uint32_t next = hostCap ? ClampToVariable(*cap, hostCap->Value) : old;
            if (next != old || force) {
                cap->Value = next;
                changed = true;
                if (!starting && selected == SS::ModeCvbr) {
                    // Both parameters carry the same cap, so they must be changed together.
                    parameters.emplace_back("constantBitRate", std::to_string(next));
                    parameters.emplace_back("vbrUpperCap", std::to_string(next));
                    sendNeeded = true;
                }
            }
        }
    }
    return changed;
}
