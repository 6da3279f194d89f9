// The verdict table: each row is one device fault on the scriptable fake device, the profile
// test that exists to catch it, and the start of the reason that must name it. The correct
// device passes the same test, so a row cannot pass by a test that fails whatever the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "ac_fixture.hpp"
#include "certification/profile/profile.hpp"
#include "curves_fixture.hpp"
#include "dashboard/results/results.hpp"
#include "korvane2/modbus_client.hpp"
#include "set_device.hpp"

namespace {

using cert::testing::Behaviour;
using cert::testing::FakeDevice;
using cert_ac_test::TimerFault;
using dash::Json;

enum class Kind { ac, volt_var, volt_watt };

struct Verdicts;

struct Row {
    const char* fault;
    Kind setup;
    const char* script;
    std::function<void(Json&)> pics_edit;    // of the PICS both devices are tested with (AC)
    std::function<void(Verdicts&)> inject;  // makes the correct device faulty
    const char* reason;                     // a fragment of an error that names the fault
};

struct Verdicts : cert_ac_test::AcFixture {
    using cert_test::CertFixture::dev;  // the row functions fault it
    /// The device of `setup`, correct, with its PICS workbook.
    void correct(Kind setup, const std::function<void(Json&)>& pics_edit) {
        curve.reset();
        if (setup == Kind::ac) {
            use_device(cert_test::device_record({1, 701, 702, 703, 704, 713}));
            pics(pics_edit);
            return;
        }
        const int mid = setup == Kind::volt_var ? 705 : 706;
        use_device(cert_test::device_record({1, mid}));
        curve = std::make_unique<cert_curves::SetDevice>(*dev, mid);
        Json rows = Json::array();
        korvane2::Model& m = dev->model(mid);
        const auto& ranges = cert_curves::ranges_of(mid).ranges;
        for (auto* p : m.all_points()) {
            Json row = {m.model_addr + p->offset(), p->path(), nullptr,
                        p->is_impl() ? p->stored() : Json("unimplemented"),
                        p->pdef().value("access", Json("R")), nullptr, nullptr};
            if (auto r = ranges.find(p->path()); r != ranges.end()) row[5] = r->second.first, row[6] = r->second.second;
            rows.push_back(row);
        }
        write_pics(Json{{"1", pics_rows(1)}, {std::to_string(mid), rows}});
    }
    /// Runs the script on the device as it is now. @returns its status and error lines.
    std::pair<std::string, std::vector<std::string>> verdict(const std::string& script) {
        for (const auto& m : dev->model_list()) m->read();
        const std::size_t from = log().size();
        run_script(script);
        std::vector<std::string> errors;
        const Json l = log();
        for (std::size_t i = from; i < l.size(); ++i)
            if (l[i]["level"] == "E") errors.push_back(l[i]["msg"].get<std::string>());
        return {status(), errors};
    }
    std::unique_ptr<cert_curves::SetDevice> curve;
};

// "Crv.1.Pt.2.V" as the fake device's zero-indexed "Crv[0].Pt[1].V".
std::string zero_indexed(const std::string& path) {
    std::string out, part;
    std::istringstream in(path);
    while (std::getline(in, part, '.')) {
        if (!part.empty() && std::all_of(part.begin(), part.end(), ::isdigit))
            out += "[" + std::to_string(std::stoi(part) - 1) + "]";
        else
            out += (out.empty() ? "" : ".") + part;
    }
    return out;
}

// The device reports `len` for model 703; its timers and rules are set up after the move.
void es_len(Verdicts& v, int len) { v.dev->report_model_len(703, len); }

// Every 704 timer with the same fault.
std::map<std::string, TimerFault> every(TimerFault f) {
    std::map<std::string, TimerFault> out;
    for (const auto& t : cert_ac_test::timer_specs()) out[t.tms] = f;
    return out;
}

// WMaxLimPct reverts, but at three times the reversion time (its timer still counts down).
void late_reversion(Verdicts& v) {
    v.reverting({{"WMaxLimPctRvrtTms", TimerFault::Never}});
    v.dev->on_write(704, "WMaxLimPctRvrtTms", [](FakeDevice& d, const Json& t) {
        const double secs = t.is_number() ? t.get<double>() : 0.0;
        if (secs > 0)
            d.schedule(d.clock().now() + 3 * secs,
                       [](FakeDevice& dd) { dd.set(704, "WMaxLimPct", dd.get(704, "WMaxLimPctRvrt")); });
    });
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"scale factor out of its range", Kind::ac, "es_scale_factors", {},
         [](Verdicts& v) { v.dev->set(703, "V_SF", -3); },
         "Point value range error - point: V_SF. value (-3) less than min (-2)"},
        {"point beyond its PICS range", Kind::ac, "es_verify",
         [](Json& s) { Verdicts::edit_row(s, 703, "ESDlyTms", {{"3", "supported"}, {"5", 1}, {"6", 300}}); },
         [](Verdicts& v) { v.dev->set(703, "ESDlyTms", 400); },
         "Point value range error - point: ESDlyTms  value: 400  min: 1  max: 300"},
        {"mandatory point unimplemented", Kind::ac, "es_mandatory_points", {},
         [](Verdicts& v) { v.dev->set(703, "ESRmpRem", nullptr); },
         "Point ESRmpRem is mandatory and not implemented!"},
        {"identity string changed", Kind::ac, "verify_common_model", {},
         [](Verdicts& v) { v.dev->set(1, "Md", "Another model"); },
         "Md value mismatch - value: Another model - PICS: "},
        {"writes refused with an exception", Kind::ac, "capacity_values", {},
         [](Verdicts& v) { v.dev->behave(702, "WMax", Behaviour::Refuse); },
         "exception 3 (illegal data value)"},
        {"model length one short", Kind::ac, "es_verify", {}, [](Verdicts& v) { es_len(v, 18); },
         "Model error: Discovered length 18 does not match computed length 19"},
        {"model length one short", Kind::ac, "es_scale_factors", {}, [](Verdicts& v) { es_len(v, 18); },
         "Point Hz_SF is not implemented: Point Hz_SF lies past the length 18 of model 703 (Model error: "
         "Discovered length 18 does not match computed length 19)"},
        {"model length one short", Kind::ac, "es_mandatory_points", {}, [](Verdicts& v) { es_len(v, 18); },
         "Point Hz_SF is mandatory and not implemented! (Point Hz_SF lies past the length 18 of model 703 (Model "
         "error: Discovered length 18 does not match computed length 19))"},
        {"model length one short", Kind::ac, "es_values", {}, [](Verdicts& v) { es_len(v, 18); },
         "Point ESHzHi is not tested: its scale factor is not implemented: Point Hz_SF lies past the length 18 of "
         "model 703 (Model error: Discovered length 18 does not match computed length 19)"},
        // The points past register 13 would be model 704's ID and L.
        {"model length eight short", Kind::ac, "es_values", {}, [](Verdicts& v) { es_len(v, 11); },
         "Point ESRmpTms is not implemented: Point ESRmpTms lies past the length 11 of model 703 (Model error: "
         "Discovered length 11 does not match computed length 19)"},
        {"model length one long", Kind::ac, "es_verify", {}, [](Verdicts& v) { es_len(v, 20); },
         "Model error: Discovered length 20 does not match computed length 19"},
        {"no reversion", Kind::ac, "ctl_ac_reversion", {},
         [](Verdicts& v) { v.reverting(every(TimerFault::Never)); },
         " value does not match the reversion target. Found "},
        {"no reversion", Kind::ac, "ctl_ac_rev_update", {},
         [](Verdicts& v) { v.reverting(every(TimerFault::Never)); },
         " value does not match the reversion target. Found "},
        {"renewal ignored", Kind::ac, "ctl_ac_rev_update", {},
         [](Verdicts& v) { v.reverting(every(TimerFault::NoRenew)); }, "Reversion time remaining = "},
        {"cancel ignored", Kind::ac, "ctl_ac_rev_cancel", {},
         [](Verdicts& v) { v.reverting(every(TimerFault::NoCancel)); },
         " value does not match the reversion target. Found "},
        {"reversion late", Kind::ac, "ctl_ac_reversion", {}, late_reversion,
         "WMaxLimPct value does not match the reversion target. Found WMaxLimPct: "},
        {"read-only curve accepts writes", Kind::volt_var, "volt_var_write_readonly", {},
         [](Verdicts& v) {
             for (auto* p : v.dev->model(705).group("Crv", 1).all_points())
                 if (p->name() != "ReadOnly") v.dev->behave(705, zero_indexed(p->path()), Behaviour::Accept);
         },
         "Read-only curve 1 was written for Pt "},
        {"adoption times out", Kind::volt_var, "volt_var_curve", {},
         [](Verdicts& v) { v.dev->adoption_results(705, {0}); }, "Adopt curve timed out after "},
        {"adoption reports success without copying", Kind::volt_var, "volt_var_curve", {},
         [](Verdicts& v) { v.curve->faults.stuck = true; }, "Error updating curve: found: "},
        {"adoption of a bad curve does not fail", Kind::volt_var, "volt_var_crv_error", {},
         [](Verdicts& v) { v.dev->adoption_results(705, {1}); }, "Adopt curve did not fail for Curve "},
        {"enable ignored", Kind::volt_watt, "volt_watt_curve", {},
         [](Verdicts& v) {
             v.dev->set(706, "Ena", 1);
             v.dev->behave(706, "Ena", Behaviour::Ignore);
         },
         "Error setting Ena - value = 1 - expected: 0"},
    };
    return table;
}

