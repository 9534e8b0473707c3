/*
 * Converts a stream's rate-control settings to and from TinyXML elements, builds the default model
 * and answers which mode is selected. Reading and writing both descend from the settings to the
 * rate control, to its modes and to the variables of a mode. Each level reports whether anything
 * usable was found, and a level that wrote nothing is left out of its parent. Reads merge into
 * existing objects, so a value missing from the document can keep its earlier content. The
 * selection is not stored on its own: it is the Selected flag of the modes.
 */
#include "device/StreamSettings.h"

#include <boost/lexical_cast.hpp>

#include <sstream>

namespace SS {

namespace {

// Value attributes follow stream extraction: blanks skipped, digits up to the first other
// character, '-' wraps around. False on no digits or overflow.
template <class T> bool ExtractValue(const char* text, T& out)
{
    // For an unsigned type "12abc" gives 12 and "-1" gives the largest value of the type.
    std::istringstream in(text);
    T value{};
    in >> value;
    if (in.fail()) {
        return false;
    }
    out = value;
    return true;
}

std::unique_ptr<TiXmlElement> MakeElement(const std::string& name)
{
    return std::make_unique<TiXmlElement>(name);
}

// Appends `element` to `parent` (which takes ownership).
void Append(TiXmlElement* parent, std::unique_ptr<TiXmlElement> element)
{
    // Callers build an element detached and link it last, so an early return frees it through the
    // unique_ptr and the parent never gets a half-built child.
    parent->LinkEndChild(element.release());
}

} // namespace

// The order must match RateControlIndex: the position is the mode index, and the text is the
// element name that reading looks for.
const char* const RateControlModeNames[ModeCount] = {"CQ", "CBR", "MINMAX", "CVBR"};

// The flags, not the numbers, decide whether a bound is written: a Min of 0 set through SetRange
// still appears.
template <class T> bool RangeVariable<T>::WriteXml(TiXmlElement* parent) const
{
    if (parent == nullptr) {
        return false;
    }
    auto element = MakeElement(name);
    element->SetAttribute("Value", std::to_string(Value));
    if (HasMin()) {
        element->SetAttribute("Min", std::to_string(Min));
    }
    if (HasMax()) {
        element->SetAttribute("Max", std::to_string(Max));
    }
    Append(parent, std::move(element));
    return true;
}

// Merges into an existing variable: a missing attribute leaves its field as it was. With value 512
// and bounds 128..1024, a child holding just Value="600" changes the value and keeps the bounds.
template <class T>
bool RangeVariable<T>::ReadXml(std::shared_ptr<RangeVariable>& variable, const TiXmlElement* parent,
                               const std::string& childName)
{
    const TiXmlElement* child = parent != nullptr ? parent->FirstChildElement(childName) : nullptr;
    if (child == nullptr) {
        return false;
    }
    if (!variable) {
        variable = std::make_shared<RangeVariable>(childName);
    }
    if (const char* value = child->Attribute("Value")) {
        if (!ExtractValue(value, variable->Value)) {
            // Drops the variable together with any bounds it had, so the caller sees it as absent
            // instead of holding a stale value.
            variable.reset();
            return false;
        }
    }
    // Range bounds must be whole numbers; a malformed bound rejects the whole document.
    if (const char* min = child->Attribute("Min")) {
        // The cast throws on text such as "12abc" after Value was already stored, so a caller that
        // must not end up half-updated reads into a temporary object.
        variable->Min = boost::lexical_cast<T>(min);
        variable->RangeFlags |= FlagMin;
    }
    if (const char* max = child->Attribute("Max")) {
        variable->Max = boost::lexical_cast<T>(max);
        variable->RangeFlags |= FlagMax;
    }
    return true;
}

template <class T> std::string StepVariable<T>::StepsText() const
{
    std::string text;
    for (size_t i = 0; i < Steps.size(); ++i) {
        if (i != 0) {
            text += ',';
        }
        text += Steps[i];
    }
    return text;
}

template <class T> bool StepVariable<T>::WriteXml(TiXmlElement* parent) const
{
    if (parent == nullptr) {
        return false;
    }
    auto element = MakeElement(name);
    element->SetAttribute("Value", Value);
    if (HasSteps()) {
        element->SetAttribute("Steps", StepsText());
    }
    Append(parent, std::move(element));
    return true;
}

template <class T>
bool StepVariable<T>::ReadXml(std::shared_ptr<StepVariable>& variable, const TiXmlElement* parent,
                              const std::string& childName)
{
    const TiXmlElement* child = parent != nullptr ? parent->FirstChildElement(childName) : nullptr;
    if (child == nullptr) {
        return false;
    }
    const char* steps = child->Attribute("Steps");
    if (steps == nullptr) {
        // Not even "Value" is taken over here; a child without steps is read by the numeric
        // variable alone.
        return static_cast<bool>(variable);
    }
    if (!variable) {
        variable = std::make_shared<StepVariable>(childName);
    }
    if (const char* value = child->Attribute("Value")) {
        variable->Value = value;
    }
    // The new list replaces the old one instead of adding to it.
    variable->Steps.clear();
    std::string piece;
    // The terminator is handled like a separator, so the last piece is stored before the loop
    // ends. Empty pieces are dropped: "20,40||60" gives the steps 20, 40 and 60.
    for (const char* p = steps;; ++p) {
        const char c = *p;
        if (c == '\0' || c == ',' || c == '|' || c == ':' || c == '"') {
            if (!piece.empty()) {
                variable->Steps.push_back(piece);
                piece.clear();
            }
            if (c == '\0') {
                break;
            }
        } else {
            piece += c;
        }
    }
    // Set even when the list came out empty; WriteXml then writes an empty "Steps" attribute.
    variable->RangeFlags |= FlagSteps;
    return true;
}

// The template bodies are in this source file, so other sources can link just the types
// instantiated here; a further value type needs its own line.
template class RangeVariable<unsigned int>;
template class StepVariable<std::string>;

bool BitrateXmlClass::WriteXml(TiXmlElement* parent) const
{
    if (parent == nullptr) {
        return false;
    }
    auto element = MakeElement(name);
    // StateNo and StateNotStated both leave the attribute out, and reading turns a missing
    // attribute into StateNo.
    if (Default == StateYes) {
        element->SetAttribute("Default", "1");
    }
    if (Selected == StateYes) {
        element->SetAttribute("Selected", "1");
    }
    bool wrote = false;
    if (QualitySteps) {
        // The write stands left of || because that operator stops at a true left side: the other
        // way round, variables after the first successful one would be skipped.
        wrote = QualitySteps->WriteXml(element.get()) || wrote;
    }
    for (const auto* variable : {&Quality, &MinimumBitrate, &MaximumBitrate, &TargetBitrate}) {
        if (*variable) {
            wrote = (*variable)->WriteXml(element.get()) || wrote;
        }
    }
    // The flags alone do not keep a mode: without a written variable the element is discarded
    // here, its "Selected" included.
    if (!wrote) {
        return false;
    }
    Append(parent, std::move(element));
    return true;
}

namespace {

// "1..." reads as yes; anything else, or no attribute, as no.
int32_t ReadFlag(const TiXmlElement* element, const char* attribute)
{
    const char* text = element->Attribute(attribute);
    return (text != nullptr && text[0] == '1') ? StateYes : StateNo;
}

} // namespace

bool BitrateXmlClass::ReadXml(std::shared_ptr<BitrateXmlClass>& mode, const TiXmlElement* parent,
                              const std::string& childName)
{
    const TiXmlElement* child = parent != nullptr ? parent->FirstChildElement(childName) : nullptr;
    if (child == nullptr) {
        return false;
    }
    if (!mode) {
        mode = std::make_shared<BitrateXmlClass>(childName);
    }
    // A mode that was read no longer holds StateNotStated, since a missing attribute counts as no.
    mode->Default = ReadFlag(child, "Default");
    mode->Selected = ReadFlag(child, "Selected");
    bool read = false;
    // One "Quality" child can fill two variables: Value="60" Steps="20,40,60" gives the number 60
    // here and, in the next step, the list with the text value "60".
    read = UIntVariable::ReadXml(mode->Quality, child, "Quality") || read;
    read = TextStepVariable::ReadXml(mode->QualitySteps, child, "Quality") || read;
    read = UIntVariable::ReadXml(mode->MinimumBitrate, child, "MinimumBitrate") || read;
    read = UIntVariable::ReadXml(mode->MaximumBitrate, child, "MaximumBitrate") || read;
    read = UIntVariable::ReadXml(mode->TargetBitrate, child, "TargetBitrate") || read;
    // This also empties a mode that existed before the call, when its element is present but gives
    // no variable.
    if (!read) {
        // A mode without any usable variable counts as absent, its selection included.
        mode.reset();
    }
    return read;
}

std::shared_ptr<BitrateXmlClass> RateControlXMLClass::Mode(int32_t index) const
{
    // ModeNone (-1) ends here, so the result of GetSelectedRateControl can be passed in without a
    // test.
    if (index < 0 || index >= ModeCount) {
        return nullptr;
    }
    return modes[static_cast<size_t>(index)];
}

bool RateControlXMLClass::WriteXml(TiXmlElement* parent) const
{
    if (parent == nullptr) {
        return false;
    }
    auto element = MakeElement(name);
    bool wrote = false;
    for (const auto& mode : modes) {
        if (mode) {
            wrote = mode->WriteXml(element.get()) || wrote;
        }
    }
    if (!wrote) {
        return false;
    }
    Append(parent, std::move(element));
    return true;
}

bool RateControlXMLClass::ReadXml(const TiXmlElement* element)
{
    if (element == nullptr) {
        return false;
    }
    bool read = false;
    for (int32_t i = 0; i < ModeCount; ++i) {
        // The mode is looked up as a child of `element`, which is the rate control itself. A mode
        // without a child element stays as it was and does not count as read.
        read = BitrateXmlClass::ReadXml(modes[static_cast<size_t>(i)], element, RateControlModeNames[i]) || read;
    }
    return read;
}

bool StreamSettings::WriteXml(TiXmlElement* parent) const
{
    if (parent == nullptr || !RateControl) {
        return false;
    }
    auto element = MakeElement(name);
    if (!RateControl->WriteXml(element.get())) {
        return false;
    }
    Append(parent, std::move(element));
    return true;
}

bool StreamSettings::ReadXml(const TiXmlElement* element)
{
    const TiXmlElement* rateControl = element != nullptr ? element->FirstChildElement("RateControl") : nullptr;
    if (rateControl == nullptr) {
        return false;
    }
    // Created before the modes are read, so after a false result RateControl can exist without a
    // mode in it; callers go by the result, not by the pointer.
    if (!RateControl) {
        RateControl = std::make_shared<RateControlXMLClass>();
    }
    return RateControl->ReadXml(rateControl);
}

} // namespace SS

