// The control adoption sweep of frequency droop (711) against the fake control device on the
// fake clock. Its reversion tests run with the curve models' (curve_models_test.cpp).
#include "certification/models/droop_711.hpp"

#include "curves_fixture.hpp"
#include "korvane2/group.hpp"

namespace {

using cert_curves::Faults;
using dash::Json;

struct DroopTests : cert_curves::CurvesFixture {
    std::string control(std::vector<std::string>* errors = nullptr) {
        cert::ModelTest711 t(*cxt);
        const std::string status = t.control();
        if (errors) *errors = t.log.errors;
        return status;
    }
};

TEST_F(DroopTests, SweepWritesEveryTestValueWithTheDefaultsAndComparesFiveSettings) {
    setup(711);
    EXPECT_EQ(control(), "Pass");
    for (const char* l : {"DbOf test values = [18, 26, 34, 42, 50]", "PMin test values = [0, 25, 50, 75, 100]"})
        EXPECT_TRUE(has_line(l, "D")) << l;
    for (const char* l : {"Found 1 read-write controls: [2]", "Found 0 additional read-only controls: []",
                          "Verifying control set 2", "Verifying DbOf settings", "Verifying PMin settings",
                          // Defaults at the model's scale factors: 0.036 at -3, 0.05 at -2, 5 at -1.
                          "New control written. Verifying control: DbOf: 18 DbUf: 36 KOf: 5 KUf: 5 RspTms: 50"})
        EXPECT_TRUE(has_line(l)) << l;
    EXPECT_EQ(count_lines("New control written. Verifying control: "), 30);
    EXPECT_EQ(count_lines(" -- Adopted control matches source control!"), 30);
    // The PMin sweep wrote its values, every other trial the unscaled default 20.
    EXPECT_EQ(dev->get(711, "Ctl[1].PMin"), Json(100));
    EXPECT_EQ(dev->get(711, "Ctl[0].RspTms"), Json(50));
    // Ena is not touched.
    EXPECT_EQ(dev->get(711, "Ena"), Json(1));
}

TEST_F(DroopTests, SweepFaults) {
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        std::function<void(Faults&)> fault;
        std::string status;
        std::string error;  // prefix of the first error
    };
    const std::vector<Case> cases = {
        {"stuck adoption", {}, [](Faults& f) { f.stuck = true; }, "Fail",
         "Error updating control: found: DbOf: 30 DbUf: 30 KOf: 40 KUf: 40 RspTms: 60 - expected: DbOf: 18 DbUf: 36 "
         "KOf: 5 KUf: 5 RspTms: 50"},
        {"failed adoption", {}, [](Faults& f) { f.fail_adopt = true; }, "Fail", "Adopt control failed for control 2"},
        {"writable active control", [](Json& m) { m["Ctl"][0]["ReadOnly"] = 0; }, {}, "Fail",
         "Control 1 not set as read-only: ReadOnly = 0"},
        {"read-only control 2", [](Json& m) { m["Ctl"][1]["ReadOnly"] = 1; }, {}, "Fail",
         "Control 2 set as read-only: ReadOnly = 1"},
        // PMin is written but never compared.
        {"PMin kept by the adoption", {}, [](Faults& f) { f.keep_pmin = true; }, "Pass", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setup(711, c.edit);
        if (c.fault) c.fault(sim->faults);
        std::vector<std::string> errors;
        EXPECT_EQ(control(&errors), c.status);
        if (!c.error.empty()) {
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.front(), c.error);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(DroopTests, MissingPrerequisitesEndTheTestBeforeAnyWrite) {
    setup(711, [](Json& m) {
        m["NCtl"] = 1;
        m["Ctl"] = Json::array({m["Ctl"][0]});
    });
    EXPECT_EQ(fail_of([&] { control(); }), "Less than two controls supported: NCtl = 1");
    for (auto t : {&cert::ModelTest::reversion, &cert::ModelTest::rev_update, &cert::ModelTest::rev_cancel}) {
        cert::ModelTest711 r(*cxt);
        EXPECT_EQ(fail_of([&] { (r.*t)(); }), "Less than two controls supported: NCtl = 1");
    }
    TearDown();
    SetUp();
    for (Json bound : {Json(nullptr), Json("x"), Json(2.5)}) {
        auto ranges = cert_curves::ranges_of(711).ranges;
        ranges["Ctl.1.PMin"].second = bound;
        setup(711, {}, ranges);
        EXPECT_EQ(fail_of([&] { control(); }), "Unable to get test range values for PMin") << bound;
        // The five others were tested first; nothing was written.
        EXPECT_TRUE(has_line("RspTms test values = [10, 32, 54, 76, 100]", "D"));
        EXPECT_EQ(count_lines("New control written."), 0);
        EXPECT_EQ(sim->adoptions, 0);
        TearDown();
        SetUp();
    }
    setup(711);
    write_pics(Json{{"711", Json::array()}});
    EXPECT_THROW(control(), std::out_of_range);
    EXPECT_EQ(count_lines("DbOf test values"), 0);
}

}  // namespace
