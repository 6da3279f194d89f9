#include "certification/models/droop_711.hpp"

#include <array>
#include <stdexcept>

#include "certification/checks.hpp"
#include "certification/reversion.hpp"

namespace cert {

namespace {

/// The settings of a control in the order of the sweep.
constexpr std::array<const char*, 6> kSettings = {"DbOf", "DbUf", "KOf", "KUf", "RspTms", "PMin"};
/// The five compared and reverted.
constexpr std::size_t kCompared = 5;

struct Nominal {
    double value;
    const char* sf;
};
constexpr std::array<Nominal, kCompared> kDefaults = {
    {{0.036, "Db_SF"}, {0.036, "Db_SF"}, {0.05, "K_SF"}, {0.05, "K_SF"}, {5, "RspTms_SF"}}};
/// The nominal default PMin, converted with the point's own scale factor (it has none in the
/// model's definition: the raw value is 20, as the read-only test writes it scaled).
constexpr double kPMinDefault = 20;

SetModel make_droop() {
    SetModel s;
    s.model_id = 711;
    s.group = "Ctl";
    s.kind = "ctl";
    s.count_point = "NCtl";
    s.rvrt_point = "RvrtCtl";
    s.first_not_readonly = "Control 1 not set as read-only: ReadOnly = %s";
    s.too_few = "Less than two controls supported: NCtl = %s";
    s.second_readonly = "Control 2 set as read-only: ReadOnly = %s";
    s.survey_none =
        "All the Frequency Droop reversion points are unimplemented. Skipping reversion test for Frequency Droop";
    s.survey_some = "Not all the Frequency Droop reversion points are unimplemented";
    s.rev1_banner = "*****Reversion Test for Freq-Droop Control %s*****";
    s.rev1_alt_banner = "*****Reversion Test for Freq-Droop Control - alternative settings *****";
    s.rev2_banner = "*****Reversion Timer Update Test for Freq-Droop Control %s*****";
    s.rev3_banner = "*****Reversion Cancel Test for Freq-Droop Control %s*****";
    s.alt_write = "Writing alternative settings to control %s";
    s.rvrt_points = {"DbOf", "DbUf", "KOf", "KUf", "RspTms"};
    s.set1 = {0.036, 0.036, 0.05, 0.05, 6};
    s.set2 = {0.018, 0.018, 0.03, 0.03, 1};
    return s;
}

const bool kReg711 =
    register_model_test(711, [](ScriptCxt& c) { return std::make_unique<ModelTest711>(c); });

}  // namespace

const SetModel& droop_model() {
    static const SetModel m = make_droop();
    return m;
}

ModelTest711::ModelTest711(ScriptCxt& cxt_, Log* log_) : SetModelTest(droop_model(), cxt_, log_) {}

void ModelTest711::set_ctl(korvane2::Group& control, long long dbof, long long dbuf, long long kof, long long kuf,
                           long long rsptms, long long pmin) {
    const std::array<long long, 6> v = {dbof, dbuf, kof, kuf, rsptms, pmin};
    for (std::size_t i = 0; i < kSettings.size(); ++i) control.point(kSettings[i]).set_value(v[i]);
    control.write();
}

std::string ModelTest711::ctl_str(korvane2::Group& control) {
    std::vector<std::string> args;
    for (std::size_t i = 0; i < kCompared; ++i) args.push_back(tf(control.point(kSettings[i]).stored()));
    return fmt("DbOf: %s DbUf: %s KOf: %s KUf: %s RspTms: %s", args);
}

std::string ModelTest711::ctls_not_equal(korvane2::Group& active, korvane2::Group& source) {
    std::vector<korvane2::Point*> points;
    std::vector<Json> expected;
    for (std::size_t i = 0; i < kCompared; ++i) {
        points.push_back(&active.point(kSettings[i]));
        expected.push_back(source.point(kSettings[i]).stored());
    }
    if (korvane_readback(active, points, expected, cxt)) return {};
    return fmt("found: %s - expected: %s", {ctl_str(active), ctl_str(source)});
}

std::string ModelTest711::control() {
    return run_frame([&] {
        const Json pics = read_pics_model(cxt, model_id);
        cxt.log(fmt("model address = %s", {num(model->model_addr)}));
        std::array<long long, 6> defaults{};
        for (std::size_t i = 0; i < kCompared; ++i) defaults[i] = nominal_raw(kDefaults[i].value, kDefaults[i].sf);

        const auto* controls = model->find_groups("Ctl");
        if (!controls || controls->empty()) throw std::runtime_error("Model 711 has no Ctl groups");
        korvane2::Group& active = *(*controls)[0];
        {
            korvane2::Point& pmin = active.point("PMin");
            auto raw = raw_of(pmin, kPMinDefault);
            defaults[5] = raw ? *raw : pvalue(kPMinDefault, std::nullopt);
        }

        // Every bound first, then the values setting by setting.
        std::array<std::pair<Json, Json>, 6> bounds;
        for (std::size_t i = 0; i < kSettings.size(); ++i) {
            korvane2::Point& p = active.point(kSettings[i]);
            const std::string row = std::string("Ctl.1.") + kSettings[i];
            bounds[i] = {pics_get_value(pics, p, row, "min"), pics_get_value(pics, p, row, "max")};
        }
        std::array<std::vector<long long>, 6> tests;
        for (std::size_t i = 0; i < kSettings.size(); ++i) {
            tests[i] = value_range(bounds[i].first, bounds[i].second);
            cxt.log_debug(std::string(kSettings[i]) + fmt(" test values = %s", {list_text(tests[i])}));
            if (tests[i].empty()) cxt.fail(std::string("Unable to get test range values for ") + kSettings[i]);
        }

        const SetLayout lay = layout();
        cxt.log(fmt("Found %s read-write controls: %s",
                    {num(static_cast<long long>(lay.writable.size())), numbers(lay.writable)}));
        cxt.log(fmt("Found %s additional read-only controls: %s",
                    {num(static_cast<long long>(lay.readonly.size())), numbers(lay.readonly)}));

        for (korvane2::Group* g : lay.writable) {
            const int k = g->index();
            cxt.log(fmt("Verifying control set %s", {num(k)}));
            for (std::size_t s = 0; s < kSettings.size(); ++s) {
                cxt.log(std::string("Verifying ") + kSettings[s] + " settings");
                for (long long v : tests[s]) {
                    std::array<long long, 6> w = defaults;
                    w[s] = v;
                    set_ctl(*g, w[0], w[1], w[2], w[3], w[4], w[5]);
                    cxt.log(fmt("New control written. Verifying control: %s", {ctl_str(*g)}));
                    if (!adopt_control(*model, k - 1, log, 5)) continue;
                    const std::string diff = ctls_not_equal(active, *g);
                    if (!diff.empty())
                        log.error(fmt("Error updating control: %s", {diff}));
                    else
                        cxt.log_debug(" -- Adopted control matches source control!");
                }
            }
        }
    });
}

}  // namespace cert