namespace {

// Starting values of the model. ApplyStreamSettings later holds the host's bit rates within the
// minimum and maximum, through the bounds that MakeBitrate attaches.
constexpr unsigned int kDefaultQuality = 5;
constexpr unsigned int kDefaultBitrate = 512;
constexpr unsigned int kMinBitrate = 128;
constexpr unsigned int kMaxBitrate = 1024;

std::shared_ptr<SS::UIntVariable> MakeVariable(const char* name, unsigned int value)
{
    return std::make_shared<SS::UIntVariable>(name, value);
}

std::shared_ptr<SS::UIntVariable> MakeBitrate(const char* name)
{
    auto variable = MakeVariable(name, kDefaultBitrate);
    variable->SetRange(kMinBitrate, kMaxBitrate);
    return variable;
}

} // namespace

// Builds no MINMAX mode, so that entry starts empty. Selected stays StateNotStated in the others,
// which GetSelectedRateControl reports as ModeNone.
HikvisionStreamSettings::HikvisionStreamSettings(CInput* owner, std::string settingsName)
    : SS::StreamSettings(std::move(settingsName)),
      owner_(owner)
{
    RateControl = std::make_shared<SS::RateControlXMLClass>();

    // The names given to modes and variables are also their XML element names, so they must match
    // the ones that reading looks for.
    auto cq = std::make_shared<SS::BitrateXmlClass>(SS::RateControlModeNames[SS::ModeCq]);
    cq->Quality = MakeVariable("Quality", kDefaultQuality);
    RateControl->CQ() = cq;

    auto cbr = std::make_shared<SS::BitrateXmlClass>(SS::RateControlModeNames[SS::ModeCbr]);
    cbr->TargetBitrate = MakeBitrate("TargetBitrate");
    RateControl->CBR() = cbr;

    auto cvbr = std::make_shared<SS::BitrateXmlClass>(SS::RateControlModeNames[SS::ModeCvbr]);
    cvbr->Quality = MakeVariable("Quality", kDefaultQuality);
    cvbr->MaximumBitrate = MakeBitrate("MaximumBitrate");
    RateControl->CVBR() = cvbr;
}

