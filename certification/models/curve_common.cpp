#include "certification/models/curve_common.hpp"

#include <stdexcept>

#include "certification/checks.hpp"
#include "certification/reversion.hpp"

namespace cert {

namespace {

/// Sets a scaled value that the point can hold. @throws ValueError otherwise.
void set_scaled(korvane2::Point& p, double v) {
    auto raw = raw_of(p, v);
    if (!raw)
        throw ValueError(fmt("The value %s of %s cannot be converted at its scale factor", {value_text(v), p.name()}));
    std::string why;
    if (!encodable(p, Json(*raw), &why))
        throw ValueError(fmt("The value %s of %s cannot be encoded: %s", {value_text(v), p.name(), why}));
    p.set_value(*raw);
}

bool implemented(korvane2::Point* p) { return p && p->is_impl(); }

/// A banner without its framing stars, to name the cycle in a "not tested" line.
std::string stars_off(const std::string& banner) {
    const auto first = banner.find_first_not_of("* ");
    const auto last = banner.find_last_not_of("* ");
    return first == std::string::npos ? banner : banner.substr(first, last - first + 1);
}

// The active curve (control) held the values to revert to before the watch: the second set was
// not adopted into it, so a reversion would change nothing.
const std::string kNothingToSee =
    "the active curve already held the values to revert to, so a reversion cannot be seen";

/// The raw values `set` gives `pts` (null where it has none): what the active curve holds once
/// the second set is adopted.
std::vector<Json> raw_set_of(const PointList& pts, const std::vector<double>& set) {
    std::vector<Json> out;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const auto raw = i < set.size() ? raw_of(*pts[i], set[i]) : std::nullopt;
        out.push_back(raw ? Json(*raw) : Json());
    }
    return out;
}

}  // namespace

SetModelTest::SetModelTest(const SetModel& def, ScriptCxt& cxt_, Log* log_)
    : ModelTest(def.model_id, cxt_, log_), def_(def) {}

std::string SetModelTest::numbers(const std::vector<korvane2::Group*>& groups) {
    Json list = Json::array();
    for (const auto* g : groups) list.push_back(g->index());
    return tf(list);
}

long long SetModelTest::nominal_raw(double v, const std::string& sf_name) {
    std::optional<int> sf;
    if (korvane2::Point* p = model->find_point(sf_name); p && p->stored().is_number_integer())
        sf = p->stored().get<int>();
    return pvalue(v, sf);
}

PointList SetModelTest::rvrt_points(korvane2::Group& g) {
    PointList out;
    for (const auto& path : def_.rvrt_points) out.push_back(&g.point_path(path));
    return out;
}

SetLayout SetModelTest::layout() {
    const auto* list = model->find_groups(def_.group);
    if (!list || list->empty())
        throw std::runtime_error("Model " + num(model_id) + " has no " + def_.group + " groups");
    korvane2::Point& first_ro = (*list)[0]->point("ReadOnly");
    if (first_ro.stored() != Json(1)) log.error(fmt(def_.first_not_readonly, {tf(first_ro.stored())}));
    const long long count = curve_count();
    if (count < 2) cxt.fail(fmt(def_.too_few, {num(count)}));
    SetLayout out;
    const long long have = std::min<long long>(count, static_cast<long long>(list->size()));
    for (long long i = 1; i < have; ++i) {
        korvane2::Group* g = (*list)[static_cast<std::size_t>(i)].get();
        korvane2::Point& ro = g->point("ReadOnly");
        if (ro.stored() == Json(0)) {
            out.writable.push_back(g);
        } else {
            if (i == 1) log.error(fmt(def_.second_readonly, {tf(ro.stored())}));
            out.readonly.push_back(g);
        }
    }
    return out;
}

std::string SetModelTest::reversion_impl() {
    return run_frame([&] {
        int impl = 0;
        for (const char* name : {"RvrtTms", "RvrtRem"}) impl += implemented(model->find_point(name)) ? 1 : 0;
        impl += implemented(model->find_point(def_.rvrt_point)) ? 1 : 0;
        survey_flag = 1;
        if (impl == 0) {
            survey_flag = 0;
            cxt.log(def_.survey_none);
        } else if (impl < 3) {
            survey_flag = 0;
            cxt.log_error(def_.survey_some);
        }
    });
}

void SetModelTest::prepare(korvane2::Group& g, const std::string& banner) {
    if (def_.banner_before_read) cxt.log(banner);
    g.read();
    if (def_.act_pt > 0) {
        korvane2::Point& act = g.point("ActPt");
        if (act.stored() != Json(def_.act_pt)) {
            cxt.log(fmt(def_.act_pt_text, {num(g.index())}));
            act.set_value(def_.act_pt);
            g.write();
        }
    }
    if (!def_.banner_before_read) cxt.log(banner);
}

