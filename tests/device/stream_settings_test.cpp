/*
 * Exercises a stream's rate-control settings, first as an object model and then as XML. Two
 * helpers carry many of the checks: one writes a model under a Channel element and prints it, the
 * other parses text into a fresh model. HikvisionStreamSettings comes with the CQ, CBR and CVBR
 * modes in place, while a plain SS::StreamSettings starts empty and is filled by ReadXml. A part
 * that holds nothing counts as absent and takes its parent with it, up to a false result. Later
 * tests drive the readers of single variables, where a bad Value and a bad bound end differently.
 */
#include "device/StreamSettings.h"
#include "tests/device/XmlTestSupport.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <typeinfo>

namespace {

// The result of WriteXml is dropped here, so a model that writes nothing shows up as a bare
// Channel element in the compared text.
std::string WriteSettings(const SS::StreamSettings& settings)
{
    TiXmlElement channel("Channel");
    settings.WriteXml(&channel);
    return Print(channel);
}

// Returns the model even when reading failed, so a test can look at what was built up to that
// point. The parsed document dies with this call, so the checks rely on the model holding its own
// copies of the texts.
SS::StreamSettings ReadSettings(const std::string& xml, bool* read = nullptr)
{
    Doc doc(xml);
    SS::StreamSettings scratch("StreamSettings");
    const bool result = scratch.ReadXml(doc.Root());
    if (read != nullptr) {
        *read = result;
    }
    return scratch;
}

// The CBR and CVBR part of the default model's text. CQ is left out because its Selected attribute
// differs between the tests that use this.
const std::string kDefaultBody =
    "<CBR><TargetBitrate Value=\"512\" Min=\"128\" Max=\"1024\" /></CBR>"
    "<CVBR><Quality Value=\"5\" /><MaximumBitrate Value=\"512\" Min=\"128\" Max=\"1024\" /></CVBR>";

TEST(HikvisionStreamSettings, NewModelWritesThreeModesWithoutSelection)
{
    HikvisionStreamSettings settings(nullptr, "StreamSettings");
    // -1 is the answer for "no mode selected". The modes of a new model state nothing about
    // selection, so the text below has no Selected attribute either.
    EXPECT_EQ(GetSelectedRateControl(settings), -1);
    EXPECT_FALSE(settings.RateControl->MINMAX());
    EXPECT_EQ(WriteSettings(settings), "<Channel><StreamSettings><RateControl><CQ><Quality Value=\"5\" /></CQ>" +
                                           kDefaultBody + "</RateControl></StreamSettings></Channel>");
}

TEST(HikvisionStreamSettings, DescriptionWithCqSelected)
{
    HikvisionStreamSettings settings(nullptr, "StreamSettings");
    // Selecting CQ adds Selected="1" to that mode alone; the text of the other two stays exactly
    // kDefaultBody.
    SetSelectedRateControl(*settings.RateControl, SS::ModeCq);
    EXPECT_EQ(GetSelectedRateControl(settings), SS::ModeCq);
    EXPECT_EQ(WriteSettings(settings),
              "<Channel><StreamSettings><RateControl><CQ Selected=\"1\"><Quality Value=\"5\" /></CQ>" + kDefaultBody +
                  "</RateControl></StreamSettings></Channel>");
}

TEST(HikvisionStreamSettings, ShapeThatConversionsRelyOn)
{
    HikvisionStreamSettings settings(nullptr, "StreamSettings");
    auto& rc = *settings.RateControl;
    // Asserted rather than expected, because the lines below dereference these pointers.
    ASSERT_TRUE(rc.CQ() && rc.CBR() && rc.CVBR());
    ASSERT_TRUE(rc.CQ()->Quality && rc.CBR()->TargetBitrate && rc.CVBR()->Quality && rc.CVBR()->MaximumBitrate);
    EXPECT_FALSE(rc.CQ()->Quality->HasMin());
    EXPECT_EQ(rc.CBR()->TargetBitrate->Min, 128u);
    EXPECT_EQ(rc.CBR()->TargetBitrate->Max, 1024u);
    for (const auto& mode : {rc.CQ(), rc.CBR(), rc.CVBR()}) {
        // "Not stated" differs from "no": a mode parsed without these attributes ends up as
        // StateNo, as the attribute test further down shows.
        EXPECT_EQ(mode->Selected, SS::StateNotStated);
        EXPECT_EQ(mode->Default, SS::StateNotStated);
    }
    EXPECT_STREQ(rc.CVBR()->name.c_str(), "CVBR");
}

TEST(StreamSettingsSelection, SetAndGetSelectedRateControl)
{
    HikvisionStreamSettings settings(nullptr, "StreamSettings");
    auto& rc = *settings.RateControl;
    for (int32_t index : {SS::ModeCq, SS::ModeCbr, SS::ModeCvbr}) {
        SetSelectedRateControl(rc, index);
        EXPECT_EQ(GetSelectedRateControl(rc), index);
    }
    // MINMAX is absent in this model, so selecting it, or nothing, leaves no mode selected.
    for (int32_t index : {int32_t{SS::ModeMinMax}, int32_t{SS::ModeNone}, int32_t{7}}) {
        // CBR is selected again in each pass so that there is a selection to lose. Without this
        // line the second and third index would pass on the cleared state left by the first.
        SetSelectedRateControl(rc, SS::ModeCbr);
        SetSelectedRateControl(rc, index);
        EXPECT_EQ(GetSelectedRateControl(rc), -1) << index;
        // The old selection has to be turned off even though no other mode takes its place.
        EXPECT_EQ(rc.CBR()->Selected, SS::StateNo);
    }
    // This model has no RateControl object at all, so the getter has to cope with a null pointer.
    SS::StreamSettings empty("StreamSettings");
    EXPECT_EQ(GetSelectedRateControl(empty), -1);
}

// The second argument decides the source: non-zero gives the quality of the selected CQ mode, zero
// gives the third argument. Without a selected CQ mode the answer is -1 whatever the arguments
// are.
TEST(StreamSettingsSelection, SelectedCqQuality)
{
    HikvisionStreamSettings settings(nullptr, "StreamSettings");
    EXPECT_EQ(SelectedCqQuality(settings, 5, 7), -1); // nothing selected

    SetSelectedRateControl(*settings.RateControl, SS::ModeCq);
    EXPECT_EQ(SelectedCqQuality(settings, 5, 7), 5);
    // The model's own quality is 5, the same number as the argument one line up. Passing 6 tells
    // them apart: the answer stays 5, so it comes from the mode.
    EXPECT_EQ(SelectedCqQuality(settings, 6, -1), 5);
    EXPECT_EQ(SelectedCqQuality(settings, 0, 7), 7); // MJPEG: the input's own level
    // The third argument is handed through as it is, so -1 comes back and reads the same as "no
    // quality".
    EXPECT_EQ(SelectedCqQuality(settings, 0, -1), -1);

    for (int32_t index : {SS::ModeCbr, SS::ModeCvbr}) {
        SetSelectedRateControl(*settings.RateControl, index);
        // CVBR has a Quality of 5 as well, but a quality outside CQ mode must not be reported
        // here.
        EXPECT_EQ(SelectedCqQuality(settings, 5, 7), -1);
        EXPECT_EQ(SelectedCqQuality(settings, 0, 7), -1);
    }
    SS::StreamSettings empty("StreamSettings");
    EXPECT_EQ(SelectedCqQuality(empty, 5, 7), -1);
}

TEST(StreamSettingsTables, QualityLevelsAndControlTypes)
{
    const uint32_t expected[10] = {1, 15, 30, 45, 50, 60, 75, 80, 95, 100};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(QualityLevelTable[i], expected[i]);
    }
    // Types 0 and 3 share the name VBR, so a name can't be turned back into one number.
    EXPECT_STREQ(FindRateControlTypeName(0), "VBR");
    EXPECT_STREQ(FindRateControlTypeName(1), "CBR");
    EXPECT_STREQ(FindRateControlTypeName(3), "VBR");
    // Type 2 lies between known numbers and still has no name; callers get a null pointer and must
    // check for it.
    EXPECT_EQ(FindRateControlTypeName(2), nullptr);
    EXPECT_EQ(FindRateControlTypeName(-1), nullptr);
}