struct VerdictRow : Verdicts, ::testing::WithParamInterface<std::size_t> {};

// Each row on its own device: the correct one passes the row's test, the faulty one fails it
// with a reason that names the fault.
TEST_P(VerdictRow, TheFaultFailsItsTestAndTheCorrectDevicePasses) {
    const Row& row = rows()[GetParam()];
    SCOPED_TRACE(std::string(row.fault) + " / " + row.script);
    correct(row.setup, row.pics_edit);
    if (row.setup == Kind::ac) reverting();
    const auto [good, good_errors] = verdict(row.script);
    EXPECT_EQ(good, "Pass") << "correct device: " << ::testing::PrintToString(good_errors);

    correct(row.setup, row.pics_edit);
    row.inject(*this);
    if (row.setup == Kind::ac && std::string(row.script).find("rev") == std::string::npos) reverting();
    const auto [status, errors] = verdict(row.script);
    EXPECT_EQ(status, "Fail") << ::testing::PrintToString(errors);
    const bool named = std::any_of(errors.begin(), errors.end(),
                                   [&](const std::string& e) { return e.find(row.reason) != std::string::npos; });
    EXPECT_TRUE(named) << ::testing::PrintToString(errors);
}

// "model length one short" and "es_verify" as "ModelLengthOneShort_es_verify".
std::string row_name(const ::testing::TestParamInfo<std::size_t>& info) {
    const Row& row = rows()[info.param];
    std::string out;
    bool up = true;
    for (const char* c = row.fault; *c; ++c) {
        if (!std::isalnum(static_cast<unsigned char>(*c))) {
            up = true;
            continue;
        }
        out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
        up = false;
    }
    return out + "_" + row.script;
}

INSTANTIATE_TEST_SUITE_P(Table, VerdictRow, ::testing::Range<std::size_t>(0, rows().size()), row_name);

// A failure the test did not expect names its type as the source does.
TEST_F(Verdicts, AnUnexpectedFailureNamesItsTypeReadably) {
    dash::results::update_result_status(entry, "Running");
    cert::profile::script_run(*cxt, [](dash::script_cxt::ScriptCxt&) -> std::string {
        throw korvane2::DeviceError("Device 127.0.0.1:502 unit 1: time-out after 1 s");
    });
    EXPECT_EQ(status(), "Fail");
    EXPECT_TRUE(has_line("Test script exception: korvane2::DeviceError: Device 127.0.0.1:502 unit 1: time-out after 1 s",
                         "E"))
        << ::testing::PrintToString(lines("E"));
}

}  // namespace
