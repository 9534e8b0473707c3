#pragma once

// Rate-control model of one video stream: which mode (constant quality, constant bit rate,
// capped variable bit rate) is selected and the values of each mode, with their XML form in
// host documents. Plain data; it logs nothing and keeps no clock.

#include <tinyxml.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CInput;

namespace SS {

// Bits of RangeFlags.
enum : uint16_t {
    FlagMade = 0x1,
    FlagMin = 0x2,
    FlagMax = 0x4,
    FlagSteps = 0x8,
};

// A named value with an optional range.
template <class T> class RangeVariable {
public:
    explicit RangeVariable(std::string variableName, T value = T(), uint16_t flags = FlagMade)
        : name(std::move(variableName)),
          Value(value),
          RangeFlags(flags)
    {
    }

    // Sets Min and Max and marks both present.
    void SetRange(T min, T max)
    {
        Min = min;
        Max = max;
        RangeFlags |= FlagMin | FlagMax;
    }

    bool HasMin() const { return (RangeFlags & FlagMin) != 0; }
    bool HasMax() const { return (RangeFlags & FlagMax) != 0; }

    // Appends <name Value=".." [Min=".."] [Max=".."]/>; false only without a parent.
    bool WriteXml(TiXmlElement* parent) const;

    // Reads the child `childName` of `parent` into `variable`, creating it when absent.
    // False when the child is missing, or when its "Value" is not a number: `variable` is
    // then reset to empty. A malformed "Min" or "Max" throws boost::bad_lexical_cast.
    static bool ReadXml(std::shared_ptr<RangeVariable>& variable, const TiXmlElement* parent,
                        const std::string& childName);

    std::string name;
    T Min = T();
    T Max = T();
    T Value = T();
    uint16_t RangeFlags = FlagMade;
};

// A named text value with a list of allowed values.
template <class T> class StepVariable {
public:
    explicit StepVariable(std::string variableName, uint16_t flags = FlagMade)
        : name(std::move(variableName)),
          RangeFlags(flags)
    {
    }

    bool HasSteps() const { return (RangeFlags & FlagSteps) != 0; }

    // The steps joined with ",".
    std::string StepsText() const;

    // Appends <name Value=".." [Steps=".."]/>; false only without a parent.
    bool WriteXml(TiXmlElement* parent) const;

    // Reads the child `childName` of `parent`. Without a "Steps" attribute nothing changes
    // and the result tells whether the variable already exists.
    static bool ReadXml(std::shared_ptr<StepVariable>& variable, const TiXmlElement* parent,
                        const std::string& childName);

    std::string name;
    std::vector<T> Steps;
    T Value = T();
    uint16_t RangeFlags = FlagMade;
};

using UIntVariable = RangeVariable<unsigned int>;
using TextStepVariable = StepVariable<std::string>;

// Selection coding of BitrateXmlClass::Selected and Default.
enum : int32_t {
    StateNo = 0,
    StateYes = 1,
    StateNotStated = 2,
};

// One rate-control mode.
class BitrateXmlClass {
public:
    explicit BitrateXmlClass(std::string modeName)
        : name(std::move(modeName))
    {
    }

    // Appends the mode element when at least one of its variables is present.
    bool WriteXml(TiXmlElement* parent) const;

    // Reads the child `childName` of `parent` into `mode`, creating it when absent; a mode
    // element from which no variable could be read leaves `mode` empty.
    static bool ReadXml(std::shared_ptr<BitrateXmlClass>& mode, const TiXmlElement* parent,
                        const std::string& childName);