TEST(StreamSettingsXml, RoundTripKeepsEveryPart)
{
    // CQ spells its quality twice, once with Steps and once plain, because a mode holding both
    // variables writes two elements. The modes stand in the writer's order too, CQ, CBR, MINMAX,
    // CVBR; any other order would break the text comparison below.
    const std::string xml = "<StreamSettings><RateControl>"
                            "<CQ Default=\"1\"><Quality Value=\"3\" Steps=\"1,2,3\" /><Quality Value=\"3\" /></CQ>"
                            "<CBR Selected=\"1\"><TargetBitrate Value=\"700\" Min=\"100\" Max=\"4000\" /></CBR>"
                            "<MINMAX><MinimumBitrate Value=\"10\" /><MaximumBitrate Value=\"20\" Max=\"30\" /></MINMAX>"
                            "<CVBR><Quality Value=\"60\" /><MaximumBitrate Value=\"900\" Min=\"1\" /></CVBR>"
                            "</RateControl></StreamSettings>";
    bool read = false;
    const auto settings = ReadSettings(xml, &read);
    ASSERT_TRUE(read);
    EXPECT_EQ(GetSelectedRateControl(settings), SS::ModeCbr);
    const auto& rc = *settings.RateControl;
    EXPECT_EQ(rc.modes[SS::ModeCq]->Default, SS::StateYes);
    // CQ states only Default="1", so this shows that the two attributes are read independently.
    EXPECT_EQ(rc.modes[SS::ModeCq]->Selected, SS::StateNo);
    EXPECT_EQ(rc.modes[SS::ModeMinMax]->MaximumBitrate->Max, 30u);
    // Each bound has its own flag: this element gives Max="30" and no Min, and the missing Min
    // must not be written back as a number.
    EXPECT_FALSE(rc.modes[SS::ModeMinMax]->MaximumBitrate->HasMin());

    // Written back, the text is the same document inside the parent.
    EXPECT_EQ(WriteSettings(settings), "<Channel>" + xml + "</Channel>");
    // And reading what was written gives the same text again.
    TiXmlElement channel("Channel");
    settings.WriteXml(&channel);
    SS::StreamSettings again("StreamSettings");
    // WriteXml adds the element below the parent it gets, while ReadXml expects the element
    // itself, hence the step down from Channel.
    ASSERT_TRUE(again.ReadXml(channel.FirstChildElement("StreamSettings")));
    EXPECT_EQ(WriteSettings(again), "<Channel>" + xml + "</Channel>");
}

