// The host's StreamSettings against a stream's model: what the model takes over, and which
// streaming-channel parameters the device is sent, in their order.

#include "device/StreamSettingsApply.h"
#include "tests/device/XmlTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Pairs = hik::NameValueList;

// These tests feed small XML documents to ApplyStreamSettings and check both what the model stores
// and which name/value pairs would go to the device. Host wraps a rate-control fragment in the
// surrounding elements, Model builds settings with one mode selected, and Apply parses the text,
// makes the call and gathers its outputs in a Result. The model is passed by reference, so a
// second Apply in a test works on what the first one left. Values the tests do not set come from
// the model's defaults, such as 512 for the bitrates and 5 for the qualities.
std::string Host(const std::string& rateControl)
{
    return "<StreamSettings><RateControl>" + rateControl + "</RateControl></StreamSettings>";
}

struct Result {
    bool changed;
    bool sendNeeded;
    Pairs pairs;
};

// The send flag starts as true, the opposite of what the quiet cases expect, so a false result
// proves that ApplyStreamSettings wrote it and did not just leave it alone.
Result Apply(HikvisionStreamSettings& model, const std::string& xml, bool starting = false, bool force = false)
{
    Doc doc(xml);
    Result result{false, true, {}};
    result.changed = ApplyStreamSettings(model, result.pairs, doc.Root(), starting, force, result.sendNeeded);
    return result;
}

HikvisionStreamSettings Model(int32_t selected)
{
    HikvisionStreamSettings model(nullptr, "StreamSettings");
    SetSelectedRateControl(*model.RateControl, selected);
    return model;
}

// Each limit is tried in both orders: 5 is held to 10 with the bounds 10, 20 and with 20, 10. The
// largest 32-bit value is held to 7, so the comparison must be unsigned; read as signed it would
// be -1 and come out as 0.
TEST(ClampRange, EitherBoundMayBeTheLarger)
{
    struct Case {
        uint32_t value, a, b, held;
    };
    const Case cases[] = {{5, 10, 20, 10},  {25, 10, 20, 20}, {15, 10, 20, 15}, {5, 20, 10, 10},
                          {25, 20, 10, 20}, {15, 20, 10, 15}, {0, 0, 0, 0},     {0xFFFFFFFFu, 0, 7, 7}};
    for (const Case& c : cases)
        EXPECT_EQ(c.held, ClampRange(c.value, c.a, c.b)) << c.value << " in " << c.a << ", " << c.b;
}

TEST(ApplyStreamSettings, ANewModeListsItsTypeAndEveryValueOfIt)
{
    struct Case {
        const char* name;
        std::string host;
        Pairs pairs;
    };
    // The mode name comes first in each list and the values follow. The CBR case repeats the 512
    // the model already holds, yet it is listed, because a change of mode lists the new mode's
    // values whether they changed or not. For CVBR the cap fills two parameters, so 900 appears as
    // both constantBitRate and vbrUpperCap.
    const Case cases[] = {
        {"CBR with its unchanged target",
         Host("<CBR Selected=\"1\"><TargetBitrate Value=\"512\"/></CBR>"),
         {{"videoQualityControlType", "CBR"}, {"constantBitRate", "512"}}},
        // The default CVBR quality 5 is below the first level: the device gets the lowest quality.
        {"CVBR with the default quality",
         Host("<CVBR Selected=\"1\"><Quality Value=\"5\"/></CVBR>"),
         {{"videoQualityControlType", "VBR"},
          {"fixedQuality", "1"},
          {"constantBitRate", "512"},
          {"vbrUpperCap", "512"}}},
        {"CVBR with a quality and cap",
         Host("<CVBR Selected=\"1\"><Quality Value=\"80\"/><MaximumBitrate "
              "Value=\"900\"/></CVBR>"),
         {{"videoQualityControlType", "VBR"},
          {"fixedQuality", "80"},
          {"constantBitRate", "900"},
          {"vbrUpperCap", "900"}}},
    };
    for (const Case& c : cases) {
        // A fresh model in CQ mode for each case makes each one a real change of mode.
        HikvisionStreamSettings model = Model(SS::ModeCq);
        const Result r = Apply(model, c.host);
        EXPECT_TRUE(r.changed) << c.name;
        EXPECT_TRUE(r.sendNeeded) << c.name;
        EXPECT_EQ(c.pairs, r.pairs) << c.name;
    }
}

TEST(ApplyStreamSettings, WhileStartingTheModelChangesAndNothingIsListed)
{
    HikvisionStreamSettings model = Model(SS::ModeCq);
    const Result r = Apply(model, Host("<CBR Selected=\"1\"><TargetBitrate Value=\"700\"/></CBR>"), true);
    EXPECT_TRUE(r.changed);
    // A starting stream still updates the model, but asks for no send.
    EXPECT_FALSE(r.sendNeeded);
    EXPECT_TRUE(r.pairs.empty());
    EXPECT_EQ(SS::ModeCbr, GetSelectedRateControl(model));
    EXPECT_EQ(700u, model.RateControl->CBR()->TargetBitrate->Value);
}

TEST(ApplyStreamSettings, WhatTheModelHoldsListsNothing)
{
    // The values equal the defaults of all three modes, so there is no difference to find. The
    // same quality 5 has a different device text by mode: 40 under CQ here, 1 under CVBR in the
    // test of new modes.
    const std::string host = Host("<CQ Selected=\"1\"><Quality Value=\"5\"/></CQ><CBR><TargetBitrate Value=\"512\"/>"
                                  "</CBR><CVBR><Quality Value=\"5\"/><MaximumBitrate Value=\"512\"/></CVBR>");
    HikvisionStreamSettings model = Model(SS::ModeCq);
    const Result r = Apply(model, host);
    EXPECT_FALSE(r.changed);
    EXPECT_FALSE(r.sendNeeded);
    EXPECT_TRUE(r.pairs.empty());
    // The force flag (a codec changed earlier in the document) lists the selected mode's value.
    EXPECT_EQ((Pairs{{"fixedQuality", "40"}}), Apply(model, host, false, true).pairs);
}

