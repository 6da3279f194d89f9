// The curve tests of volt-var (705), volt-watt (706) and watt-var (712) and the reversion tests
// they share with frequency droop (711), against the fake curve device on the fake clock: a
// correct device passes every test, and each fault a test exists to catch fails it with its text.
#include "certification/models/curve_models.hpp"

#include "certification/models/droop_711.hpp"
#include "curves_fixture.hpp"
#include "korvane2/error.hpp"
#include "korvane2/modbus_client.hpp"
#include "korvane2/group.hpp"

namespace {

using cert::testing::Behaviour;
using cert_curves::Faults;
using dash::Json;

const int kCurveModels[] = {705, 706, 712};
const int kSetModels[] = {705, 706, 711, 712};
using Method = std::string (cert::ModelTest::*)();

struct CurveTests : cert_curves::CurvesFixture {

    /// Runs one test of the model's registered class. @returns its status.
    std::string run(Method m, std::vector<std::string>* errors = nullptr) {
        auto t = cert::make_model_test(mid, *cxt);
        const std::string status = ((*t).*m)();
        if (errors) *errors = t->log.errors;
        return status;
    }
};

TEST_F(CurveTests, ACorrectDevicePassesEveryTestOfItsModel) {
    for (int m : kSetModels) {
        SCOPED_TRACE(m);
        setup(m);
        ASSERT_TRUE(cert::has_model_test(m));
        const std::vector<std::pair<std::string, Method>> tests = {
            {"curve", m == 711 ? &cert::ModelTest::control : &cert::ModelTest::curve},
            {"crv_error", &cert::ModelTest::curve_error},
            {"write_readonly", &cert::ModelTest::write_readonly},
            {"reversion", &cert::ModelTest::reversion},
            {"rev_update", &cert::ModelTest::rev_update},
            {"rev_cancel", &cert::ModelTest::rev_cancel}};
        for (const auto& [name, method] : tests) {
            std::vector<std::string> errors;
            EXPECT_EQ(run(method, &errors), "Pass") << name << ": " << (errors.empty() ? "" : errors.front());
            // The curve sweep turns the function off; the control sweep leaves it; every
            // reversion test ends with it off.
            if (name == "curve") {
                EXPECT_EQ(dev->get(m, "Ena"), Json(m == 711 ? 1 : 0));
            } else if (name.rfind("rev", 0) == 0) {
                EXPECT_EQ(dev->get(m, "Ena"), Json(0)) << name;
            }
        }
        const int writable = m == 705 ? 2 : 1;
        EXPECT_EQ(count_lines(m == 711 ? "New control written. Verifying control: " : "New curve written. Verifying curve: "),
                  writable * cert_curves::ranges_of(m).trials);
        // One reversion per cycle of each test: REV-1 adds the second cycle with two writable
        // curves, REV-3 the reversion set again after each cancel.
        EXPECT_EQ(sim->reversions, writable + (writable > 1 ? 1 : 0) + writable + writable);
        EXPECT_EQ(count_lines("Errors = 0"), 3 + 2 * 3);  // the survey's frame adds its own summary
        // REV-3 kept value set 2 through the cancel; the reversion set again took it back to set 1.
        const auto& def = m == 711 ? cert::droop_model() : cert::curve_model(m).set;
        EXPECT_EQ(active_rvrt(), raw_set(def.set1));
        TearDown();
        SetUp();
    }
}

TEST_F(CurveTests, SweepWritesEveryOrderedTrialAndComparesTheAdoptedCurve) {
    setup(705);
    EXPECT_EQ(run(&cert::ModelTest::curve), "Pass");
    EXPECT_TRUE(has_line("V[2] test values = [9600, 9800, 10000, 10200, 10400]", "D"));
    // V2 equal to V3 is written, above it is not.
    const auto curves = lines();
    EXPECT_TRUE(has_line("New curve written. Verifying curve: V[1] = 9200 Var[1] = 10000, V[2] = 10200 Var[2] = 0, "
                         "V[3] = 10200 Var[3] = 0, V[4] = 10800 Var[4] = -10000"));
    EXPECT_EQ(count_lines("New curve written. Verifying curve: V[1] = 9200 Var[1] = 10000, V[2] = 10400"), 0);
    // Var2 and Var3 move together.
    EXPECT_TRUE(has_line("New curve written. Verifying curve: V[1] = 9200 Var[1] = 10000, V[2] = 9800 Var[2] = -2000, "
                         "V[3] = 10200 Var[3] = -2000, V[4] = 10800 Var[4] = -10000"));
    for (const char* l : {"Found 2 read-write curves: [2, 3]", "Found 0 additional read-only curves: []",
                          "Verifying curve 2", "Verifying curve 3", "Verifying V1 point settings",
                          "Verifying Var2/Var3 point settings"})
        EXPECT_TRUE(has_line(l)) << l;
    EXPECT_EQ(count_lines(" -- Adopted curve matches source curve!"), 2 * cert_curves::ranges_of(705).trials);
    EXPECT_EQ(dev->get(705, "Crv[0].Pt[3].Var"), Json(0));  // the last adopted curve: Var4's maximum
    EXPECT_EQ(dev->get(705, "Crv[0].Pt[0].Var"), Json(10000));

    // A range narrower than four raw steps gives every integer; ActPt is set where it differs.
    TearDown();
    SetUp();
    auto ranges = cert_curves::ranges_of(706).ranges;
    ranges["Crv.1.Pt.1.V"] = {109.8, 110};
    setup(706, [](Json& m) { m["Crv"][1]["ActPt"] = 1; }, ranges);
    EXPECT_EQ(run(&cert::ModelTest::curve), "Pass");
    EXPECT_TRUE(has_line("V[1] test values = [1098, 1099, 1100]", "D"));
    EXPECT_TRUE(has_line("Setting ActPt to 2 for Curve 2 (1-indexed)"));
    EXPECT_TRUE(has_line("New curve written. Verifying curve: V[1] = 1099, W[1] = 1000, V[2] = 1100, W[2] = 0"));
}

struct SweepFault {
    const char* name;
    int mid;
    std::function<void(Json&)> edit;                      // the device record's model
    std::function<void(cert::testing::FakeDevice&, Faults&)> fault;  // the device's behaviour
    std::string error;                                    // an error line (prefix) the test records
    std::string absent;                                   // a line that must not be logged
};

TEST_F(CurveTests, EachSweepFaultFailsTheCurveTestWithItsText) {
    auto ro = [](std::vector<int> flags) {
        return [flags](Json& m) {
            if (m["Crv"].size() < flags.size()) {
                for (std::size_t i = m["Crv"].size(); i < flags.size(); ++i) m["Crv"].push_back(m["Crv"].back());
                m["NCrv"] = flags.size();
            }
            for (std::size_t i = 0; i < flags.size(); ++i) m["Crv"][i]["ReadOnly"] = flags[i];
        };
    };
    const std::vector<SweepFault> cases = {
        {"stuck adoption", 705, {}, [](auto&, Faults& f) { f.stuck = true; },
         "Error updating curve: found: V1: 9200 Var1: 3000, V2: 9670 Var2: 0,  V3: 10300 Var3: 0,  V4: 10700 Var4: "
         "-3000 -expected: V1: 8800 Var1: 10000, V2: 9800 Var2: 0,  V3: 10200 Var3: 0,  V4: 10800 Var4: -10000",
         ""},
        {"stuck adoption", 706, {}, [](auto&, Faults& f) { f.stuck = true; },
         "Error updating curve: found: V1: 1060 W1: 1000, V2: 1100 W2: 0 -expected: V1: 1000 W: 1000, V2: 1100 W2: 0",
         ""},
        {"stuck adoption", 712, {}, [](auto&, Faults& f) { f.stuck = true; },
         "Error updating curve: found: W1: 0 Var1: 0, W2: 0 Var2: 0,  W3: 0 Var3: 0,  W4: 200 Var4: 0,  W5: 500 Var5: "
         "0,  W6: 1000 Var6: -1000 -expected: W1: -1000 Var1: 0, W2: -500 Var2: 0,  W3: -200 Var3: 0,  W4: 200 Var4: "
         "0,  W5: 500 Var5: 0,  W6: 1000 Var6: -1000",
         ""},
        {"failed adoption", 712, {}, [](auto&, Faults& f) { f.fail_adopt = true; }, "Adopt curve failed for curve 2",
         " -- Adopted curve matches source curve!"},
        {"writable active curve", 706, ro({0, 0}), {}, "Curve 1 not set as read-only: ReadOnly = 0", ""},
        {"read-only curve 2", 705, ro({1, 1, 0}), {}, "Curve 2 set as read-only: ReadOnly = 1", "Verifying curve 2"},
        {"read-only curve 2 before a writable one", 705, ro({1, 1, 0}), {},
         "Curve 2 is read-only and located before a writable curve 3", ""},
        {"read-only curve between writable ones", 705, ro({1, 0, 1, 0}), {},
         "Curve 3 is read-only and located before a writable curve 4", "Verifying curve 3"},
        {"enable kept on", 706, [](Json& m) { m["Ena"] = 1; },
         [](cert::testing::FakeDevice& d, Faults&) { d.behave(706, "Ena", Behaviour::Ignore); },
         "Error setting Ena - value = 1 - expected: 0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.mid));
        setup(c.mid, c.edit);
        if (c.fault) c.fault(*dev, sim->faults);
        std::vector<std::string> errors;
        EXPECT_EQ(run(&cert::ModelTest::curve, &errors), "Fail");
        EXPECT_TRUE(has_prefix(errors, c.error)) << (errors.empty() ? "no error" : errors.front());
        if (!c.absent.empty()) {
            EXPECT_FALSE(has_prefix(lines(), c.absent));
        }
        // The sweeps still ran on some writable curve (the Ena error does not end the test).
        if (c.error.rfind("Error setting Ena", 0) == 0) {
            EXPECT_EQ(count_lines(" -- Adopted curve matches source curve!"), cert_curves::ranges_of(706).trials);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(CurveTests, MissingPrerequisitesEndTheTestsBeforeAnyWrite) {
    // Fewer than two curves: the sweep and the three reversion tests fail alike.
    for (int m : kCurveModels) {
        setup(m, [](Json& rec) {
            rec["NCrv"] = 1;
            rec["Crv"] = Json::array({rec["Crv"][0]});
        });
        for (Method t : {&cert::ModelTest::curve, &cert::ModelTest::reversion, &cert::ModelTest::rev_update,
                         &cert::ModelTest::rev_cancel})
            EXPECT_EQ(fail_of([&] { run(t); }), "Less than two curves supported: NCrv = 1") << m;
        TearDown();
        SetUp();
    }
    // A blank or text bound, also of a point no sweep uses, ends the sweep before it writes.
    struct Bound {
        int mid;
        const char* row;
        Json min;
        std::string message;
    };
    for (const Bound& b : {Bound{705, "Crv.1.Pt.3.Var", nullptr, "Unable to get test range values for Var[3]"},
                           Bound{706, "Crv.1.Pt.2.V", "high", "Unable to get test range values for V[2]"},
                           Bound{712, "Crv.1.Pt.1.W", nullptr, "Unable to get test range values for W[1]"},
                           Bound{712, "Crv.1.Pt.4.Var", "n/a", "Unable to get test range values for Var[4]"}}) {
        auto ranges = cert_curves::ranges_of(b.mid).ranges;
        ranges[b.row].first = b.min;
        setup(b.mid, {}, ranges);
        EXPECT_EQ(fail_of([&] { run(&cert::ModelTest::curve); }), b.message);
        EXPECT_EQ(count_lines("New curve written."), 0);
        EXPECT_EQ(sim->adoptions, 0);
        TearDown();
        SetUp();
    }
    // A sheet without a point's row, or no sheet at all: the exception path, not a ScriptFail.
    auto ranges = cert_curves::ranges_of(705).ranges;
    setup(705, {}, ranges);
    write_pics(Json{{"1", Json::array()}});
    EXPECT_THROW(run(&cert::ModelTest::curve), dash::kovalib::PICSError);
    EXPECT_EQ(dev->get(705, "Ena"), Json(0));
}

TEST_F(CurveTests, ARefusedCurveWriteEndsTheSweepThroughTheExceptionPath) {
    setup(705);
    dev->behave(705, "Crv[1].Pt[0].V", Behaviour::Refuse);
    EXPECT_THROW(run(&cert::ModelTest::curve), korvane2::DeviceError);
    EXPECT_EQ(count_lines("New curve written."), 0);
}

struct RevFault {
    const char* name;
    Method test;
    std::function<void(Faults&)> fault;
    std::string error;  // prefix of an error the test records
};

TEST_F(CurveTests, EachReversionFaultFailsItsTestOnEveryModel) {
    const std::vector<RevFault> cases = {
        {"early reversion", &cert::ModelTest::reversion, [](Faults& f) { f.early = true; },
         "Reversion time remaining = "},
        {"no reversion", &cert::ModelTest::reversion, [](Faults& f) { f.never_revert = true; },
         " value does not match the reversion target. Found "},
        // Reverted before the renewal: the renewed timer's expiry is the one the watch sees.
        {"early reversion", &cert::ModelTest::rev_update, [](Faults& f) { f.early = true; },
         " value does not match the reversion target. Found "},
        {"no renewal", &cert::ModelTest::rev_update, [](Faults& f) { f.no_renew = true; },
         "Reversion time remaining = "},
        {"no cancel", &cert::ModelTest::rev_cancel, [](Faults& f) { f.no_cancel = true; },
         " value does not match the reversion target. Found "},
        {"no reversion", &cert::ModelTest::rev_update, [](Faults& f) { f.never_revert = true; },
         " value does not match the reversion target. Found "},
    };
    for (int m : kSetModels) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(m));
            setup(m);
            c.fault(sim->faults);
            std::vector<std::string> errors;
            EXPECT_EQ(run(c.test, &errors), "Fail");
            bool found = false;
            for (const auto& e : errors) found |= e.find(c.error) != std::string::npos;
            EXPECT_TRUE(found) << (errors.empty() ? "no error" : errors.front());
            // The device is not left enabled.
            EXPECT_EQ(dev->get(m, "Ena"), Json(0));
            TearDown();
            SetUp();
        }
    }
}

// A device that never reverts keeps the values through a cancel as a correct one does: the
// cancel test sets the reversion again, sees nothing revert, and reports it not tested.
TEST_F(CurveTests, TheCancelTestDoesNotPassADeviceThatNeverReverts) {
    for (int m : kSetModels) {
        SCOPED_TRACE(m);
        setup(m);
        sim->faults.never_revert = true;
        std::vector<std::string> errors;
        EXPECT_EQ(run(&cert::ModelTest::rev_cancel, &errors), "Complete")
            << (errors.empty() ? "" : errors.front());
        const std::string fn = m == 711 ? "Freq-Droop Control" : m == 705 ? "Volt-Var Curve" : m == 706 ? "Volt-Watt Curve" : "Watt-Var Curve";
        EXPECT_TRUE(has_prefix(lines("W"), "Reversion Cancel Test for " + fn + " 2 not tested: the active curve did "
                                           "not revert when the reversion time was set again after the cancel"))
            << ::testing::PrintToString(lines("W"));
        EXPECT_GE(count_lines("Setting the reversion time to 2.00 seconds again"), 1);
        EXPECT_EQ(dev->get(m, "Ena"), Json(0));
        TearDown();
        SetUp();
    }
}

TEST_F(CurveTests, RevertOnTwoWritableCurvesRunsThreeCyclesAndEndsOnTheReversionCurve) {
    setup(705);
    EXPECT_EQ(run(&cert::ModelTest::reversion), "Pass");
    for (const char* l : {"Found 2 read-write controls", "Found 0 additional read-only controls",
                          "*****Reversion Test for Volt-Var Curve 2*****", "*****Reversion Test for Volt-Var Curve 3*****",
                          "*****Reversion Test for Volt-Var Curve - alternative settings *****",
                          "Writing alternative settings to curve 3", "Verifying alternative settings reversion"})
        EXPECT_TRUE(has_line(l)) << l;
    EXPECT_EQ(sim->reversions, 3);
    EXPECT_EQ(dev->get(705, "RvrtCrv"), Json(3));
    EXPECT_EQ(dev->get(705, "RvrtTms"), Json(5));
    EXPECT_EQ(active_rvrt(), raw_set(cert::curve_model(705).set.set1));
    EXPECT_EQ(count_lines("Errors = 0"), 2);  // the survey's frame and the test's

    // Watt-var logs its banner before reading the curve, the others after setting ActPt.
    for (int m : {712, 706}) {
        TearDown();
        SetUp();
        setup(m, [](Json& rec) { rec["Crv"][1]["ActPt"] = 1; });
        EXPECT_EQ(run(&cert::ModelTest::reversion), "Pass");
        const auto ls = lines();
        const std::string banner =
            m == 712 ? "*****Reversion Test for Watt-Var Curve 2*****" : "*****Reversion Test for Volt-Watt Curve 2*****";
        const std::string act = "Setting ActPt to " + std::to_string(m == 712 ? 6 : 2) + " for Curve 2 (1-indexed)";
        const auto b = std::find(ls.begin(), ls.end(), banner), a = std::find(ls.begin(), ls.end(), act);
        ASSERT_TRUE(b != ls.end() && a != ls.end()) << m;
        EXPECT_EQ(b < a, m == 712) << m;
        EXPECT_FALSE(has_line("Verifying alternative settings reversion"));
        EXPECT_EQ(sim->reversions, 1);
    }
}

TEST_F(CurveTests, TheSurveySkipsTheReversionTestsUnlessEveryReversionPointIsImplemented) {
    struct Survey {
        int mid;
        std::vector<const char*> unimplemented;
        std::string line;
        std::string level;
    };
    for (const Survey& s :
         {Survey{705, {"RvrtRem"}, "Not all the Volt-Var reversion points are unimplemented", "E"},
          Survey{706, {"RvrtTms", "RvrtRem", "RvrtCrv"},
                 "All the Volt-Watt reversion points are unimplemented. Skipping reversion test for Volt-Watt", "I"},
          Survey{711, {"RvrtCtl"}, "Not all the Frequency Droop reversion points are unimplemented", "E"},
          Survey{712, {"RvrtTms", "RvrtRem", "RvrtCrv"},
                 "All the Watt-Var reversion points are unimplemented. Skipping reversion test for Watt-Var", "I"}}) {
        setup(s.mid, [&](Json& rec) {
            for (const char* p : s.unimplemented) rec[p] = nullptr;  // served as not implemented
        });
        for (Method t : {&cert::ModelTest::reversion, &cert::ModelTest::rev_update, &cert::ModelTest::rev_cancel})
            EXPECT_EQ(run(t), "Pass") << s.mid;
        EXPECT_EQ(count_lines(s.line), 3) << s.mid;
        EXPECT_TRUE(has_line(s.line, s.level)) << s.mid;
        EXPECT_EQ(count_lines("*****Reversion"), 0) << s.mid;
        EXPECT_EQ(sim->adoptions, 0) << s.mid;
        TearDown();
        SetUp();
    }
}

}  // namespace