TEST(StreamSettingsXml, DefaultModelSurvivesARoundTrip)
{
    HikvisionStreamSettings settings(nullptr, "StreamSettings");
    SetSelectedRateControl(*settings.RateControl, SS::ModeCvbr);
    TiXmlElement channel("Channel");
    ASSERT_TRUE(settings.WriteXml(&channel));
    SS::StreamSettings scratch("StreamSettings");
    ASSERT_TRUE(scratch.ReadXml(channel.FirstChildElement("StreamSettings")));
    EXPECT_EQ(GetSelectedRateControl(scratch), SS::ModeCvbr);
    // Text is compared, not fields: a state that was never stated reads back as StateNo, and
    // neither of the two is printed.
    EXPECT_EQ(WriteSettings(scratch), WriteSettings(settings));
}

TEST(StreamSettingsXml, WritersSkipEmptyParts)
{
    SS::StreamSettings settings("StreamSettings");
    EXPECT_FALSE(settings.WriteXml(nullptr));
    // One parent serves the three writes that follow, so the check for no children at the end
    // covers them all: a failed write must not leave a half-built element behind.
    TiXmlElement channel("Channel");
    EXPECT_FALSE(settings.WriteXml(&channel)); // no rate control

    settings.RateControl = std::make_shared<SS::RateControlXMLClass>();
    EXPECT_FALSE(settings.WriteXml(&channel)); // no modes

    // A selected mode without variables is left out, and with it everything above.
    settings.RateControl->CBR() = std::make_shared<SS::BitrateXmlClass>("CBR");
    settings.RateControl->CBR()->Selected = SS::StateYes;
    EXPECT_FALSE(settings.WriteXml(&channel));
    EXPECT_EQ(channel.FirstChild(), nullptr);

    EXPECT_FALSE(settings.RateControl->WriteXml(nullptr));
    EXPECT_FALSE(settings.RateControl->CBR()->WriteXml(nullptr));
    SS::UIntVariable variable("Quality", 1);
    EXPECT_FALSE(variable.WriteXml(nullptr));
}

