#pragma once
// Runs command scripts against the built lab target plug-ins (loaded from the build's
// target-definition folder) and gathers what the run left: the record, the messages and the
// result files.
#include <gtest/gtest.h>

#include <filesystem>

#include "../cmds/engine_fixture.hpp"
#include "cmds/cmd_script.hpp"
#include "cmds/marked_form.hpp"
#include "cmds/target_registry.hpp"
#include "base/atomic_file.hpp"
#include "support/temp_home.hpp"

namespace lab_test {

using dash::Json;
namespace fs = std::filesystem;
using cmds_test::entry;
using cmds_test::script;

/// The lab plug-ins, loaded once per test program (a plug-in is never unloaded).
inline const cmds::TargetRegistry& lab_registry() {
    static const cmds::TargetRegistry reg = [] {
        cmds::TargetRegistry r;
        cmds::load_target_defs(r, {fs::path(KOVADASH_LAB_TDEF_DIR)});
        return r;
    }();
    return reg;
}

inline Json target(const std::string& role, const std::string& type, const Json& params) {
    return entry(role, "target", type, params);
}
inline Json at(int port) { return Json{{"host", "127.0.0.1"}, {"port", port}, {"timeout", 2}}; }

class LabRun : public ::testing::Test {
protected:
    /// Runs `cmds` as script "name" and returns its record.
    Json run(const std::string& name, const std::vector<Json>& cmds,
             std::function<void(cmds::CmdScriptSetup&)> tune = {}) {
        cmds_test::write_script(work.path(), name, script(name, cmds));
        cmds::CmdScriptSetup s;
        s.filename = name;
        s.working_dir = work.path();
        s.results_dir = res.path();
        s.rid = "lab";
        s.websocket = sink;
        s.registry = &lab_registry();
        s.result_data_formats = std::vector<std::string>{"json", "csv"};
        if (tune) tune(s);
        current = std::make_shared<cmds::CmdScript>(std::move(s));
        return current->run();
    }
    /// The results the command number `cid` ended with (from the record's cmd_results).
    static Json results_of(const Json& record, const std::string& op) {
        for (const auto& r : record["cmd_results"])
            if (r["op"] == op) return r["results"];
        return nullptr;
    }
    static std::string status_of(const Json& record, const std::string& op) {
        for (const auto& r : record["cmd_results"])
            if (r["op"] == op) return r["status"].is_string() ? r["status"].get<std::string>() : "";
        return "absent";
    }
    /// Every log text of the run's commands.
    static std::string all_logs(const Json& record) {
        std::string out;
        for (const auto& c : record["params"]["cmds"])
            for (const auto& m : c.value("log_msgs", Json::array())) out += m["msg"].get<std::string>() + "\n";
        for (const auto& m : record.value("log_msgs", Json::array())) out += m["msg"].get<std::string>() + "\n";
        return out;
    }
    fs::path result_file(const std::string& ext) const {
        for (const auto& e : fs::directory_iterator(res.path()))
            if (e.path().extension() == ext) return e.path();
        return {};
    }
    Json data_log() const {
        const fs::path f = result_file(".json");
        return f.empty() ? Json() : dash::json_parse(dash::read_file(f));
    }

    kovadash_test::TempHome home;
    kovadash_test::TempDir work{"lab-work"}, res{"lab-res"};
    std::shared_ptr<cmds_test::RecordingSink> sink = std::make_shared<cmds_test::RecordingSink>();
    std::shared_ptr<cmds::CmdScript> current;
};

}  // namespace lab_test
