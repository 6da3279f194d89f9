// The lab road end to end: a dynamic simulator run with its four lab emulators, the simulated
// device opened as the dashboard's device, its PICS written and a project made from a shipped
// template and that PICS, its targets pointed at the emulators through the command-script
// service, and a shipped test script run through the service: the run's record, data log and
// workbook land in the project's results and the device's registers and the emulators' state
// change as the script asked.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/tdef_support.hpp"
#include "cmds/cmds_server.hpp"
#include "cmds/projects.hpp"
#include "dashboard/core/dash.hpp"
#include "dashboard/dureza/durezax/config.hpp"
#include "dashboard/dureza/lab/emulators.hpp"
#include "dashboard/dureza/physics/simulation_factory.hpp"
#include "dashboard/dureza/sim_control.hpp"
#include "dashboard/kovalib/devices_open.hpp"
#include "dashboard/service/service_cmds_device.hpp"
#include "dashboard/core/target_defs.hpp"
#include "support/sim_form.hpp"
#include "lab_fixture.hpp"
#include "support/http_client.hpp"

namespace {

using namespace lab_test;
using cmds_test::RecordingSink;

Json dynamic_form() {
    return kovadash_test::sim_form({{"static_sim", "no"},    {"ws_enable", "no"},
                                    {"ac_sim_enable", "yes"}, {"dc_sim_enable", "yes"},
                                    {"pv_sim_enable", "yes"}, {"das_sim_enable", "yes"}});
}

// Runs a program with an argument vector; its exit status and output.
std::pair<int, std::string> run_program(const std::vector<std::string>& argv) {
    std::string cmd;
    for (const auto& a : argv) {
        std::string q = "'";
        for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        cmd += q + "' ";
    }
    cmd += "2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    const int st = p ? ::pclose(p) : -1;
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

class LabRoad : public ::testing::Test {
protected:
    Json request(const std::string& op, const Json& params) {
        const Json req{{"op", op}, {"qid", ++qid}, {"params", params}};
        return cmds::process_cmds_msg(req.dump(), *state, sink);
    }
    Json ok(const std::string& op, const Json& params) {
        const Json r = request(op, params);
        EXPECT_EQ(r.value("status", Json()), "ok") << op << ": " << r.dump();
        return r;
    }

    kovadash_test::TestService svc;
    std::shared_ptr<cmds::CmdsServiceState> state = std::make_shared<cmds::CmdsServiceState>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    int qid = 0;
};

TEST_F(LabRoad, ShippedConstPfScriptDrivesTheSimulatedDeviceAndTheEmulators) {
    dash::update_config([](Json& c) {
        c["simulator_settings"] = {{"website_port", 0}, {"mb_port", 0}, {"websocket_port", 0},
                                   {"mb_bind_addr", "127.0.0.1"}, {"lab_host", "127.0.0.1"},
                                   {"ac_port", 0}, {"das_port", 0}, {"dc_port", 0}, {"pv_port", 0}};
    });
    // The bench's DER: the built-in three-phase inverter set to enter service as soon as the
    // grid is in its window (no random delay, a one-second ramp).
    kovadash_test::TempDir labs("lab-road");
    Json der = *dash::dureza::builtin_config("PV-3Phase");
    for (auto& m : der["models"])
        if (m["ID"] == 703) {
            m["ESRndTms"] = 0;
            m["ESRmpTms"] = 1;
        }
    const fs::path der_file = labs.path() / "bench_der.json";
    dash::write_file_atomic(der_file, der.dump());
    Json form = dynamic_form();
    form["filename"] = der_file.string();
    auto started = svc.post("/sim", Json(dash::json_dumps(form)).dump());
    ASSERT_EQ(started.status, 200) << started.body;
    struct StopSim {
        const kovadash_test::TestService& s;
        ~StopSim() {
            dash::kovalib::devices_close();
            s.del("/sim");
        }
    } stop_sim{svc};
    auto runner = dash::dureza::current_runner();
    ASSERT_TRUE(runner && runner->supervisor() && runner->ac_server() && runner->das_server() &&
                runner->pv_server() && runner->dc_server());
    auto& sim = *runner->supervisor()->der_devices().at(0);

    // The simulated device becomes the dashboard's open device, as the devices page opens it.
    const auto device_req = [&](const std::string& op, const Json& params) {
        return svc.post("/devices/req", Json{{"op", op}, {"req", {{"params", params}}}}.dump());
    };
    const auto opened = device_req("open", {{"type", "tcp"}, {"ipaddr", "127.0.0.1"},
                                            {"ipport", sim.mb_bound_port()}, {"slaveid", 1},
                                            {"timeout", 5}});
    ASSERT_EQ(opened.status, 200) << opened.body;
    const Json detail = opened.json();
    const std::string did = detail["did"];

    // The device's PICS for the project type, as the PICS page writes it.
    const std::string pics = (labs.path() / "dut.xlsx").string();
    const auto made = svc.post("/devices/pics",
                               dash::json_dumps(Json{{"filename", pics},
                                                     {"did", did},
                                                     {"product_name", "Road DER"},
                                                     {"test_type", "ieee_1547_1_clause_5_6"}}));
    ASSERT_EQ(made.status, 200) << made.body;

    state->registry = &lab_registry();
    state->open_device = dash::service::cmds_open_device;
    state->device_client = dash::service::cmds_device_client;
    state->definitions = dash::get_tdefs_and_params;
    state->project_templates = [] {
        return cmds::list_project_templates({fs::path(KOVADASH_SOURCE_DIR) / "ProjectTemplates"});
    };

    // A project from the shipped template and the PICS: the DER's ratings fill its parameters.
    ok("add_project", {{"path", labs.path().string()},
                       {"project_info", {{"name", "Road"},
                                         {"proj_type", "ieee_1547_1_clause_5_6"},
                                         {"pics_path", pics}}}});
    const fs::path proj = labs.path() / "Road";
    const Json info = ok("get_project", {{"path", proj.string()}});
    EXPECT_EQ(info["project_info"]["proj_type"], "ieee_1547_1_clause_5_6");
    const Json der_params =
        dash::json_parse(dash::read_file(proj / "Project" / "DER_Params.cmds"))["params"]["cmds"][0]["params"];
    EXPECT_EQ(der_params["Prated"], 10000) << der_params.dump();
    EXPECT_EQ(der_params["VN"], 480) << der_params.dump();
    EXPECT_EQ(der_params["V_grid"], "") << der_params.dump();

    // The lab's instruments answer on the emulators' ports.
    const std::map<std::string, int> ports = {{"AC", runner->ac_server()->bound_port()},
                                              {"DC", runner->pv_server()->bound_port()},
                                              {"DAQ", runner->das_server()->bound_port()}};
    const std::string project_dir = (proj / "Project").string();
    Json targets = ok("get_script", {{"working_dir", project_dir}, {"project_dir", project_dir},
                                     {"script_name", "Targets"}})["script"];
    for (auto& c : targets["params"]["cmds"])
        if (ports.count(c["target"])) c["params"]["port"] = ports.at(c["target"]);
    ok("update_script", {{"working_dir", project_dir}, {"script_name", "Targets"}, {"script", targets}});
    // The grid simulator's voltage per phase for this 480 V three-phase DER, set on the page.
    Json der_script = ok("get_script", {{"working_dir", project_dir}, {"project_dir", project_dir},
                                        {"script_name", "DER_Params"}})["script"];
    der_script["params"]["cmds"][0]["params"]["V_grid"] = "277.2";
    ok("update_script",
       {{"working_dir", project_dir}, {"script_name", "DER_Params"}, {"script", der_script}});
    // The settling wait outlasts the DER's entry into service; it is cut short below.
    const std::string test_dir = (proj / "Const-PF").string();
    Json test = ok("get_script", {{"working_dir", test_dir}, {"project_dir", project_dir},
                                  {"script_name", "Const-PF_Test"}})["script"];
    for (auto& c : test["params"]["cmds"])
        if (c["op"] == "wait") c["params"]["time"] = 120;
    ok("update_script", {{"working_dir", test_dir}, {"script_name", "Const-PF_Test"}, {"script", test}});

    // The shipped test script, run as the lab page runs it.
    const fs::path results = proj / "Results";
    EXPECT_TRUE(request("run", {{"filename", "Const-PF_Test"},
                                {"working_dir", (proj / "Const-PF").string()},
                                {"project_dir", project_dir},
                                {"results_dir", results.string()},
                                {"rid", "road"}})
                    .is_null());
    // The settling wait is cut short once the DER feeds the energized grid at the power factor
    // the script set and the analyzer has had two intervals to sample that.
    const Json wait = sink->wait_for([](const Json& m) { return m.value("op", Json()) == "wait"; });
    ASSERT_FALSE(wait.is_null());
    const auto settled = [&] {
        auto guard = sim.device()->lock();
        const auto* ac = dash::dureza::physics::ac_of(*sim.device());
        return ac && ac->WL[0] > 0 && std::abs(std::abs(ac->PFL[0]) - 0.95) < 0.01;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!settled() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(settled()) << "the simulated DER did not settle at the power factor";
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_TRUE(request("cancel_wait", {{"rid", "road"}, {"cid", wait["cid"]}}).is_null());
    const Json fin = sink->wait_for([](const Json& m) {
        return m.value("op", Json()) == "script" && m.value("cid", Json()) == 0;
    });
    state->join_runs();
    ASSERT_FALSE(fin.is_null());
    std::string logs;
    for (const auto& m : sink->msgs())
        for (const auto& l : m.value("log_msgs", Json::array())) logs += l["msg"].get<std::string>() + "\n";
    ASSERT_EQ(fin["status"], "ok") << logs;

    // The run's files share its result id.
    const Json listed = ok("get_results", {{"results_dir", results.string()}})["results"];
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["formats"], (Json{"json", "csv", "xlsx"}));
    EXPECT_EQ(listed[0]["status"], "ok");
    const std::string id = listed[0]["name"];
    EXPECT_TRUE(fs::exists(results / (id + ".crlt")));

    // The data log: the analyzer's samples of the simulated device and the device's own values.
    const Json log = dash::json_parse(dash::read_file(results / (id + ".json")));
    std::vector<Json> samples;
    Json der_ac;
    for (const auto& e : log) {
        if (e.value("op", Json()) == "sample") samples.push_back(e);
        if (e.value("op", Json()) == "get_ac" && e.contains("kova_modbus")) der_ac = e["kova_modbus"];
    }
    ASSERT_GE(samples.size(), 2u) << log.dump();
    for (const auto& e : samples) {
        // The grid simulator energized every phase before the analyzer started.
        for (const char* v : {"AC_V_1", "AC_V_2", "AC_V_3"})
            EXPECT_NEAR(e[v].get<double>(), 277.2, 1.0) << e.dump();
        EXPECT_GT(e["DC_V"].get<double>(), 0.0) << e.dump();
    }
    // The last sample sees the DER feeding the grid at the power factor the script set.
    const Json& last = samples.back();
    EXPECT_GT(last["AC_P_1"].get<double>(), 0.0) << last.dump();
    EXPECT_NEAR(std::abs(last["AC_PF_1"].get<double>()), 0.95, 0.01) << last.dump();
    ASSERT_TRUE(der_ac.is_object()) << log.dump();
    EXPECT_GT(der_ac["W"].get<double>(), 0.0) << der_ac.dump();
    const std::string csv = dash::read_file(results / (id + ".csv"));
    EXPECT_EQ(csv.rfind("time,target,op,topic,status,", 0), 0u);

    // The workbook as a spreadsheet reader sees it.
    const fs::path book = results / (id + ".xlsx");
    const auto py = run_program(
        {"/usr/bin/python3", "-c",
         "import sys, openpyxl\n"
         "wb = openpyxl.load_workbook(sys.argv[1])\n"
         "print(','.join(wb.sheetnames))\n"
         "ws = wb['Data Log']\n"
         "print(ws.max_column, ws.max_row, ws.cell(1, 1).value, ws.cell(1, 14).value)\n"
         "print(len(wb['Plot']._charts))\n",
         book.string()});
    ASSERT_EQ(py.first, 0) << py.second;
    EXPECT_EQ(py.second, "Plot,Plot Data,Data Log\n37 " + std::to_string(log.size() + 1) +
                             " time AC_V_1\n2\n");
    kovadash_test::TempDir office("lab-office");
    const auto lo = run_program({"soffice", "-env:UserInstallation=file://" + office.path().string() + "/profile",
                                 "--headless", "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,3",
                                 "--outdir", office.path().string(), book.string()});
    ASSERT_EQ(lo.first, 0) << lo.second;
    // The third sheet, "Data Log", as text (one file per sheet, named after it).
    const fs::path sheet = office.path() / (id + "-Data Log.csv");
    ASSERT_TRUE(fs::exists(sheet)) << lo.second;
    EXPECT_EQ(dash::read_file(sheet).rfind("time,target,op,topic,status,", 0), 0u);

    // The device's registers hold what the script wrote: power factor 0.95, then switched off.
    {
        auto guard = sim.device()->lock();
        korvane2::Model& m704 = sim.device()->device()->model(704);
        EXPECT_NEAR(m704.point_path("PFWInj.PF").cvalue().get<double>(), 0.95, 1e-9);
        EXPECT_EQ(m704.point("PFWInjEna").value(), 0);
    }
    // The PV simulator kept the irradiance the script set.
    tdef::LineClient pv("127.0.0.1", runner->pv_server()->bound_port(), '\r', 5);
    EXPECT_EQ(pv.query("SOUR:IRR? (@1)"), "900");
}

}  // namespace