TEST(StreamSettingsXml, MissingPartsReadNothing)
{
    // Starts as true so that the first false result can only come from the read itself.
    bool read = true;
    SS::StreamSettings none("StreamSettings");
    EXPECT_FALSE(none.ReadXml(nullptr));

    ReadSettings("<StreamSettings />", &read);
    EXPECT_FALSE(read);

    // The RateControl element exists but holds no known mode, which counts as nothing read.
    auto settings = ReadSettings("<StreamSettings><RateControl><Bogus /></RateControl></StreamSettings>", &read);
    EXPECT_FALSE(read);

    // A CBR that claims to be selected but has no variable counts as absent.
    settings = ReadSettings("<StreamSettings><RateControl><CBR Selected=\"1\" /></RateControl>"
                            "</StreamSettings>",
                            &read);
    EXPECT_FALSE(read);
    // The rate control object is there although the read failed, so a non-null RateControl doesn't
    // prove that the document held a usable mode.
    ASSERT_TRUE(settings.RateControl);
    EXPECT_FALSE(settings.RateControl->CBR());
    EXPECT_EQ(GetSelectedRateControl(settings), -1);

    // Unknown children of a mode are no variables either.
    settings = ReadSettings("<StreamSettings><RateControl><CQ Selected=\"1\"><Junk Value=\"1\"/></CQ>"
                            "</RateControl></StreamSettings>",
                            &read);
    EXPECT_FALSE(read);
    EXPECT_EQ(GetSelectedRateControl(settings), -1);
}

// An attribute means yes when its first character is '1'. So "1abc" and "10" count as yes, while
// "yes", "true", an empty text and " 1", which begins with a space, count as no. A missing
// attribute also gives StateNo.
TEST(StreamSettingsXml, SelectionAttributesReadByFirstCharacter)
{
    struct Case {
        const char* attributes;
        int32_t selected;
        int32_t defaulted;
    };
    const Case cases[] = {
        {"", SS::StateNo, SS::StateNo},
        {" Selected=\"1\"", SS::StateYes, SS::StateNo},
        {" Selected=\"1abc\" Default=\"10\"", SS::StateYes, SS::StateYes},
        {" Selected=\"yes\" Default=\"true\"", SS::StateNo, SS::StateNo},
        {" Selected=\"0\" Default=\"\"", SS::StateNo, SS::StateNo},
        {" Selected=\" 1\"", SS::StateNo, SS::StateNo},
    };
    for (const auto& c : cases) {
        // The root is called S here and is still accepted, since the reader takes the element it
        // is given without matching its name. The Quality child is needed in each case, or the
        // mode would be dropped as empty.
        const auto settings = ReadSettings(std::string("<S><RateControl><CQ") + c.attributes +
                                           "><Quality Value=\"2\" /></CQ></RateControl></S>");
        const auto& cq = settings.RateControl->CQ();
        ASSERT_TRUE(cq) << c.attributes;
        EXPECT_EQ(cq->Selected, c.selected) << c.attributes;
        EXPECT_EQ(cq->Default, c.defaulted) << c.attributes;
    }
}

// Reads <M><Quality .../></M> through the range-variable reader.
std::shared_ptr<SS::UIntVariable> ReadRange(const std::string& attributes, bool* read = nullptr)
{
    // The attributes go into the markup unchanged, so callers supply the quotes themselves.
    Doc doc("<M><Quality " + attributes + " /></M>");
    // Starts null, so a non-null result means that the reader made the variable.
    std::shared_ptr<SS::UIntVariable> variable;
    const bool result = SS::UIntVariable::ReadXml(variable, doc.Root(), "Quality");
    if (read != nullptr) {
        *read = result;
    }
    return variable;
}

// Value is read the way a stream reads an unsigned number: leading blanks are skipped and reading
// stops at the first character that doesn't fit. " 42abc" gives 42 and "\t7 8" gives 7. "-1" wraps
// to 4294967295, but 4294967296, one past the 32-bit maximum, is a failure.
TEST(StreamSettingsXml, RangeValueFollowsStreamExtraction)
{
    struct Case {
        const char* value;
        bool kept;
        unsigned int expected;
    };
    const Case cases[] = {
        {"42", true, 42},          {" 42abc", true, 42},
        {"\t7 8", true, 7},        {"+9", true, 9},
        {"-1", true, 4294967295u}, {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},  {"99999999999999999999", false, 0},
        {"abc", false, 0},         {"", false, 0},
        {"-", false, 0},
    };
    for (const auto& c : cases) {
        bool read = false;
        // A good Min accompanies each value, which shows that a readable bound can't keep a
        // variable whose Value failed.
        const auto variable = ReadRange(std::string("Value=\"") + c.value + "\" Min=\"1\"", &read);
        EXPECT_EQ(read, c.kept) << c.value;
        EXPECT_EQ(static_cast<bool>(variable), c.kept) << c.value;
        if (variable) {
            EXPECT_EQ(variable->Value, c.expected) << c.value;
            EXPECT_TRUE(variable->HasMin());
        }
    }
}