    std::shared_ptr<TextStepVariable> QualitySteps;
    std::shared_ptr<UIntVariable> Quality;
    std::shared_ptr<UIntVariable> MinimumBitrate;
    std::shared_ptr<UIntVariable> MaximumBitrate;
    std::shared_ptr<UIntVariable> TargetBitrate;
    int32_t Selected = StateNotStated;
    int32_t Default = StateNotStated;
    std::string name;
};

// Mode indices; also the order in which the modes are read and written.
enum RateControlIndex : int32_t {
    ModeNone = -1,
    ModeCq = 0,
    ModeCbr = 1,
    ModeMinMax = 2,
    ModeCvbr = 3,
    ModeCount = 4,
};

// Element name of each mode, by index.
extern const char* const RateControlModeNames[ModeCount];

// The set of modes.
class RateControlXMLClass {
public:
    RateControlXMLClass()
        : name("RateControl")
    {
    }

    // The mode at `index`; an index outside 0..3 gives an empty pointer.
    std::shared_ptr<BitrateXmlClass> Mode(int32_t index) const;
    std::shared_ptr<BitrateXmlClass>& CQ() { return modes[ModeCq]; }
    std::shared_ptr<BitrateXmlClass>& CBR() { return modes[ModeCbr]; }
    std::shared_ptr<BitrateXmlClass>& MINMAX() { return modes[ModeMinMax]; }
    std::shared_ptr<BitrateXmlClass>& CVBR() { return modes[ModeCvbr]; }

    // Appends "RateControl" when at least one present mode wrote something.
    bool WriteXml(TiXmlElement* parent) const;

    // Reads the modes from a "RateControl" element; true when any mode was read.
    bool ReadXml(const TiXmlElement* element);

    std::array<std::shared_ptr<BitrateXmlClass>, ModeCount> modes;
    std::string name;
};

// The settings of one stream.
class StreamSettings {
public:
    explicit StreamSettings(std::string settingsName)
        : name(std::move(settingsName))
    {
    }
    virtual ~StreamSettings() = default;

    StreamSettings(const StreamSettings&) = default;
    StreamSettings& operator=(const StreamSettings&) = default;

    // Appends the settings element when the rate control wrote something.
    bool WriteXml(TiXmlElement* parent) const;

    // Reads the host's settings element; false when it is missing or has no "RateControl".
    bool ReadXml(const TiXmlElement* element);

    std::shared_ptr<RateControlXMLClass> RateControl;
    std::string name;
};

} // namespace SS

// The model these devices offer: CQ and CVBR quality 5, CBR target and CVBR cap 512 in
// 128..1024, nothing selected. The owner is the input that embeds it (not owned).
class HikvisionStreamSettings : public SS::StreamSettings {
public:
    HikvisionStreamSettings(CInput* owner, std::string settingsName);

    CInput* Owner() const { return owner_; }

private:
    CInput* owner_;
};

// Quality level 1..10 to the CVBR quality scale 1..100.
constexpr uint32_t QualityLevelTable[10] = {1, 15, 30, 45, 50, 60, 75, 80, 95, 100};

struct RateControlTypeName {
    int32_t index;
    const char* type;
};

// Mode index to the device's video quality control type; MINMAX and none have no entry.
constexpr RateControlTypeName RateControlTypeNames[] = {
    {SS::ModeCq, "VBR"},
    {SS::ModeCbr, "CBR"},
    {SS::ModeCvbr, "VBR"},
};

// The device's control type of a mode index; nullptr when the index has no entry.
const char* FindRateControlTypeName(int32_t index);

// Every present mode gets Selected 1 when its index equals `index`, else 0.
void SetSelectedRateControl(SS::RateControlXMLClass& rateControl, int32_t index);

// Index of the first present mode whose Selected is 1; -1 when there is none.
int32_t GetSelectedRateControl(const SS::RateControlXMLClass& rateControl);

// The same for a whole model; -1 when it has no rate control.
int32_t GetSelectedRateControl(const SS::StreamSettings& settings);

// The "Quality" that the description writes for a channel: -1 unless CQ is selected;
// for codec 0 (MJPEG) the input's own quality level, else CQ's quality value.
int32_t SelectedCqQuality(const SS::StreamSettings& settings, uint32_t codec, int32_t inputQualityLevel);