TEST(ApplyStreamSettings, TheCbrTargetIsComparedAsSentAndTheCvbrCapAfterClamping)
{
    HikvisionStreamSettings cbr = Model(SS::ModeCbr);
    const std::string target = Host("<CBR Selected=\"1\"><TargetBitrate Value=\"2000\"/></CBR>");
    // The host's 2000 is compared before it is held to 1024. In the second round 2000 still
    // differs from the stored 1024, so the target counts as changed and is listed again.
    for (int round = 0; round < 2; ++round) {
        const Result r = Apply(cbr, target);
        EXPECT_TRUE(r.changed) << round;
        EXPECT_EQ((Pairs{{"constantBitRate", "1024"}}), r.pairs) << round;
        EXPECT_EQ(1024u, cbr.RateControl->CBR()->TargetBitrate->Value);
    }

    HikvisionStreamSettings cvbr = Model(SS::ModeCvbr);
    const std::string cap = Host("<CVBR Selected=\"1\"><MaximumBitrate Value=\"2000\"/></CVBR>");
    EXPECT_EQ((Pairs{{"constantBitRate", "1024"}, {"vbrUpperCap", "1024"}}), Apply(cvbr, cap).pairs);
    // The cap is clamped first, so the repeated 2000 becomes 1024, equals the stored value and is
    // no change.
    const Result again = Apply(cvbr, cap);
    EXPECT_FALSE(again.changed);
    EXPECT_TRUE(again.pairs.empty());
}

TEST(ApplyStreamSettings, AQualityOfTheSameDeviceTextIsOnlyStored)
{
    HikvisionStreamSettings model = Model(SS::ModeCq);
    // Qualities 2 and 3 give the same device text, so moving from 2 to 3 changes the model without
    // a parameter. The next step, from 3 to 4, crosses into the text 40 and is listed.
    model.RateControl->CQ()->Quality->Value = 2;
    const Result r = Apply(model, Host("<CQ Selected=\"1\"><Quality Value=\"3\"/></CQ>"));
    EXPECT_TRUE(r.changed);
    EXPECT_TRUE(r.pairs.empty());
    EXPECT_EQ(3u, model.RateControl->CQ()->Quality->Value);
    EXPECT_EQ((Pairs{{"fixedQuality", "40"}}),
              Apply(model, Host("<CQ Selected=\"1\"><Quality Value=\"4\"/></CQ>")).pairs);
}

TEST(ApplyStreamSettings, AValueOfAModeNotSelectedIsStoredWithoutBeingListed)
{
    HikvisionStreamSettings model = Model(SS::ModeCq);
    // The empty CQ element keeps the selected mode as it was, so the new CBR target is the only
    // difference.
    const Result r = Apply(model, Host("<CQ Selected=\"1\"/><CBR><TargetBitrate Value=\"800\"/></CBR>"));
    EXPECT_TRUE(r.changed);
    EXPECT_TRUE(r.pairs.empty());
    EXPECT_EQ(800u, model.RateControl->CBR()->TargetBitrate->Value);
}

TEST(ApplyStreamSettings, AModeTheDeviceHasNoTypeForListsNoEmptyType)
{
    HikvisionStreamSettings model = Model(SS::ModeCbr);
    // The model leaves CBR for no mode at all, which is a change, but there is no type name to
    // send for it.
    const Result r = Apply(model, Host("<MINMAX Selected=\"1\"><MinimumBitrate Value=\"10\"/></MINMAX>"));
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(SS::ModeNone, GetSelectedRateControl(model));
    // Other pairs are allowed here; only the type parameter must be absent, since it would carry
    // an empty value.
    for (const auto& pair : r.pairs)
        EXPECT_NE("videoQualityControlType", pair.first);
}

TEST(ApplyStreamSettings, AnElementWithoutRateControlChangesNothing)
{
    HikvisionStreamSettings model = Model(SS::ModeCq);
    for (const char* xml : {"<StreamSettings/>", "<StreamSettings><Other/></StreamSettings>"}) {
        const Result r = Apply(model, xml);
        EXPECT_FALSE(r.changed) << xml;
        EXPECT_FALSE(r.sendNeeded) << xml;
        EXPECT_TRUE(r.pairs.empty()) << xml;
    }
}

TEST(ApplyStreamSettings, AMalformedRangeThrowsBeforeTheModelIsTouched)
{
    HikvisionStreamSettings model = Model(SS::ModeCq);
    Pairs pairs;
    bool sendNeeded = false;
    // The mode and the target 700 are both valid, and only the Min attribute is malformed. If
    // either were stored before the range is read, the checks after the throw would find CBR or
    // 700 in place of CQ and 512.
    Doc doc(Host("<CBR Selected=\"1\"><TargetBitrate Value=\"700\" Min=\"x\"/></CBR>"));
    EXPECT_ANY_THROW(ApplyStreamSettings(model, pairs, doc.Root(), false, false, sendNeeded));
    EXPECT_EQ(SS::ModeCq, GetSelectedRateControl(model));
    EXPECT_EQ(512u, model.RateControl->CBR()->TargetBitrate->Value);
}

} // namespace