TEST(StreamSettingsXml, RangeBoundsAreStrictWholeNumbers)
{
    // Signs are accepted in bounds as well: -1 wraps to 4294967295, and the plus of +2000 is
    // dropped.
    auto variable = ReadRange("Value=\"5\" Min=\"-1\" Max=\"+2000\"");
    ASSERT_TRUE(variable);
    EXPECT_EQ(variable->Min, 4294967295u);
    EXPECT_EQ(variable->Max, 2000u);
    // FlagMade marks the variable as created; the other two bits record which bounds the element
    // carried.
    EXPECT_EQ(variable->RangeFlags, SS::FlagMade | SS::FlagMin | SS::FlagMax);

    // No "Value": the variable is still made, with what the bounds say.
    bool read = false;
    variable = ReadRange("Max=\"3\"", &read);
    EXPECT_TRUE(read);
    ASSERT_TRUE(variable);
    EXPECT_EQ(variable->RangeFlags, SS::FlagMade | SS::FlagMax);

    // Unlike Value, a bound must be a number from its first to its last character. "12abc" and "
    // 5" would pass as a Value, but throw here.
    for (const char* bad :
         {"Min=\"12abc\"", "Min=\"\"", "Max=\" 5\"", "Max=\"5 \"", "Min=\"x\"", "Max=\"4294967296\""}) {
        try {
            ReadRange(std::string("Value=\"5\" ") + bad);
            // Reached only when nothing was thrown, which would otherwise let the test pass
            // unnoticed.
            ADD_FAILURE() << bad << " did not throw";
        } catch (const std::bad_cast& error) {
            // A standard exception: the loop that handles the document logs it.
            const std::exception& asStandard = error;
            EXPECT_NE(asStandard.what(), nullptr);
        }
    }
}

// A bad bound isn't treated as a missing part. The exception travels through the mode and
// rate-control readers to the caller of ReadXml, who must be ready to catch it, although Value="5"
// in the same element is fine.
TEST(StreamSettingsXml, MalformedBoundInAHostDocumentThrows)
{
    Doc doc("<S><RateControl><CBR Selected=\"1\"><TargetBitrate Value=\"5\" Min=\"1x\" />"
            "</CBR></RateControl></S>");
    SS::StreamSettings scratch("StreamSettings");
    EXPECT_THROW(scratch.ReadXml(doc.Root()), std::bad_cast);
}

TEST(StreamSettingsXml, StepsSplitAtEverySeparator)
{
    // Comma, bar, colon and double quote all separate, and neighbouring separators yield no empty
    // step: 1,2|3::"4" becomes 1, 2, 3, 4. The attribute is in single quotes because its text
    // contains double ones.
    Doc doc("<M><Quality Value=\"2\" Steps='1,2|3::\"4\"' /></M>");
    std::shared_ptr<SS::TextStepVariable> steps;
    ASSERT_TRUE(SS::TextStepVariable::ReadXml(steps, doc.Root(), "Quality"));
    ASSERT_TRUE(steps);
    EXPECT_EQ(steps->Steps, (std::vector<std::string>{"1", "2", "3", "4"}));
    // Steps are joined with commas, so the separators of the source document are not preserved
    // when it is written back.
    EXPECT_EQ(steps->StepsText(), "1,2,3,4");
    EXPECT_EQ(steps->Value, "2");
    EXPECT_TRUE(steps->HasSteps());

    TiXmlElement parent("M");
    steps->WriteXml(&parent);
    EXPECT_EQ(Print(parent), "<M><Quality Value=\"2\" Steps=\"1,2,3,4\" /></M>");

    // Reading again replaces the steps; an empty text gives none but keeps the flag.
    Doc other("<M><Quality Steps=\",,|\" /></M>");
    ASSERT_TRUE(SS::TextStepVariable::ReadXml(steps, other.Root(), "Quality"));
    EXPECT_TRUE(steps->Steps.empty());
    // The second element has no Value attribute, so the text from the first read stays.
    EXPECT_EQ(steps->Value, "2");
}