void SetModelTest::end_cycle() {
    clock().sleep(1.0);
    korvane2::Point& ena = model->point("Ena");
    ena.set_value(0);
    ena.write();
    disabled("Ena");
}

std::string SetModelTest::run_reversion(Rev kind) {
    const double duration = kind == Rev::Revert ? 5.0 : 10.0;
    return run_frame([&] {
        reversion_impl();
        set_device_log();
        if (survey_flag != 1) return;
        const SetLayout lay = layout();
        cxt.log(fmt("Found %s read-write controls", {num(static_cast<long long>(lay.writable.size()))}));
        cxt.log(fmt("Found %s additional read-only controls", {num(static_cast<long long>(lay.readonly.size()))}));
        korvane2::Group& active = *(*model->find_groups(def_.group))[0];
        const PointList watched = rvrt_points(active);
        korvane2::Point& ena = model->point("Ena");
        korvane2::Point& tms = model->point("RvrtTms");
        korvane2::Point* remain = model->find_point("RvrtRem");
        korvane2::Point& rvrt = model->point(def_.rvrt_point);
        const std::string& banner =
            kind == Rev::Revert ? def_.rev1_banner : kind == Rev::Update ? def_.rev2_banner : def_.rev3_banner;

        for (korvane2::Group* g : lay.writable) {
            prepare(*g, fmt(banner, {num(g->index())}));
            // Before the check: it writes Ena = 1 itself, and may fail or be stopped after that.
            enabled("Ena");
            const std::vector<Json> kept =
                curve_reversion_check(*model, ena, watched, rvrt_points(*g), def_.set1, def_.set2, tms, duration,
                                      log, cxt, rvrt, def_.kind, g->index(), 1);
            const std::string what = stars_off(fmt(banner, {num(g->index())}));
            if (kind == Rev::Cancel) {
                revert_cancel(*model, tms, duration, remain, cxt);
                model->read();
                bool held = true;
                for (std::size_t i = 0; i < watched.size() && i < def_.set2.size(); ++i) {
                    korvane2::Point& p = *watched[i];
                    const auto target = raw_of(p, def_.set2[i]);
                    if (target && p.stored() == Json(*target)) {
                        cxt.log_debug(fmt("%s value matches reversion target: %s", {p.name(), escape_control(p.text())}));
                    } else {
                        Json found;
                        try {
                            found = p.cvalue();
                        } catch (const std::exception&) {
                        }
                        log.error(fmt("%s value does not match the reversion target. Found %s, expected %s",
                                      {p.name(), tf(found), value_text(def_.set2[i])}));
                        held = false;
                    }
                }
                // Values left in place are also what a device that never reverts shows.
                if (held && !revert_rearmed(*model, ena, tms, watched, kept, REARM_SECS, cxt))
                    not_tested(what, "the active curve did not revert when the reversion time was set "
                                     "again after the cancel, so the cancel cannot be told from a "
                                     "device that never reverts");
            } else {
                if (kind == Rev::Update) revert_time_update(*model, tms, duration, remain, cxt);
                if (!revert_watch(*model, watched, kept, duration, remain, log, cxt, raw_set_of(watched, def_.set2)))
                    not_tested(what, kNothingToSee);
            }
            end_cycle();
        }

        if (kind != Rev::Revert || lay.writable.size() < 2) return;
        // The second cycle reverts to another curve: the second writable one, holding set 1.
        korvane2::Group& first = *lay.writable[0];
        korvane2::Group& second = *lay.writable[1];
        cxt.log(def_.rev1_alt_banner);
        cxt.log(fmt(def_.alt_write, {num(second.index())}));
        const PointList alt = rvrt_points(second);
        for (std::size_t i = 0; i < alt.size() && i < def_.set1.size(); ++i) {
            set_scaled(*alt[i], def_.set1[i]);
            alt[i]->write();
        }
        cxt.log("Verifying alternative settings reversion");
        enabled("Ena");
        const std::vector<Json> kept =
            curve_reversion_check(*model, ena, watched, rvrt_points(first), def_.set1, def_.set2, tms, duration, log,
                                  cxt, rvrt, def_.kind, first.index(), second.index());
        if (!revert_watch(*model, watched, kept, duration, remain, log, cxt, raw_set_of(watched, def_.set2)))
            not_tested(stars_off(def_.rev1_alt_banner), kNothingToSee);
        end_cycle();
    });
}

std::string SetModelTest::reversion() { return run_reversion(Rev::Revert); }
std::string SetModelTest::rev_update() { return run_reversion(Rev::Update); }
std::string SetModelTest::rev_cancel() { return run_reversion(Rev::Cancel); }

}  // namespace cert
