#include "ac_fixture.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include "certification/profile/profile.hpp"
#include "dashboard/kovalib/pics_reader.hpp"
#include "dashboard/kovalib/pics_workbook.hpp"
#include "dashboard/results/results.hpp"

namespace cert_ac_test {

namespace P = dash::kovalib::pics;

const std::vector<TimerSpec>& timer_specs() {
    static const std::vector<TimerSpec> timer_table = {
        {"PFWInjRvrtTms", "PFWInjRvrtRem", {{"PFWInj.PF", "PFWInjRvrt.PF"}, {"PFWInj.Ext", "PFWInjRvrt.Ext"}}},
        {"PFWAbsRvrtTms", "PFWAbsRvrtRem", {{"PFWAbs.PF", "PFWAbsRvrt.PF"}, {"PFWAbs.Ext", "PFWAbsRvrt.Ext"}}},
        {"WMaxLimPctRvrtTms", "WMaxLimPctRvrtRem", {{"WMaxLimPct", "WMaxLimPctRvrt"}}},
        {"WSetRvrtTms", "WSetRvrtRem", {{"WSet", "WSetRvrt"}, {"WSetPct", "WSetPctRvrt"}}},
        {"VarSetRvrtTms", "VarSetRvrtRem", {{"VarSet", "VarSetRvrt"}, {"VarSetPct", "VarSetPctRvrt"}}},
    };
    return timer_table;
}

void AcFixture::SetUp() {
    CertFixture::SetUp();
    (*entry)["label"] = "AC controls";
    use_device(cert_test::device_record({1, 701, 702, 703, 704, 713}));
}

void AcFixture::reverting(const std::map<std::string, TimerFault>& faults) {
    for (const auto& t : timer_specs()) {
        const auto f = faults.find(t.tms);
        const std::optional<TimerFault> fault = f == faults.end() ? std::nullopt : std::optional(f->second);
        // The fake's own timer counts the remaining time down; the revert itself copies the
        // reversion registers as they are when the time runs out.
        dev->reversion_timer(704, t.tms, t.remain, {});
        if (fault == TimerFault::Never) continue;
        struct State {
            int generation = 0;
            bool armed = false;
        };
        auto st = std::make_shared<State>();
        dev->on_write(704, t.tms, [st, fault, targets = t.targets](cert::testing::FakeDevice& d, const Json& v) {
            const double secs = v.is_number() ? v.get<double>() : 0.0;
            if (secs <= 0) {
                if (fault != TimerFault::NoCancel) ++st->generation, st->armed = false;
                return;
            }
            if (fault == TimerFault::NoRenew && st->armed) return;
            const int g = ++st->generation;
            st->armed = true;
            const double delay = fault == TimerFault::Early ? 1.0 : secs;
            d.schedule(d.clock().now() + delay, [st, g, targets](cert::testing::FakeDevice& dd) {
                if (st->generation != g) return;  // renewed or cancelled since
                st->armed = false;
                for (const auto& [target, reg] : targets) dd.set(704, target, dd.get(704, reg));
            });
        });
    }
}

Json AcFixture::generated_sheets(korvane2::Device* device) {
    const Json definitions = {{"tdefs", Json::object()}, {"pdefs", Json::object()}};
    P::PICSWorkBookWriter writer(Json::object(), device ? device : dev.get(), definitions);
    const std::filesystem::path file = writer.save(home->path() / "generated.xlsx");
    P::PICSWorkBook book(file);
    Json sheets = Json::object();
    for (long long mid : book.get_models()) {
        Json rows = Json::array();
        const Json model = book.load_model(mid).value();
        for (const auto& [path, r] : model.items())
            rows.push_back(Json::array({r["addr"], path, r["subvalue"], r["value"], r["rw"], r["min"], r["max"],
                                        r["notes"]}));
        sheets[std::to_string(mid)] = rows;
    }
    return sheets;
}

void AcFixture::pics(const std::function<void(Json&)>& edit, korvane2::Device* device) {
    Json sheets = generated_sheets(device);
    if (edit) edit(sheets);
    write_pics(sheets);
}

void AcFixture::edit_row(Json& sheets, int mid, const std::string& point, const Json& cells) {
    Json& rows = sheets[std::to_string(mid)];
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i][1] != point) continue;
        if (cells.is_null()) {
            rows.erase(i);
            return;
        }
        for (const auto& [col, v] : cells.items()) rows[i][static_cast<std::size_t>(std::stoi(col))] = v;
        return;
    }
    ADD_FAILURE() << "no PICS row " << point << " in sheet " << mid;
}

std::string AcFixture::status() const {
    const Json s = dash::results::entry_value(entry, "status");
    return s.is_string() ? s.get<std::string>() : std::string();
}

void AcFixture::run_script(const std::string& name) {
    dash::results::update_result_status(entry, "Running");
    cert::profile::module_scripts().at(name).run(*cxt);
}

bool AcFixture::has_prefix(const std::string& prefix, const std::string& level) const {
    for (const auto& l : lines(level))
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace cert_ac_test