// The mapping cannot be reversed: CQ and CVBR both give "VBR".
const char* FindRateControlTypeName(int32_t index)
{
    for (const auto& entry : RateControlTypeNames) {
        if (entry.index == index) {
            return entry.type;
        }
    }
    return nullptr;
}

// Clears the other modes in the same pass, so at most one stays selected. ModeNone, or the index
// of an absent mode, leaves none selected.
void SetSelectedRateControl(SS::RateControlXMLClass& rateControl, int32_t index)
{
    for (int32_t i = 0; i < SS::ModeCount; ++i) {
        if (const auto& mode = rateControl.modes[static_cast<size_t>(i)]) {
            mode->Selected = (i == index) ? SS::StateYes : SS::StateNo;
        }
    }
}

// A document may flag several modes; the lowest index wins, so CBR (1) goes before CVBR (3).
int32_t GetSelectedRateControl(const SS::RateControlXMLClass& rateControl)
{
    for (int32_t i = 0; i < SS::ModeCount; ++i) {
        const auto& mode = rateControl.modes[static_cast<size_t>(i)];
        if (mode && mode->Selected == SS::StateYes) {
            return i;
        }
    }
    return SS::ModeNone;
}

int32_t GetSelectedRateControl(const SS::StreamSettings& settings)
{
    return settings.RateControl ? GetSelectedRateControl(*settings.RateControl) : SS::ModeNone;
}

int32_t SelectedCqQuality(const SS::StreamSettings& settings, uint32_t codec, int32_t inputQualityLevel)
{
    if (GetSelectedRateControl(settings) != SS::ModeCq) {
        return -1;
    }
    if (codec == 0) {
        return inputQualityLevel;
    }
    // Not null here: ModeCq is reported only when that mode is present.
    const auto& cq = settings.RateControl->modes[SS::ModeCq];
    if (!cq->Quality) {
        return -1;
    }
    return static_cast<int32_t>(cq->Quality->Value);
}
