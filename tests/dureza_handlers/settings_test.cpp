// Handlers of the device address (1), capacity (702) and enter service (703).
#include "fixture.hpp"

namespace dash::dureza::test {
namespace {

using L = LogLines;

TEST(SettingsHandlers, DeviceAddressRange) {
    HandlerDer d;
    const int id = d.ac()->device_id;
    struct Case {
        int value;
        bool accepted;
        L lines;
    };
    const std::string back = std::to_string(id);
    const Case cases[] = {
        {0,
         false,
         {{"W", "DA write attempt with invalid value: 0"}, {"I", "DA written. Value: " + back}}},
        {248,
         false,
         {{"W", "DA write attempt with invalid value: 248"}, {"I", "DA written. Value: " + back}}},
        {247, true, {{"I", "DA written. Value: 247"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const int before = d.raw(1, "DA").get<int>();
        const auto m = d.mark();
        EXPECT_EQ(d.write(1, "DA", c.value), c.accepted);
        EXPECT_EQ(d.since(m), c.lines);
        EXPECT_EQ(d.raw(1, "DA"), c.accepted ? c.value : before);
        EXPECT_EQ(d.ac()->device_id, c.accepted ? c.value : before);
    }
}

TEST(SettingsHandlers, CapacityAndEnterServiceMirrorIntoTheSimulation) {
    HandlerDer d;
    auto* ac = d.ac();
    struct Case {
        int model;
        const char* point;
        double value;
        std::optional<double>* field;
    };
    const Case cases[] = {
        {702, "WMax", 9000, &ac->WMax},
        {702, "VAMax", 9500, &ac->VAMax},
        {702, "VarMaxInj", 4000, &ac->VarMaxInj},
        {702, "VarMaxAbs", 4100, &ac->VarMaxAbs},
        {703, "ESVHi", 106, &ac->enter_service.ESVHi},
        {703, "ESRmpTms", 120, &ac->enter_service.ESRmpTms},
        {703, "ESRndTms", 10, &ac->enter_service.ESRndTms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        const auto m = d.mark();
        EXPECT_TRUE(d.write_scaled(c.model, c.point, c.value));
        ASSERT_TRUE(*c.field);
        EXPECT_DOUBLE_EQ(**c.field, c.value);
        const L lines = d.since(m);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].second.rfind(std::string(c.point) + " value written. Scaled Value: ", 0),
                  0u);
    }
}

TEST(SettingsHandlers, RefusedCapacityValuesKeepTheirPreviousValue) {
    HandlerDer d;
    const Json wmax = d.raw(702, "WMax");
    const Json pf = d.raw(702, "WOvrExtPF");
    // A power rating of zero or below is refused.
    for (double v : {0.0}) {
        SCOPED_TRACE(v);
        EXPECT_FALSE(d.write_scaled(702, "WMax", v));
        EXPECT_EQ(d.raw(702, "WMax"), wmax);
    }
    // The power factors of 702 accept 0 to 1 (their points hold no negative value).
    for (double v : {1.2, 1.1}) {
        SCOPED_TRACE(v);
        const auto m = d.mark();
        EXPECT_FALSE(d.write_scaled(702, "WOvrExtPF", v));
        EXPECT_EQ(d.raw(702, "WOvrExtPF"), pf);
        const L lines = d.since(m);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], (std::pair<std::string, std::string>{
                                "W",
                                "Attempt to write WOvrExtPF outside of [0, 1] range. "
                                "Returning to last value."}));
    }
    for (double v : {0.0, 1.0, 0.85}) {
        SCOPED_TRACE(v);
        EXPECT_TRUE(d.write_scaled(702, "WUndExtPF", v));
        EXPECT_NEAR(d.scaled(702, "WUndExtPF").get<double>(), v, 1e-9);
        EXPECT_NEAR(*d.ac()->held_702["WUndExtPF"], v, 1e-9);
    }
}

TEST(SettingsHandlers, EnterServiceOutsideItsSymbolsIsRestored) {
    HandlerDer d;
    const auto es = d.ac()->enter_service.ES;
    const Json before = d.raw(703, "ES");
    const auto m = d.mark();
    EXPECT_FALSE(d.write(703, "ES", 7));
    const L lines = d.since(m);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              (std::pair<std::string, std::string>{"W", "Attempt made to write 7 to point ES"}));
    EXPECT_EQ(lines[1], (std::pair<std::string, std::string>{
                            "W", "ES write attempt using: 7. Resetting to previous value. "}));
    EXPECT_EQ(lines[2].second.rfind("ES value written. Scaled Value: ", 0), 0u);
    EXPECT_EQ(d.raw(703, "ES"), before);
    EXPECT_EQ(d.ac()->enter_service.ES, es);
}

TEST(SettingsHandlers, StaticRunLogsTheStaticLineAndStillRefuses) {
    HandlerDer d(false);
    auto m = d.mark();
    EXPECT_TRUE(d.write_scaled(702, "WMax", 8000));
    EXPECT_EQ(d.since(m), (L{{"I", "WMax value written. Scaled Value: 8000"},
                             {"D", "[Static Simulation] No power simulation update."}}));
    const Json da = d.raw(1, "DA");
    m = d.mark();
    EXPECT_FALSE(d.write(1, "DA", 0));
    EXPECT_EQ(d.since(m), (L{{"W", "DA write attempt with invalid value: 0"}}));
    EXPECT_EQ(d.raw(1, "DA"), da);
    const Json es = d.raw(703, "ES");
    EXPECT_FALSE(d.write(703, "ES", 7));
    EXPECT_EQ(d.raw(703, "ES"), es);
}

}  // namespace
}  // namespace dash::dureza::test