// The step reader acts only on elements with a Steps attribute. Without one it makes no variable,
// and an existing one keeps its old content.
TEST(StreamSettingsXml, StepsWithoutStepsAttributeChangeNothing)
{
    Doc doc("<M><Quality Value=\"9\" /></M>");
    std::shared_ptr<SS::TextStepVariable> steps;
    EXPECT_FALSE(SS::TextStepVariable::ReadXml(steps, doc.Root(), "Quality"));
    EXPECT_FALSE(steps);

    steps = std::make_shared<SS::TextStepVariable>("Quality");
    steps->Value = "old";
    // True here doesn't mean that anything was read: the element's Value of 9 is ignored and "old"
    // remains. An absent element gives false even though the variable exists.
    EXPECT_TRUE(SS::TextStepVariable::ReadXml(steps, doc.Root(), "Quality"));
    EXPECT_EQ(steps->Value, "old");
    EXPECT_FALSE(SS::TextStepVariable::ReadXml(steps, doc.Root(), "Missing"));
}

// A single Quality element feeds two variables: Quality takes the number and its bounds,
// QualitySteps keeps the value as text together with the steps.
TEST(StreamSettingsXml, QualityElementFillsBothVariables)
{
    const auto settings =
        ReadSettings("<S><RateControl><CQ><Quality Value=\"4\" Min=\"1\" Max=\"10\" Steps=\"1,4,10\" /></CQ>"
                     "</RateControl></S>");
    const auto& cq = settings.RateControl->CQ();
    ASSERT_TRUE(cq && cq->Quality && cq->QualitySteps);
    EXPECT_EQ(cq->Quality->Value, 4u);
    EXPECT_EQ(cq->Quality->Min, 1u);
    EXPECT_EQ(cq->Quality->Max, 10u);
    EXPECT_EQ(cq->QualitySteps->Value, "4");
    EXPECT_EQ(cq->QualitySteps->StepsText(), "1,4,10");
}

TEST(StreamSettingsXml, StepsSurviveAValueWithoutDigits)
{
    bool read = false;
    const auto settings =
        ReadSettings("<S><RateControl><CVBR Selected=\"1\"><Quality Value=\"high\" Steps=\"low|high\" /></CVBR>"
                     "</RateControl></S>",
                     &read);
    EXPECT_TRUE(read);
    const auto& cvbr = settings.RateControl->CVBR();
    ASSERT_TRUE(cvbr);
    // "high" is not a number, so the range variable is dropped. The step variable holds text and
    // survives, which is enough to keep the mode and its selection.
    EXPECT_FALSE(cvbr->Quality);
    ASSERT_TRUE(cvbr->QualitySteps);
    EXPECT_EQ(cvbr->QualitySteps->Value, "high");
    EXPECT_EQ(GetSelectedRateControl(settings), SS::ModeCvbr);
}

TEST(StreamSettingsXml, UnreadableValueDropsVariableAndThenMode)
{
    bool read = false;
    auto settings =
        ReadSettings("<S><RateControl><CBR Selected=\"1\"><TargetBitrate Value=\"fast\" Min=\"1\" /></CBR>"
                     "<CVBR><Quality Value=\"30\" /><MaximumBitrate Value=\"x\" /></CVBR></RateControl></S>",
                     &read);
    EXPECT_TRUE(read); // CVBR still has its quality
    // TargetBitrate was the only variable of CBR, so the mode goes with it, and its Selected="1"
    // as well. That is why no mode is selected below.
    EXPECT_FALSE(settings.RateControl->CBR());
    ASSERT_TRUE(settings.RateControl->CVBR());
    EXPECT_FALSE(settings.RateControl->CVBR()->MaximumBitrate);
    EXPECT_EQ(settings.RateControl->CVBR()->Quality->Value, 30u);
    EXPECT_EQ(GetSelectedRateControl(settings), -1);

    // Reading into an existing variable that then fails empties it.
    Doc doc("<M><Quality Value=\"bad\" /></M>");
    auto variable = std::make_shared<SS::UIntVariable>("Quality", 3);
    EXPECT_FALSE(SS::UIntVariable::ReadXml(variable, doc.Root(), "Quality"));
    EXPECT_FALSE(variable);
}

} // namespace
