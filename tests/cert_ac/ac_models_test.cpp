// The AC model tests (701, 702, 703, 713, 704) through the profile's scripts on the scriptable
// fake device: a correct device passes every test, and each fault a test exists to catch fails
// it with the test's own text.
#include "ac_fixture.hpp"
#include "certification/models/ac_models.hpp"
#include "certification/profile/profile.hpp"
#include "dashboard/results/results.hpp"

namespace {

using cert::testing::Behaviour;
using cert::testing::FakeDevice;
using cert_ac_test::AcFixture;
using cert_ac_test::TimerFault;
using dash::Json;

const std::vector<std::string> kScripts = {
    "measure_ac_verify", "measure_ac_bulk_read", "measure_ac_scale_factors", "measure_ac_mandatory_points",
    "capacity_values", "capacity_rejection", "capacity_mandatory_points", "capacity_verify",
    "capacity_bulk_read", "capacity_scale_factors", "es_values", "es_rejection", "es_mandatory_points",
    "es_verify", "es_bulk_read", "es_scale_factors", "ctl_ac_values", "ctl_ac_rejection",
    "ctl_ac_mandatory_points", "ctl_ac_verify", "ctl_ac_bulk_read", "ctl_ac_scale_factors",
    "ctl_ac_reversion", "ctl_ac_rev_update", "ctl_ac_rev_cancel", "storage_capacity_values",
    "storage_capacity_rejection", "storage_capacity_mandatory_points", "storage_capacity_verify",
    "storage_capacity_bulk_read", "storage_capacity_scale_factors"};

const char* kEnables[] = {"PFWInjEna", "PFWAbsEna", "WMaxLimPctEna", "WSetEna", "VarSetEna"};

struct AcModels : AcFixture {
    /// The error-level lines logged since line `from`.
    std::vector<std::string> errors_since(std::size_t from) const {
        std::vector<std::string> out;
        const Json l = log();
        for (std::size_t i = from; i < l.size(); ++i)
            if (l[i]["level"] == "E") out.push_back(l[i]["msg"].get<std::string>());
        return out;
    }
    bool has_line_since(std::size_t from, const std::string& msg, const std::string& level = "") const {
        const Json l = log();
        for (std::size_t i = from; i < l.size(); ++i)
            if (l[i]["msg"] == msg && (level.empty() || l[i]["level"] == level)) return true;
        return false;
    }
    std::size_t count(const std::string& msg, const std::string& level = "") const {
        const auto l = lines(level);
        return static_cast<std::size_t>(std::count(l.begin(), l.end(), msg));
    }
    /// Raw values written to a point of model 704, in order.
    std::vector<Json>& watch(const std::string& path) {
        auto& seen = written[path];
        dev->on_write(704, path, [&seen](FakeDevice&, const Json& v) { seen.push_back(v); });
        return seen;
    }
    std::map<std::string, std::vector<Json>> written;
};

TEST_F(AcModels, EveryModelHasItsOwnRegisteredClass) {
    pics();
    struct Case {
        int mid;
        bool (*is)(cert::ModelTest*);
    };
    const Case cases[] = {
        {701, [](cert::ModelTest* t) { return dynamic_cast<cert::ModelTest701*>(t) != nullptr; }},
        {702, [](cert::ModelTest* t) { return dynamic_cast<cert::ModelTest702*>(t) != nullptr; }},
        {703, [](cert::ModelTest* t) { return dynamic_cast<cert::ModelTest703*>(t) != nullptr; }},
        {704, [](cert::ModelTest* t) { return dynamic_cast<cert::ModelTest704*>(t) != nullptr; }},
        {713, [](cert::ModelTest* t) { return dynamic_cast<cert::ModelTest713*>(t) != nullptr; }},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(cert::has_model_test(c.mid)) << c.mid;
        auto t = cert::make_model_test(c.mid, *cxt);
        EXPECT_TRUE(c.is(t.get())) << c.mid;
        EXPECT_EQ(t->model_id, c.mid);
    }
}

TEST_F(AcModels, ACorrectDevicePassesEveryTestOfTheFiveSuites) {
    reverting();
    pics();
    // The values tests sweep every writable point and then write its own value back.
    const std::vector<std::pair<int, std::string>> settings = {
        {702, "WMax"}, {702, "VAMax"}, {702, "VNom"}, {702, "VMax"}, {703, "ESVHi"}, {704, "WRmp"}};
    std::vector<Json> held;
    for (const auto& [mid, name] : settings) held.push_back(dev->get(mid, name));
    for (const auto& s : kScripts) {
        const std::size_t before = log().size();
        run_script(s);
        EXPECT_EQ(status(), "Pass") << s << ": " << ::testing::PrintToString(errors_since(before));
        EXPECT_EQ(cert::trace_cxt(), nullptr) << s;
        EXPECT_FALSE(dev->trace_func) << s;
    }
    for (const char* e : kEnables) EXPECT_EQ(dev->get(704, e), Json(0)) << e;
    for (std::size_t i = 0; i < settings.size(); ++i)
        EXPECT_EQ(dev->get(settings[i].first, settings[i].second), held[i]) << settings[i].second;
}

// ---- the base tests of 701, 702, 703, 713 and 704 -------------------------------------------

TEST_F(AcModels, BaseTestsFailOnTheFaultsTheyExistFor) {
    struct Case {
        const char* script;
        std::function<void(FakeDevice&)> fault;
        std::string error;  // the start of the first error
    };
    const std::vector<Case> cases = {
        {"measure_ac_mandatory_points", [](FakeDevice& d) { d.set(701, "W", nullptr); },
         "Point W is mandatory and not implemented!"},
        {"measure_ac_scale_factors", [](FakeDevice& d) { d.set(701, "Hz_SF", -1); },
         "Point value range error - point: Hz_SF. value (-1) greater than max (-2)"},
        {"capacity_values", [](FakeDevice& d) { d.behave(702, "WMax", Behaviour::Refuse); },
         "Error writing value for WMax - "},
        {"capacity_verify", [](FakeDevice& d) { d.set(702, "WMaxRtg", 9000); },
         "Point value mismatch WMaxRtg - value: 9000 - PICS: 10000"},
        {"es_values", [](FakeDevice& d) { d.behave(703, "ESVHi", Behaviour::Ignore); },
         "Error writing value for ESVHi - expected (unscaled): "},
        {"es_mandatory_points", [](FakeDevice& d) { d.set(703, "ESRmpRem", nullptr); },
         "Point ESRmpRem is mandatory and not implemented! See "},
        {"es_scale_factors", [](FakeDevice& d) { d.set(703, "V_SF", -3); },
         "Point value range error - point: V_SF. value (-3) less than min (-2)"},
        {"storage_capacity_mandatory_points", [](FakeDevice& d) { d.set(713, "SoC", nullptr); },
         "Point SoC is mandatory and not implemented!"},
        {"ctl_ac_mandatory_points", [](FakeDevice& d) { d.set(704, "PFWInj.Ext", nullptr); },
         "Point PFWInj.Ext is mandatory and not implemented! See "},
        {"ctl_ac_scale_factors", [](FakeDevice& d) { d.set(704, "PF_SF", -1); },
         "Point value range error - point: PF_SF. value (-1) greater than max (-2)"},
    };
    pics();
    for (const auto& c : cases) {
        use_device(cert_test::device_record({1, 701, 702, 703, 704, 713}));
        c.fault(*dev);
        for (const auto& m : dev->model_list()) m->read();
        const std::size_t before = log().size();
        run_script(c.script);
        EXPECT_EQ(status(), "Fail") << c.script;
        const auto errs = errors_since(before);
        const bool found = std::any_of(errs.begin(), errs.end(),
                                       [&](const std::string& e) { return e.rfind(c.error, 0) == 0; });
        EXPECT_TRUE(found) << c.script << ": " << ::testing::PrintToString(errs);
    }
}

// ---- 704 values -----------------------------------------------------------------------------

TEST_F(AcModels, ValuesSweepsEachPowerFactorGroupAtBothExcitations) {
    pics([](Json& s) {
        // PFWInjRvrt.PF: a range narrower than four raw steps.
        edit_row(s, 704, "PFWInjRvrt.PF", {{"5", 0.9}, {"6", 0.902}});
    });
    auto& pf = watch("PFWInj.PF");
    run_script("ctl_ac_values");
    EXPECT_EQ(status(), "Pass") << ::testing::PrintToString(errors_since(0));
    // The generated PICS gives PF 0.85..1 at PF_SF -3.
    EXPECT_TRUE(has_line("Verifying PFWInj is in the unscaled range [850 1000]"));
    // Both sweeps, then the device's own factor (and excitation) written back.
    const std::vector<Json> sweep = {850, 887, 924, 961, 1000, 850, 887, 924, 961, 1000, 900};
    EXPECT_EQ(pf, sweep);
    EXPECT_EQ(dev->get(704, "PFWInj.Ext"), Json(1));
    EXPECT_EQ(dev->get(704, "PFWInjRvrt.PF"), Json(1000));
    EXPECT_EQ(dev->get(704, "WMaxLimPct"), Json(1000));
    EXPECT_TRUE(has_line("Verified PFWInj.PF = 961 Ext = 1 ", "D"));
    EXPECT_EQ(count("Verified PFWInjRvrt.PF = 900 Ext = 0 ", "D"), 4u);
    EXPECT_EQ(count("Verified PFWInjRvrt.PF = 902 Ext = 1 ", "D"), 1u);
    EXPECT_TRUE(has_line("Verified PFWAbs is unimplemented."));
    EXPECT_TRUE(has_line("Verified PFWAbsRvrt is unimplemented."));
}

TEST_F(AcModels, ValuesFailsOnAStuckOrRefusedPowerFactorAndABadPicsRow) {
    struct Case {
        const char* name;
        std::function<void(FakeDevice&)> fault;
        std::function<void(Json&)> edit;
        std::string error;  // the start of an error
        std::size_t count;  // how many errors start so
    };
    const std::vector<Case> cases = {
        {"PF stuck", [](FakeDevice& d) { d.behave(704, "PFWInj.PF", Behaviour::Ignore); }, {},
         "Error writing PF value for PFWInj - expected: ", 10},
        {"Ext stuck", [](FakeDevice& d) { d.behave(704, "PFWInj.Ext", Behaviour::Ignore); }, {},
         "Error writing Ext value for PFWInj - expected: 0, found: 1", 5},
        {"PF refused", [](FakeDevice& d) { d.behave(704, "PFWInjRvrt.PF", Behaviour::Refuse); }, {},
         "Error writing value for PFWInjRvrt.PF - ", 10},
        {"no PICS row", {}, [](Json& s) { edit_row(s, 704, "PFWInjRvrt.PF", nullptr); },
         "Point not found in PICS: PFWInjRvrt.PF", 1},
        {"blank bound", {}, [](Json& s) { edit_row(s, 704, "PFWInj.PF", {{"6", nullptr}}); },
         "Value range not set - point: PF", 1},
        {"text bound", {}, [](Json& s) { edit_row(s, 704, "PFWInj.PF", {{"5", "low"}}); },
         "Value range not set - point: PF", 1},
    };
    for (const auto& c : cases) {
        use_device(cert_test::device_record({1, 701, 702, 703, 704, 713}));
        pics(c.edit);
        if (c.fault) c.fault(*dev);
        const std::size_t before = log().size();
        run_script("ctl_ac_values");
        EXPECT_EQ(status(), "Fail") << c.name;
        const auto errs = errors_since(before);
        const auto n = std::count_if(errs.begin(), errs.end(),
                                     [&](const std::string& e) { return e.rfind(c.error, 0) == 0; });
        EXPECT_EQ(static_cast<std::size_t>(n), c.count) << c.name << ": " << ::testing::PrintToString(errs);
    }
}

TEST_F(AcModels, ValuesWithoutThe704SheetEndsByTheExceptionPath) {
    pics([](Json& s) { s.erase("704"); });
    run_script("ctl_ac_values");
    EXPECT_EQ(status(), "Fail");
    EXPECT_TRUE(has_prefix("Test script exception: ", "E"));
}

// ---- 704 reversion survey -------------------------------------------------------------------

TEST_F(AcModels, SurveySkipsFunctionsWithoutAllTheirReversionPoints) {
    using Flags = std::array<int, 7>;  // pf, pf_abs, lma, wset, wset_pct, var, var_pct
    struct Case {
        const char* name;
        std::map<std::string, Json> set;  // device-side raw values
        Flags flags;
        std::string line, level;     // a line the survey writes
        std::string banner;          // a banner REV-1 must (+) or must not (-) log
    };
    const std::vector<Case> cases = {
        {"single-phase device", {}, {1, 0, 1, 1, 1, 1, 1}, "Verified PFWAbs is unimplemented.", "I",
         "-PFWAbs"},
        {"no LMAP reversion point",
         {{"WMaxLimPctRvrt", nullptr}, {"WMaxLimPctRvrtTms", nullptr}, {"WMaxLimPctEnaRvrt", nullptr},
          {"WMaxLimPctRvrtRem", nullptr}},
         {1, 0, 0, 1, 1, 1, 1},
         "All the Limit Max Active Power reversion points are unimplemented. Skipping reversion test for LMAP",
         "I", "-WMaxLim"},
        {"some VarSetPct points", {{"VarSetPctRvrt", nullptr}}, {1, 0, 1, 1, 1, 1, 0},
         "Not all the VarSetPct reversion points are unimplemented", "E", "-VarSetPct"},
        {"no PFInj timer", {{"PFWInjRvrtTms", nullptr}}, {0, 0, 1, 1, 1, 1, 1},
         "Not all the PFInj reversion points are unimplemented", "E", "-PFWInj"},
        {"PFWAbs without PFWAbsRvrt", {{"PFWAbs.PF", 900}, {"PFWAbs.Ext", 1}}, {1, 0, 1, 1, 1, 1, 1},
         "Verified PFWAbsRvrt is unimplemented.", "I", "-PFWAbs"},
        {"PFWAbsRvrt without PFWAbs", {{"PFWAbsRvrt.PF", 900}, {"PFWAbsRvrt.Ext", 1}}, {1, 0, 1, 1, 1, 1, 1},
         "Verified PFWAbs is unimplemented.", "I", "-PFWAbs"},
        {"both absorbing groups",
         {{"PFWAbs.PF", 900}, {"PFWAbs.Ext", 1}, {"PFWAbsRvrt.PF", 1000}, {"PFWAbsRvrt.Ext", 1}},
         {1, 1, 1, 1, 1, 1, 1}, "The point PFWAbsRvrt is implemented", "I", "+PFWAbs"},
    };
    for (const auto& c : cases) {
        use_device(cert_test::device_record({1, 701, 702, 703, 704, 713}));
        for (const auto& [path, v] : c.set) dev->set(704, path, v);
        dev->model(704).read();
        reverting();
        pics();
        auto& wmax = watch("WMaxLimPct");
        const std::size_t before = log().size();
        cert::ModelTest704 t(*cxt);
        EXPECT_EQ(t.reversion_impl(), "Pass") << c.name;
        const Flags got = {t.pf_impl, t.pf_abs_impl, t.lma_impl, t.wset_impl, t.wset_pct_impl, t.var_impl,
                           t.var_pct_impl};
        EXPECT_EQ(got, c.flags) << c.name;
        EXPECT_TRUE(has_line_since(before, c.line, c.level)) << c.name << ": " << ::testing::PrintToString(lines());

        run_script("ctl_ac_reversion");
        EXPECT_EQ(status(), "Pass") << c.name << ": " << ::testing::PrintToString(errors_since(before));
        const std::string banner = "*****Reversion Test for " + c.banner.substr(1) + "*****";
        EXPECT_EQ(has_line_since(before, banner), c.banner[0] == '+') << c.name;
        EXPECT_EQ(wmax.empty(), c.flags[2] == 0) << c.name;  // no write for a skipped function
        written.clear();
    }
}

// ---- 704 reversion tests --------------------------------------------------------------------

TEST_F(AcModels, ReversionSetsEachFunctionUpAndSeesItRevert) {
    reverting();
    const Json sheets = generated_sheets();
    pics();
    double wset_max = 0, varset_max = 0;
    for (const auto& r : sheets["704"]) {
        if (r[1] == "WSet") wset_max = r[6].get<double>();
        if (r[1] == "VarSet") varset_max = r[6].get<double>();
    }
    auto& wmax = watch("WMaxLimPct");
    auto& wset = watch("WSet");
    auto& varset = watch("VarSet");
    auto& ena = watch("WMaxLimPctEna");
    auto& mod = watch("VarSetMod");
    run_script("ctl_ac_reversion");
    EXPECT_EQ(status(), "Pass") << ::testing::PrintToString(errors_since(0));
    for (const char* b : {"PFWInj", "WMaxLim", "WSet", "WSetPct", "VarSet", "VarSetPct"})
        EXPECT_TRUE(has_line(std::string("*****Reversion Test for ") + b + "*****")) << b;
    // The new values (scaled, then raw at the scale factor -1), the enable on and off again, the
    // modes of the two var functions in order, and the reversion registers holding the priors.
    EXPECT_EQ(wmax.front(), Json(950));
    EXPECT_EQ(wset.front(), Json(static_cast<long long>(std::llround(0.95 * wset_max * 10))));
    EXPECT_EQ(varset.front(), Json(static_cast<long long>(std::llround(0.5 * varset_max * 10))));
    EXPECT_EQ(ena, (std::vector<Json>{1, 0}));
    EXPECT_EQ(mod, (std::vector<Json>{4, 3}));
    EXPECT_EQ(dev->get(704, "WMaxLimPctRvrt"), Json(1000));
    EXPECT_EQ(dev->get(704, "PFWInjRvrt.PF"), Json(900));
    EXPECT_EQ(dev->get(704, "WMaxLimPctEnaRvrt"), Json(1));
    EXPECT_EQ(dev->get(704, "WMaxLimPct"), Json(1000));
    EXPECT_TRUE(has_line("Original value: 100.0. New value: 95.0", "D"));
    // The survey's summary and the test's own.
    EXPECT_EQ(count("Errors = 0", "I"), 2u);
}

TEST_F(AcModels, ReversionTestsFailOnTheTimerFaultsTheyExistFor) {
    struct Case {
        const char* script;
        std::map<std::string, TimerFault> faults;
        std::string error;  // the start of an error
    };
    const std::vector<Case> cases = {
        // Back to the prior value with more than the grace period left.
        {"ctl_ac_reversion", {{"WMaxLimPctRvrtTms", TimerFault::Early}}, "Reversion time remaining = 4.00 "},
        {"ctl_ac_reversion", {{"VarSetRvrtTms", TimerFault::Never}},
         "VarSet value does not match the reversion target. Found VarSet: "},
        {"ctl_ac_reversion", {{"PFWInjRvrtTms", TimerFault::Never}},
         "PF value does not match the reversion target. Found PF: 950 (0.95), expected 900"},
        // The renewal half-way did not move the end: the values go back 5 s early.
        {"ctl_ac_rev_update", {{"WSetRvrtTms", TimerFault::NoRenew}}, "Reversion time remaining = "},
        // Back before the renewal, while nothing watched the values: the watch's start sees it.
        {"ctl_ac_rev_update", {{"WMaxLimPctRvrtTms", TimerFault::Early}}, "Reversion time remaining = 10.00 "},
        {"ctl_ac_rev_update", {{"WMaxLimPctRvrtTms", TimerFault::Never}},
         "WMaxLimPct value does not match the reversion target. Found WMaxLimPct: 950 (95.0), expected 1000"},
        // The cancel was ignored: the values reverted.
        {"ctl_ac_rev_cancel", {{"WMaxLimPctRvrtTms", TimerFault::NoCancel}},
         "WMaxLimPct value does not match the reversion target. Found 100.0, expected 95"},
        {"ctl_ac_rev_cancel", {{"PFWInjRvrtTms", TimerFault::Early}},
         "PF value does not match the reversion target. Found 0.9, expected 0.95"},
    };
    for (const auto& c : cases) {
        use_device(cert_test::device_record({1, 701, 702, 703, 704, 713}));
        reverting(c.faults);
        pics();
        const std::size_t before = log().size();
        run_script(c.script);
        EXPECT_EQ(status(), "Fail") << c.script;
        const auto errs = errors_since(before);
        const bool found = std::any_of(errs.begin(), errs.end(),
                                       [&](const std::string& e) { return e.rfind(c.error, 0) == 0; });
        EXPECT_TRUE(found) << c.script << ": " << ::testing::PrintToString(errs);
        for (const char* e : kEnables) EXPECT_EQ(dev->get(704, e), Json(0)) << c.script << " " << e;
    }
}

TEST_F(AcModels, UpdateRenewsAndCancelKeepsTheNewValues) {
    reverting();
    pics();
    auto& tms = watch("WMaxLimPctRvrtTms");
    run_script("ctl_ac_rev_update");
    EXPECT_EQ(status(), "Pass") << ::testing::PrintToString(errors_since(0));
    EXPECT_EQ(tms, (std::vector<Json>{10, 10}));
    EXPECT_TRUE(has_line("*****Reversion Timer Update Test for WMaxLim*****"));
    EXPECT_EQ(dev->get(704, "WMaxLimPct"), Json(1000));

    tms.clear();
    auto& limit = watch("WMaxLimPct");
    const std::size_t before = log().size();
    run_script("ctl_ac_rev_cancel");
    EXPECT_EQ(status(), "Pass") << ::testing::PrintToString(errors_since(before));
    // The cancel, then the reversion set again for 2 s: the values kept after the cancel must
    // now go back, or the cancel could not be told from a device that never reverts.
    EXPECT_EQ(tms, (std::vector<Json>{10, 0, 2}));
    EXPECT_EQ(limit, (std::vector<Json>{950}));
    EXPECT_TRUE(has_line("*****Reversion Cancel Test for VarSetPct*****"));
    EXPECT_TRUE(has_prefix("WMaxLimPct value matches reversion target: WMaxLimPct: 950 ", "D"));
    EXPECT_TRUE(has_prefix("WMaxLimPct value matches reversion target: WMaxLimPct: 1000 ", "D"));
    EXPECT_EQ(dev->get(704, "WMaxLimPct"), Json(1000));
    EXPECT_EQ(dev->get(704, "PFWInj.PF"), Json(900));
    EXPECT_EQ(dev->get(704, "PFWInj.Ext"), Json(1));
    for (const char* e : kEnables) EXPECT_EQ(dev->get(704, e), Json(0)) << e;
}

// A device that never reverts, with the reversion tests one after the other as a run makes
// them: REV-1 leaves the new values in place, so REV-2 and REV-3 find the points at their
// targets. REV-2 moves each point away first and fails; REV-3 cannot tell its cancel from no
// reversion at all and ends "Complete" (not tested), never "Pass".
TEST_F(AcModels, ADeviceThatNeverRevertsPassesNoReversionTest) {
    std::map<std::string, TimerFault> never;
    for (const auto& t : cert_ac_test::timer_specs()) never[t.tms] = TimerFault::Never;
    reverting(never);
    pics();
    const struct {
        const char* script;
        const char* status;
        const char* line;  // a line of the test, at error (Fail) or warning level
    } runs[] = {
        {"ctl_ac_reversion", "Fail",
         "WMaxLimPct value does not match the reversion target. Found WMaxLimPct: 950 (95.0), expected 1000"},
        {"ctl_ac_rev_update", "Fail",
         "WMaxLimPct value does not match the reversion target. Found WMaxLimPct: 950 (95.0), expected 1000"},
        {"ctl_ac_rev_cancel", "Complete",
         "Reversion Cancel Test for WMaxLim not tested: the values did not revert when the reversion time was set again after the "
         "cancel, so the cancel cannot be told from a device that never reverts"},
    };
    auto& limit = watch("WMaxLimPct");
    for (const auto& r : runs) {
        limit.clear();
        const std::size_t before = log().size();
        run_script(r.script);
        EXPECT_EQ(status(), r.status) << r.script;
        EXPECT_TRUE(has_line_since(before, r.line, r.status == std::string("Fail") ? "E" : "W"))
            << r.script << ": " << ::testing::PrintToString(lines());
        if (r.script != std::string("ctl_ac_reversion")) {
            // The point held the new value: moved to its PICS maximum first, then the new value.
            EXPECT_EQ(limit, (std::vector<Json>{1000, 950})) << r.script;
            EXPECT_TRUE(has_line_since(before,
                                       "WMaxLimPct already holds the new value 950: writing 1000 first, so "
                                       "that its reversion can be seen",
                                       "D"))
                << r.script;
        }
        for (const char* e : kEnables) EXPECT_EQ(dev->get(704, e), Json(0)) << r.script << " " << e;
    }
}

TEST_F(AcModels, WSetWithoutANumberInThePicsMaxEndsByTheExceptionPath) {
    reverting();
    pics([](Json& s) { edit_row(s, 704, "WSet", {{"6", "n/a"}}); });
    run_script("ctl_ac_reversion");
    EXPECT_EQ(status(), "Fail");
    EXPECT_TRUE(has_prefix("Test script exception: ", "E"));
    EXPECT_EQ(dev->get(704, "WSetEna"), Json(0));
}

// ---- the enable written back to 0 -----------------------------------------------------------

TEST_F(AcModels, AFailingOrStoppedReversionTestLeavesTheEnableOff) {
    struct Case {
        const char* script;
        bool stop;  // else the device refuses the reversion register after the enable
        const char* status;
    };
    const Case cases[] = {{"ctl_ac_reversion", false, "Fail"}, {"ctl_ac_rev_update", false, "Fail"},
                          {"ctl_ac_rev_cancel", false, "Fail"}, {"ctl_ac_reversion", true, "Stopped"},
                          {"ctl_ac_rev_update", true, "Stopped"}, {"ctl_ac_rev_cancel", true, "Stopped"}};
    for (const auto& c : cases) {
        use_device(cert_test::device_record({1, 701, 702, 703, 704, 713}));
        reverting();
        pics();
        dash::results::set_result_stopped(rec, false);
        auto& ena = watch("WMaxLimPctEna");
        if (c.stop) {
            // The stop comes 2 s into the limit's watch.
            dev->on_write(704, "WMaxLimPctEna", [this](FakeDevice& d, const Json& v) {
                if (v == Json(1))
                    d.schedule(d.clock().now() + 2, [this](FakeDevice&) { dash::results::set_result_stopped(rec, true); });
            });
        } else {
            dev->behave(704, "WMaxLimPctRvrt", Behaviour::Refuse);
        }
        run_script(c.script);
        EXPECT_EQ(status(), c.status) << c.script;
        EXPECT_EQ(ena, (std::vector<Json>{1, 0})) << c.script << " stop " << c.stop;
        EXPECT_EQ(dev->get(704, "WMaxLimPctEna"), Json(0)) << c.script;
        EXPECT_EQ(cert::trace_cxt(), nullptr);
        EXPECT_FALSE(dev->trace_func);
        written.clear();
    }
    dash::results::set_result_stopped(rec, false);
}

}  // namespace
