#include "fixture.hpp"

#include <cstdio>
#include <fstream>

#include "base/atomic_file.hpp"
#include "base/db_logging.hpp"
#include "dashboard/core/dash.hpp"
#include "korvane2/group.hpp"

namespace cert_test {

Json device_record() {
    return dash::json_parse(
        dash::read_file(fs::path(KOVADASH_SOURCE_DIR) / "tests/korvane2/data/device_1547_single_phase.json"));
}

Json device_record(const std::vector<int>& ids) {
    Json all = device_record();
    Json out = {{"name", all["name"]}, {"models", Json::array()}};
    for (const auto& m : all["models"])
        if (std::find(ids.begin(), ids.end(), m["ID"].get<int>()) != ids.end()) out["models"].push_back(m);
    return out;
}

void CertFixture::SetUp() {
    home = std::make_unique<kovadash_test::TempHome>();
    dash::reset_config_for_tests();
    dash::results::reset_results_for_tests();
    const fs::path results = home->path() / "results";
    fs::create_directories(results);
    dash::set_config(Json{{"results_dir", results.string()}, {"runnables_path", Json::array()}});
    dash::db_logging::log_init(dash::config_dir_path(), "hvndashboard");
    dash::results::set_results_dir(results);
    pics_file = home->path() / "pics.xlsx";
    rec = dash::results::create_result(
        "cert", Json{{"name", "t"}, {"type", "test"}, {"log", Json::array()}, {"pics_file", pics_file.string()}});
    entry = &(*rec)["target"];
    clock = std::make_shared<cert::testing::FakeClock>();
    cert::set_clock(clock);
    dash::script_cxt::set_sleeper([this](double s) { clock->sleep(s); });
}

void CertFixture::TearDown() {
    cert::set_trace_cxt(nullptr);
    cert::set_clock(nullptr);
    dash::script_cxt::set_sleeper({});
    cxt.reset();
    dev.reset();
    dash::db_logging::log_close();
    dash::results::reset_results_for_tests();
    dash::reset_config_for_tests();
    home.reset();
}

cert::testing::FakeDevice& CertFixture::use_device(const Json& record, bool tcp) {
    dev = std::make_shared<cert::testing::FakeDevice>(record, clock);
    cxt = std::make_unique<dash::script_cxt::ScriptCxt>(
        nullptr, entry, rec, std::make_shared<cert::KorvaneDeviceUnderTest>(dev, tcp));
    return *dev;
}

void CertFixture::write_pics(const Json& sheets) {
    const fs::path sheets_file = home->path() / "pics.json";
    std::ofstream(sheets_file) << dash::json_dumps(sheets);
    const std::string cmd = "/usr/bin/python3 '" + std::string(CERT_MAKE_PICS) + "' '" + pics_file.string() +
                            "' '" + sheets_file.string() + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ASSERT_EQ(::pclose(p), 0) << out;
}

Json CertFixture::pics_rows(int mid) {
    Json rows = Json::array();
    korvane2::Model& m = dev->model(mid);
    for (const auto& p : m.points()) {
        const Json acc = p->pdef().value("access", Json("R"));
        Json v = p->stored();
        if (!p->is_impl()) v = "unimplemented";
        rows.push_back(Json::array({m.model_addr + p->offset(), p->name(), nullptr, v, acc, nullptr, nullptr}));
    }
    return rows;
}

Json CertFixture::log() const { return dash::results::entry_value(entry, "log"); }

std::vector<std::string> CertFixture::lines(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& e : log())
        if (level.empty() || e["level"] == level) out.push_back(e["msg"].get<std::string>());
    return out;
}

bool CertFixture::has_line(const std::string& msg, const std::string& level) const {
    for (const auto& l : lines(level))
        if (l == msg) return true;
    return false;
}

}  // namespace cert_test
