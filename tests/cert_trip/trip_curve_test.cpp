// The must-trip curve tests (models 707-710) against the scriptable fake device on the fake
// clock: a correct device passes every model's sweeps with the trials the rules allow, and each
// fault the test exists to catch fails it with its own text.
#include "certification/models/trip_curve.hpp"

#include "certification/profile/profile.hpp"
#include "certification/tables.hpp"
#include "fixture.hpp"
#include "korvane2/group.hpp"

namespace {

using cert::testing::Behaviour;
using cert::testing::FakeDevice;
using dash::Json;

using Range = std::pair<Json, Json>;  // nominal min and max of a PICS row
using Ranges = std::map<std::string, Range>;  // "V2", "Tms3", ...

std::string axis_of(int mid) { return mid <= 708 ? "V" : "Hz"; }

/// A device that adopts correctly: set n's must-trip curve is copied into set 1 and the
/// adoption reports success.
void correct_adoption(FakeDevice& d, int mid) {
    d.on_write(mid, "AdptCrvReq", [mid](FakeDevice& f, const Json& v) {
        const int n = v.get<int>();
        const std::string src = "Crv[" + std::to_string(n - 1) + "].MustTrip.";
        f.set(mid, "Crv[0].MustTrip.ActPt", f.get(mid, src + "ActPt"));
        for (int i = 0; i < 5; ++i)
            for (const std::string& p : {axis_of(mid), std::string("Tms")}) {
                const std::string pt = "Pt[" + std::to_string(i) + "]." + p;
                f.set(mid, "Crv[0].MustTrip." + pt, f.get(mid, src + pt));
            }
        f.set(mid, "AdptCrvRslt", 1);
    });
}

/// The record with model `mid` holding `sets` curve sets (copies of its set 2 past two) and
/// the given ReadOnly flags.
Json with_sets(int mid, const std::vector<int>& read_only) {
    Json rec = cert_test::device_record({1, mid});
    for (auto& m : rec["models"]) {
        if (m["ID"] != mid) continue;
        Json crv = Json::array();
        for (std::size_t k = 0; k < read_only.size(); ++k) {
            Json c = m["Crv"][std::min<std::size_t>(k, 1)];
            c["ReadOnly"] = read_only[k];
            crv.push_back(c);
        }
        m["Crv"] = crv;
        m["NCrvSet"] = static_cast<int>(read_only.size());
    }
    return rec;
}

// Ranges whose trials are worked out by hand in the table below (nominal units; the device
// holds V_SF/Hz_SF -1 and Tms_SF -2).
const Ranges kRanges707 = {{"V1", {0, 10}},   {"V2", {0, 100}},   {"V3", {0, 100}},  {"V4", {50, 100}},
                           {"V5", {50, 100}}, {"Tms1", {0.16, 30}}, {"Tms2", {0.16, 30}},
                           {"Tms3", {2.0, 2.03}}, {"Tms4", {2, 30}}, {"Tms5", {2, 30}}};
const Ranges kRanges708 = {{"V1", {100, 130}}, {"V2", {100, 130}}, {"V3", {100, 130}},
                           {"V4", {100, 125}}, {"V5", {100, 125}}, {"Tms1", {0, 20}},
                           {"Tms2", {0, 20}},  {"Tms3", {0, 20}},  {"Tms4", {0, 20}},
                           {"Tms5", {0, 20}}};
const Ranges kRanges709 = {{"Hz1", {50, 60}},  {"Hz2", {50, 60}},   {"Hz3", {50, 60}},
                           {"Hz4", {56, 60}},  {"Hz5", {56, 60}},   {"Tms1", {0.1, 400}},
                           {"Tms2", {0.1, 400}}, {"Tms3", {300, 302}}, {"Tms4", {300, 302}},
                           {"Tms5", {300, 302}}};
const Ranges kRanges710 = {{"Hz1", {60, 65}},  {"Hz2", {60, 65}},   {"Hz3", {60, 65}},
                           {"Hz4", {60, 64}},  {"Hz5", {60, 64}},   {"Tms1", {0.1, 400}},
                           {"Tms2", {0.1, 400}}, {"Tms3", {300, 302}}, {"Tms4", {300, 302}},
                           {"Tms5", {300, 302}}};

const std::map<int, std::string> kScript = {
    {707, "trip_lv_curve"}, {708, "trip_hv_curve"}, {709, "trip_lf_curve"}, {710, "trip_hf_curve"}};

struct TripTests : cert_test::CertFixture {
    using CertFixture::dev;
    using CertFixture::pics_rows;
    using CertFixture::write_pics;
    int mid = 707;
    void device(int id, Json record = nullptr) {
        mid = id;
        use_device(record.is_null() ? cert_test::device_record({1, id}) : record);
    }
    /// The PICS sheet: the top-level rows and the must-trip rows of set 1 with `ranges`
    /// (a row named in `drop` is left out).
    void pics(const Ranges& ranges, const std::string& drop = "") {
        Json rows = pics_rows(mid);
        korvane2::Model& m = dev->model(mid);
        for (int i = 1; i <= 5; ++i)
            for (const std::string& p : {axis_of(mid), std::string("Tms")}) {
                const std::string key = p + std::to_string(i);
                if (key == drop) continue;
                const std::string path = "Crv.1.MustTrip.Pt." + std::to_string(i) + "." + p;
                korvane2::Point& pt = m.point_path(path);
                auto r = ranges.find(key);
                rows.push_back(Json::array({m.model_addr + pt.offset(), path, nullptr, pt.stored(), "RW",
                                            r == ranges.end() ? Json() : r->second.first,
                                            r == ranges.end() ? Json() : r->second.second}));
            }
        write_pics(Json{{std::to_string(mid), rows}});
    }
    std::unique_ptr<cert::TripCurveTest> make() {
        return std::make_unique<cert::TripCurveTest>(mid, *cxt);
    }
    /// Runs the curve test through the profile's script table; the entry's status.
    std::string run_script(const std::string& script) {
        cert::profile::module_scripts().at(script).run(*cxt);
        return dash::results::entry_value(entry, "status").get<std::string>();
    }
    std::size_t count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& l : lines())
            if (l.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    std::string first_error() const {
        auto e = lines("E");
        return e.empty() ? "" : e.front();
    }
    std::vector<Json> active_curve() {
        std::vector<Json> out;
        for (int i = 0; i < 5; ++i) {
            out.push_back(dev->get(mid, "Crv[0].MustTrip.Pt[" + std::to_string(i) + "]." + axis_of(mid)));
            out.push_back(dev->get(mid, "Crv[0].MustTrip.Pt[" + std::to_string(i) + "].Tms"));
        }
        return out;
    }
};

// Each model's sweeps on a correct device: the trials its order rules allow are written and
// adopted, the rest skipped, and set 1 ends with the last trial.
TEST_F(TripTests, CorrectDevicePassesEveryModelsSweeps) {
    struct Case {
        int mid;
        const Ranges* ranges;
        std::size_t trials;
        std::vector<std::string> headings;
        std::vector<Json> last;  // set 1 after the test (raw)
    };
    const std::vector<Case> cases = {
        // V2/V3 250 500 750 (0, 1000 out of order); Tms1/2 16 762 1508; V4/V5 625..1000 (500
        // not above V2); Tms3/4 every integer of 200..203, of which 202 and 203 exceed Tms2 + 1.
        {707, &kRanges707, 3 + 3 + 4 + 2,
         {"Verifying V2/V3 point settings", "Verifying Tms1/Tms2 point settings",
          "Verifying V4/V5 point settings", "Verifying Tms3/Tms4 point settings"},
         {0, 200, 500, 200, 500, 202, 880, 202, 880, 203}},
        // Only V4/V5 (1000 1062 1124 1186 below V2 1200) and Tms3/4 (500..2000; 0 is not).
        {708, &kRanges708, 4 + 4,
         {"Verifying V4/V5 point settings", "Verifying Tms3/Tms4 point settings"},
         {1210, 16, 1200, 16, 1200, 1999, 1100, 1999, 1100, 2000}},
        // Hz2/Hz3 525 550 575; Tms1/2 10 10007 20004; Hz4/Hz5 570..600; Tms3/4 all five.
        {709, &kRanges709, 3 + 3 + 4 + 5,
         {"Verifying Hz2/Hz3 point settings", "Verifying Tms1/Tms2 point settings",
          "Verifying Hz4/Hz5 point settings", "Verifying Tms3/Tms4 point settings"},
         {500, 16, 565, 16, 565, 30199, 585, 30199, 585, 30200}},
        // Hz2/Hz3 624 636 650 (between Hz4 615 and Hz1 660); Hz4/Hz5 600 610 620 (below the
        // default Hz2 625; 630 and 640 are not); Tms as 709.
        {710, &kRanges710, 3 + 3 + 3 + 5,
         {"Verifying Hz2/Hz3 point settings", "Verifying Tms1/Tms2 point settings",
          "Verifying Hz4/Hz5 point settings", "Verifying Tms3/Tms4 point settings"},
         {660, 16, 625, 16, 625, 30199, 615, 30199, 615, 30200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mid);
        TearDown();
        SetUp();
        device(c.mid);
        correct_adoption(*dev, c.mid);
        pics(*c.ranges);
        EXPECT_EQ(run_script(kScript.at(c.mid)), "Pass")
            << first_error();
        EXPECT_EQ(count("New curve written. Verifying curve: "), c.trials);
        EXPECT_EQ(count(" -- Adopted curve matches source curve!"), c.trials);
        for (const auto& h : c.headings) EXPECT_TRUE(has_line(h)) << h;
        EXPECT_EQ(count("Verifying "), c.headings.size() + 1);  // and "Verifying curve set 2"
        EXPECT_EQ(active_curve(), c.last);
        EXPECT_TRUE(has_line("Found 1 read-write curves: [2]"));
        EXPECT_TRUE(has_line("Found 0 additional read-only curves: []"));
        EXPECT_TRUE(has_line("Errors = 0"));
        EXPECT_EQ(cert::trace_cxt(), nullptr);
        EXPECT_FALSE(dev->trace_func);
    }
}

TEST_F(TripTests, LowVoltageTrialsAndTheirTexts) {
    device(707);
    correct_adoption(*dev, 707);
    pics(kRanges707);
    auto t = make();
    EXPECT_EQ(t->curve(), "Pass") << first_error();
    EXPECT_TRUE(has_line("model address = " + std::to_string(dev->model(707).model_addr)));
    EXPECT_TRUE(has_line("V[2] test values = [0, 250, 500, 750, 1000]", "D"));
    EXPECT_TRUE(has_line("Tms[3] test values = [200, 201, 202, 203]", "D"));
    EXPECT_TRUE(has_line("New curve written. Verifying curve: V[1] = 0 Tms[1] = 200, V[2] = 250 Tms[2] = 200, "
                         "V[3] = 250 Tms[3] = 2100, V[4] = 880 Tms[4] = 2100, V[5] = 880 Tms[5] = 2200"));
    // V4 at V2's 500 is out of order and skipped; 625 is written to V4 and V5.
    EXPECT_FALSE(has_line("New curve written. Verifying curve: V[1] = 0 Tms[1] = 200, V[2] = 500 Tms[2] = 200, "
                          "V[3] = 500 Tms[3] = 2100, V[4] = 500 Tms[4] = 2100, V[5] = 500 Tms[5] = 2200"));
    EXPECT_TRUE(has_line("New curve written. Verifying curve: V[1] = 0 Tms[1] = 200, V[2] = 500 Tms[2] = 200, "
                         "V[3] = 500 Tms[3] = 2100, V[4] = 625 Tms[4] = 2100, V[5] = 625 Tms[5] = 2200"));
    EXPECT_TRUE(has_line(" -- Requesting curve adoption with index 2. Waiting up to 5.0 sec to get "
                         "successful AdptCrvRslt.", "D"));
    // One write per trial: ActPt and the ten point registers of set 2 in one function-16 request.
    const int actpt = dev->model(707).point_path("Crv.2.MustTrip.ActPt").mb_addr();
    std::size_t curve_writes = 0;
    for (const auto& r : dev->requests)
        if (r.op == 16 && r.addr == actpt) {
            ++curve_writes;
            EXPECT_EQ(r.count, 1 + 5 * 3);  // V uint16, Tms uint32
        }
    EXPECT_EQ(curve_writes, 12u);
    // The default curve follows the scale factor the model holds.
    TearDown();
    SetUp();
    Json rec = cert_test::device_record({1, 707});
    for (auto& m : rec["models"])
        if (m["ID"] == 707) m["V_SF"] = -2;
    device(707, rec);
    correct_adoption(*dev, 707);
    pics({{"V1", {0, 1}}, {"V2", {0, 1}}, {"V3", {0, 1}}, {"V4", {49, 51}}, {"V5", {0, 1}}, {"Tms1", {0, 1}},
          {"Tms2", {0, 1}}, {"Tms3", {0, 1}}, {"Tms4", {0, 1}}, {"Tms5", {0, 1}}});
    auto t2 = make();
    EXPECT_EQ(t2->curve(), "Pass") << first_error();
    // V4 4900 4950 5000 5050 5100 (step 50 at -2): only those above V2 5000 are written.
    const std::string head = "New curve written. Verifying curve: V[1] = 0 Tms[1] = 200, V[2] = 5000 Tms[2] = 200, "
                             "V[3] = 5000 Tms[3] = 2100, ";
    for (int v : {4900, 4950, 5000})
        EXPECT_FALSE(has_line(head + "V[4] = " + std::to_string(v) + " Tms[4] = 2100, V[5] = " + std::to_string(v) +
                              " Tms[5] = 2200"))
            << v;
    for (int v : {5050, 5100})
        EXPECT_TRUE(has_line(head + "V[4] = " + std::to_string(v) + " Tms[4] = 2100, V[5] = " + std::to_string(v) +
                             " Tms[5] = 2200"))
            << v;
}

TEST_F(TripTests, AdoptionFaultsFailWithTheirTexts) {
    struct Case {
        std::string name;
        int mid;
        std::function<void(FakeDevice&)> fault;
        std::string error;  // the first error
    };
    const std::vector<Case> cases = {
        {"adoption reports success but set 1 keeps its curve", 707,
         [](FakeDevice& d) {
             d.on_write(707, "AdptCrvReq", [](FakeDevice& f, const Json&) { f.set(707, "AdptCrvRslt", 1); });
         },
         "Error updating curve: found: V1: 0 Tms1: 200, V2: 500 Tms2: 200,  V3: 500 Tms3: 2100,  V4: 880 "
         "Tms4: 2100,  V5: 880 Tms5: 2200 -expected: V1: 0 Tms1: 200, V2: 250 Tms2: 200,  V3: 250 Tms3: "
         "2100,  V4: 880 Tms4: 2100,  V5: 880 Tms5: 2200"},
        {"adoption stays in progress", 709,
         [](FakeDevice& d) { d.adoption_results(709, {0}); }, "Adopt curve timed out after 5 seconds for curve 2"},
        {"adoption fails", 710, [](FakeDevice& d) { d.adoption_results(710, {0, 2}); },
         "Adopt curve failed for curve 2"},
        {"set 2 ignores a threshold write", 708,
         [](FakeDevice& d) {
             correct_adoption(d, 708);
             d.behave(708, "Crv[1].MustTrip.Pt[3].V", Behaviour::Ignore);
         },
         "Error updating curve: found: V1: 1210 Tms1: 16, V2: 1200 Tms2: 16,  V3: 1200 Tms3: 1300,  V4: 1100 "
         "Tms4: 1300,  V5: 1000 Tms5: 1400 -expected: V1: 1210 Tms1: 16, V2: 1200 Tms2: 16,  V3: 1200 Tms3: "
         "1300,  V4: 1000 Tms4: 1300,  V5: 1000 Tms5: 1400"},
        {"adoption copies only four points", 709,
         [](FakeDevice& d) {
             correct_adoption(d, 709);
             d.on_write(709, "AdptCrvReq", [](FakeDevice& f, const Json&) { f.set(709, "Crv[0].MustTrip.Pt[4].Tms", 7); });
         },
         "Error updating curve: found: Hz1: 500 Tms1: 16, Hz2: 525 Tms2: 16,  Hz3: 525 Tms3: 30000,  Hz4: 585 "
         "Tms4: 30000,  Hz5: 585 Tms5: 7 -expected: Hz1: 500 Tms1: 16, Hz2: 525 Tms2: 16,  Hz3: 525 Tms3: "
         "30000,  Hz4: 585 Tms4: 30000,  Hz5: 585 Tms5: 30100"},
    };
    const std::map<int, const Ranges*> ranges = {
        {707, &kRanges707}, {708, &kRanges708}, {709, &kRanges709}, {710, &kRanges710}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        device(c.mid);
        c.fault(*dev);
        pics(*ranges.at(c.mid));
        auto t = make();
        EXPECT_EQ(t->curve(), "Fail");
        ASSERT_FALSE(t->log.errors.empty());
        EXPECT_EQ(t->log.errors.front(), c.error);
        EXPECT_FALSE(has_line("Errors = 0"));
    }
}

TEST_F(TripTests, CurveSetLayout) {
    struct Case {
        std::vector<int> read_only;
        std::vector<std::string> errors;
        std::vector<std::string> logs;
    };
    const std::vector<Case> cases = {
        {{0, 0}, {"Curve 1 not set as read-only: ReadOnly = 0"}, {"Found 1 read-write curves: [2]"}},
        {{1, 1}, {"Curve 2 set as read-only: ReadOnly = 1"}, {"Found 0 read-write curves: []"}},
        {{1, 0, 1}, {}, {"Found 1 read-write curves: [2]", "Found 1 additional read-only curves: [3]"}},
        {{1, 0, 1, 0},
         {"Curve 3 is read-only and located before a writable curve 4"},
         {"Found 2 read-write curves: [2, 4]", "Found 1 additional read-only curves: [3]", "Verifying curve set 2",
          "Verifying curve set 4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.read_only));
        TearDown();
        SetUp();
        device(708, with_sets(708, c.read_only));
        correct_adoption(*dev, 708);
        pics(kRanges708);
        auto t = make();
        EXPECT_EQ(t->curve(), c.errors.empty() ? "Pass" : "Fail");
        EXPECT_EQ(t->log.errors, c.errors);
        for (const auto& l : c.logs) EXPECT_TRUE(has_line(l)) << l;
        // A read-only set is never written.
        for (std::size_t k = 0; k < c.read_only.size(); ++k) {
            if (c.read_only[k] != 1) continue;
            const int addr = dev->model(708).point_path("Crv." + std::to_string(k + 1) + ".MustTrip.ActPt").mb_addr();
            for (const auto& r : dev->requests) EXPECT_FALSE((r.op == 16 || r.op == 6) && r.addr == addr) << k + 1;
        }
    }
}

TEST_F(TripTests, ActPtOfTheWritableSetIsSetToFive) {
    device(707);
    correct_adoption(*dev, 707);
    dev->set(707, "Crv[1].MustTrip.ActPt", 3);
    pics(kRanges707);
    auto t = make();
    EXPECT_EQ(t->curve(), "Pass") << first_error();
    EXPECT_TRUE(has_line("Setting ActPt to 5 for Curve 2 (1-indexed)"));
    EXPECT_EQ(dev->get(707, "Crv[0].MustTrip.ActPt"), Json(5));
    const int actpt = dev->model(707).point_path("Crv.2.MustTrip.ActPt").mb_addr();
    EXPECT_TRUE(std::any_of(dev->requests.begin(), dev->requests.end(),
                            [&](const auto& r) { return r.op == 6 && r.addr == actpt; }));
}

// What ends the test before any sweep: through the profile's wrapper, status "Fail".
TEST_F(TripTests, TestsThatCannotStartFailThroughTheWrapper) {
    struct Case {
        std::string name;
        int mid;
        std::function<void(TripTests&)> setup;
        std::string line;  // an error line of the wrapper
    };
    auto blank = [](const std::string& key, Json min, Json max) {
        return [=](TripTests& f) {
            Ranges r = f.mid == 707 ? kRanges707 : f.mid == 708 ? kRanges708 : f.mid == 709 ? kRanges709 : kRanges710;
            r[key] = {min, max};
            f.pics(r);
        };
    };
    const std::vector<Case> cases = {
        {"one curve set", 707,
         [](TripTests& f) {
             f.device(707, with_sets(707, {1}));
             f.pics(kRanges707);
         },
         "Script fail exception: Less than two curves supported: NCrv = 1"},
        // V2 is not swept by the high-voltage test, but its range is still required.
        {"blank bound of an unswept point", 708, blank("V2", 100, nullptr),
         "Script fail exception: Unable to get test range values for V[2]"},
        {"text bound", 709, blank("Tms5", "fast", 3), "Script fail exception: Unable to get test range values for Tms[5]"},
        {"missing row", 710, [](TripTests& f) { f.pics(kRanges710, "Tms4"); }, "Test script exception: "},
        {"no sheet", 710, [](TripTests& f) { f.write_pics(Json{{"1", f.pics_rows(1)}}); }, "Test script exception: "},
        {"a refused valid write", 707,
         [](TripTests& f) {
             f.dev->behave(707, "Crv[1].MustTrip.Pt[1].V", Behaviour::Refuse);
             f.pics(kRanges707);
         },
         "Test script exception: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        device(c.mid);
        correct_adoption(*dev, c.mid);
        c.setup(*this);
        EXPECT_EQ(run_script(kScript.at(c.mid)), "Fail");
        bool found = false;
        for (const auto& l : lines("E")) found |= l.rfind(c.line, 0) == 0;
        EXPECT_TRUE(found) << c.line << " / " << first_error();
        EXPECT_EQ(count("New curve written"), 0u);
        EXPECT_FALSE(dev->trace_func);
    }
}

// The inherited tests run through the model class; the trip models have no reversion test.
TEST_F(TripTests, RegisteredForEveryTripModel) {
    for (int id : {707, 708, 709, 710}) {
        EXPECT_TRUE(cert::has_model_test(id));
        device(id);
        write_pics(Json{{"1", pics_rows(1)}});
        dev->requests.clear();
        auto t = cert::make_model_test(id, *cxt);
        EXPECT_NE(dynamic_cast<cert::TripCurveTest*>(t.get()), nullptr) << id;
        EXPECT_EQ(t->reversion(), "");
        EXPECT_EQ(dev->requests.size(), 0u);
    }
}

}  // namespace
