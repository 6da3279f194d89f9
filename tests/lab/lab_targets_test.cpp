// The lab target plug-ins against small instrument stand-ins: the requests each op sends, the
// results it reports, refused settings and lost instruments as command errors, sampling into
// the data log until its stop, and the device-under-test target's writes and their failures.
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <thread>

#include "fake_instrument.hpp"
#include "cmds/projects.hpp"
#include "lab_fixture.hpp"

namespace {

using namespace lab_test;

// An error queue as the instruments keep it: a handler marks a command refused by `refuse`.
struct ErrorQueue {
    std::mutex mu;
    std::deque<std::string> q;
    void refuse(const std::string& cmd) {
        std::lock_guard<std::mutex> lk(mu);
        q.push_back("-999, \"Error processing cmd " + cmd + ": refused\"");
    }
    std::string pop() {
        std::lock_guard<std::mutex> lk(mu);
        if (q.empty()) return "0";
        std::string s = q.front();
        q.pop_front();
        return s;
    }
};

using Lines = std::vector<std::string>;

TEST(LabTargets, EveryTypeIsRegisteredWithItsRoleName) {
    const auto& reg = lab_registry();
    // The role comes from the name: "ac_sim" AC, "dc_sim" DC, "daq" DAQ, "process" RESULT.
    for (const char* name : {"korvane_1547", "ac_sim_ametek", "daq_yokogawa", "dc_sim_nhr",
                             "dc_sim_terrasas", "process"}) {
        const cmds::TargetDef* def = reg.find(name);
        ASSERT_NE(def, nullptr) << name;
        const Json& body = def->cmd_set_def[name];
        EXPECT_TRUE(body["label"].is_string()) << name;
        EXPECT_TRUE(body["params"].is_array()) << name;
        EXPECT_EQ(body["enabled"], true) << name;
    }
    const Json ac = reg.find("ac_sim_ametek")->cmd_set_def["ac_sim_ametek"]["params"];
    EXPECT_EQ(ac[1], (Json{{"name", "port"}, {"label", "Port"}, {"default", 7771}}));
}

class AcSim : public LabRun {
protected:
    ErrorQueue errors;
    std::string refuse_prefix = "\x01";  // nothing refused
    FakeInstrument ac{[this](const std::string& c) -> Lines {
        if (c == "SYST:ERR?") return {errors.pop()};
        if (c == "*IDN?") return {"Ametek AC Lab Sim"};
        if (c.rfind(refuse_prefix, 0) == 0) {
            errors.refuse(c);
            return c.find('?') != std::string::npos ? Lines{""} : Lines{};
        }
        if (c == ":OUTP?") return {"1"};
        if (c == ":VOLT:AC?") return {"240.0"};
        if (c == ":FREQ?") return {"59.5"};
        return {};
    }};
};

TEST_F(AcSim, SettingsGoOutAsTheSimulatorsCommands) {
    const Json rec2 = run("ac2", {target("AC", "ac_sim_ametek", at(ac.port())),
                                  entry("AC", "set_voltage", nullptr, Json{{"v1", 250}, {"v3", "236.5"}}),
                                  entry("AC", "set_frequency", nullptr, Json{{"hz", 59.5}}),
                                  entry("AC", "output", nullptr, Json{{"state", "on"}}),
                                  entry("AC", "set_phases", nullptr, Json{{"phases", 2}}),
                                  entry("AC", "get"), entry("AC", "info")});
    EXPECT_EQ(rec2["status"], "ok") << all_logs(rec2);
    const Lines want = {":INST:NSEL 1", ":VOLT:AC 250", "SYST:ERR?", ":INST:NSEL 3",
                        ":VOLT:AC 236.5", "SYST:ERR?", ":FREQ 59.5", "SYST:ERR?", ":OUTP ON",
                        "SYST:ERR?", ":INST:NSEL 2", ":PHAS 180.0", "SYST:ERR?"};
    const Lines got = ac.commands();
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(Lines(got.begin(), got.begin() + static_cast<long>(want.size())), want);
    EXPECT_EQ(results_of(rec2, "set_voltage"), (Json{{"v1", 250.0}, {"v3", 236.5}}));
    EXPECT_EQ(results_of(rec2, "get"),
              (Json{{"output", "ON"}, {"v1", 240.0}, {"v2", 240.0}, {"v3", 240.0}, {"hz", 59.5}}));
    EXPECT_EQ(results_of(rec2, "info"), (Json{{"idn", "Ametek AC Lab Sim"}}));
}

TEST_F(AcSim, RefusedOrBadSettingsFailTheCommand) {
    struct Case {
        const char* label;
        std::string refuse;
        Json cmd;
        const char* log_part;
    };
    const std::vector<Case> cases = {
        {"refused by the simulator", ":VOLT:AC", entry("AC", "set_voltage", nullptr, Json{{"v", 300}}),
         "Instrument refused :INST:NSEL 1;:VOLT:AC 300: -999, \"Error processing cmd :VOLT:AC 300"},
        {"refused query", ":FREQ?", entry("AC", "get"), "Instrument refused :FREQ?"},
        {"bad state", "\x01", entry("AC", "output", nullptr, Json{{"state", "MAYBE"}}),
         "Parameter state must be ON or OFF"},
        {"no voltage", "\x01", entry("AC", "set_voltage", nullptr, Json{{"x", 1}}),
         "Parameter v (or v1, v2, v3) is missing"},
        {"expression of an unknown name", "\x01",
         entry("AC", "set_frequency", nullptr, Json{{"hz", "$nope*2"}}), "Value error - element: hz"},
        {"unknown op", "\x01", entry("AC", "explode"), "Unsupported operation: explode"},
    };
    for (const auto& c : cases) {
        refuse_prefix = c.refuse;
        const Json rec = run("bad", {target("AC", "ac_sim_ametek", at(ac.port())), c.cmd,
                                     entry("AC", "info")});
        EXPECT_EQ(rec["status"], "error") << c.label;
        EXPECT_NE(all_logs(rec).find(c.log_part), std::string::npos) << c.label << "\n" << all_logs(rec);
        EXPECT_EQ(status_of(rec, "info"), "absent") << c.label;  // the script ended there
    }
}

TEST_F(LabRun, AnInstrumentThatIsNotThereFailsTheCommandInTime) {
    int port = 0;
    {
        FakeInstrument gone{[](const std::string&) { return Lines{}; }};
        port = gone.port();
    }
    const auto t0 = std::chrono::steady_clock::now();
    const Json rec = run("gone", {target("DC", "dc_sim_nhr", at(port)), entry("DC", "info")});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(rec["status"], "error");
    EXPECT_NE(all_logs(rec).find("Cannot connect to 127.0.0.1:" + std::to_string(port)),
              std::string::npos) << all_logs(rec);

    // A silent instrument: the query times out instead of hanging the run.
    FakeInstrument mute{[](const std::string&) { return Lines{}; }};
    Json p = at(mute.port());
    p["timeout"] = 0.2;
    const Json rec2 = run("mute", {target("DC", "dc_sim_nhr", p), entry("DC", "info")});
    EXPECT_EQ(rec2["status"], "error");
    EXPECT_NE(all_logs(rec2).find("No reply from"), std::string::npos);

    const Json rec3 = run("port", {target("DC", "dc_sim_nhr", Json{{"port", 70000}})});
    EXPECT_EQ(rec3["status"], "error");
    EXPECT_NE(all_logs(rec3).find("Invalid port: 70000"), std::string::npos) << all_logs(rec3);
}

TEST_F(LabRun, DcSourceKeepsItsOperatingValuesBetweenCommands) {
    ErrorQueue errors;
    std::string oper = "0,0,0,0,0,0";
    FakeInstrument dc{[&](const std::string& c) -> Lines {
        if (c == "SYST:ERR?") return {errors.pop()};
        if (c == "OPER?") return {oper};
        if (c.rfind("OPER ", 0) == 0) oper = c.substr(5);
        return {};
    }};
    const Json rec = run("dc", {target("DC", "dc_sim_nhr", at(dc.port())),
                                entry("DC", "set", nullptr,
                                      Json{{"voltage", 400}, {"current", 10.5}, {"power", 4000},
                                           {"output", "ON"}}),
                                entry("DC", "set", nullptr, Json{{"voltage", 380}}),
                                entry("DC", "output", nullptr, Json{{"state", false}}),
                                entry("DC", "get")});
    ASSERT_EQ(rec["status"], "ok") << all_logs(rec);
    const Lines got = dc.commands();
    EXPECT_EQ(got, (Lines{"OPER 4,1,400,10.5,4000,0", "SYST:ERR?", "OPER 4,1,380,10.5,4000,0",
                          "SYST:ERR?", "OPER 0,0,380,10.5,4000,0", "SYST:ERR?", "OPER?"}));
    EXPECT_EQ(results_of(rec, "get"),
              (Json{{"mode", 0.0}, {"enable", 0.0}, {"voltage", 380.0}, {"current", 10.5},
                    {"power", 4000.0}, {"resistance", 0.0}, {"output", "OFF"}}));
    const Json neg = run("neg", {target("DC", "dc_sim_nhr", at(dc.port())),
                                 entry("DC", "set", nullptr, Json{{"voltage", -1}})});
    EXPECT_NE(all_logs(neg).find("Parameter voltage is negative"), std::string::npos);
}

TEST_F(LabRun, PvSimulatorSpeaksWithCarriageReturns) {
    ErrorQueue errors;
    FakeInstrument pv{[&](const std::string& c) -> Lines {
        if (c == "SYST:ERR?") return {errors.pop()};
        if (c == "*IDN?") return {"TerraSAS Lab Sim"};
        if (c == "SYST:CHAN:COUN?") return {"2"};
        if (c == "CURV:EN50530:MPP?") return {"3000.00, 400.00"};
        if (c == "SOUR:IRR? (@2)") return {"800"};
        if (c == "SOUR:IRR 500,(@3)") errors.refuse(c);
        return {};
    }, '\r'};
    const Json rec = run("pv", {target("DC", "dc_sim_terrasas", at(pv.port())),
                                entry("DC", "info"),
                                entry("DC", "set_curve", nullptr, Json{{"pmp", 3000}, {"vmp", 400}}),
                                entry("DC", "set_irradiance", nullptr,
                                      Json{{"irradiance", 800.4}, {"channels", {1, 2}}}),
                                entry("DC", "get", nullptr, Json{{"channel", 2}})});
    ASSERT_EQ(rec["status"], "ok") << all_logs(rec);
    EXPECT_EQ(results_of(rec, "info"), (Json{{"idn", "TerraSAS Lab Sim"}, {"channels", 2.0}}));
    const Lines got = pv.commands();
    EXPECT_EQ(Lines(got.begin() + 2, got.end()),
              (Lines{"CURV:EN50530:SIM cSi,", "SYST:ERR?", "CURV:EN50530:MPP 3000, 400", "SYST:ERR?",
                     "SOUR:IRR 800,(@1)", "SYST:ERR?", "SOUR:IRR 800,(@2)", "SYST:ERR?",
                     "CURV:EN50530:MPP?", "SOUR:IRR? (@2)"}));
    EXPECT_EQ(results_of(rec, "get"), (Json{{"pmp", 3000.0}, {"vmp", 400.0}, {"irradiance", 800.0}}));

    const Json bad = run("pvbad", {target("DC", "dc_sim_terrasas", at(pv.port())),
                                   entry("DC", "set_irradiance", nullptr,
                                         Json{{"irradiance", 500}, {"channel", 3}})});
    EXPECT_EQ(bad["status"], "error");
    EXPECT_NE(all_logs(bad).find("Instrument refused SOUR:IRR 500,(@3)"), std::string::npos);
    const Json tech = run("pvtech", {target("DC", "dc_sim_terrasas", at(pv.port())),
                                     entry("DC", "set_curve", nullptr,
                                           Json{{"pmp", 1}, {"vmp", 1}, {"tech", "cSi;*RST"}})});
    EXPECT_NE(all_logs(tech).find("Invalid technology: cSi;*RST"), std::string::npos);
}

// 24 values: phase 1 to 3 V, I, P, S, Q, PF, F, then DC V, I, P.
std::string analyzer_values(int n) {
    std::string out;
    for (int i = 0; i < 24; ++i) out += (i ? "," : "") + std::to_string(n * 100 + i) + ".0E+00";
    return out;
}

class Daq : public LabRun {
protected:
    ErrorQueue errors;
    std::atomic<int> readings{0};
    FakeInstrument daq{[this](const std::string& c) -> Lines {
        if (c == "STAT:ERR?") return {errors.pop()};
        if (c == ":NUMERIC:NORMAL:VALUE?") return {analyzer_values(++readings)};
        return {};
    }};
};

TEST_F(Daq, SamplingFillsTheDataLogColumnsUntilStopped) {
    const Json rec = run("daq", {target("DAQ", "daq_yokogawa", at(daq.port())),
                                 entry("DAQ", "read"),
                                 entry("DAQ", "start_sampling", nullptr, Json{{"interval", 0.05}}),
                                 entry(nullptr, "wait", nullptr, Json{{"time", 0.4}}),
                                 entry("DAQ", "stop_sampling")});
    ASSERT_EQ(rec["status"], "ok") << all_logs(rec);
    const Lines got = daq.commands();
    EXPECT_EQ(got[0], ":NUMERIC:NORMAL:ITEM1 URMS,1");
    EXPECT_EQ(got[6], ":NUMERIC:NORMAL:ITEM7 FU,1");
    EXPECT_EQ(got[23], ":NUMERIC:NORMAL:ITEM24 P,4");
    EXPECT_EQ(got[24], ":NUMERIC:NORMAL:NUMBER 24");
    const Json read = results_of(rec, "read");
    EXPECT_EQ(read["AC_V_1"], 100.0);
    EXPECT_EQ(read["AC_F_1"], 106.0);
    EXPECT_EQ(read["AC_V_3"], 114.0);
    EXPECT_EQ(read["DC_P"], 123.0);
    const long samples = results_of(rec, "stop_sampling")["samples"].get<long>();
    EXPECT_GE(samples, 2);
    const int after_stop = readings;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(readings, after_stop);  // nothing samples after stop_sampling

    // The data log holds the one read and every sample, each with its columns.
    int logged = 0;
    for (const auto& e : data_log()) {
        if (e.value("target", Json()) != "DAQ" || !e.contains("AC_P_1")) continue;
        ++logged;
        EXPECT_TRUE(e["time"].is_string());
        EXPECT_TRUE(e["DC_V"].is_number());
    }
    EXPECT_EQ(logged, samples + 1);
    // The CSV carries the values in their columns.
    const std::string csv = dash::read_file(result_file(".csv"));
    EXPECT_NE(csv.find(",100.0,101.0,102.0,103.0,104.0,105.0,106.0,"), std::string::npos);
}

TEST_F(Daq, TheRunsStopEndsSampling) {
    std::thread stopper([this] {
        // Stop the run once it samples; the wait of 60 s ends at once.
        for (int i = 0; i < 400 && readings < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        current->stop();
    });
    const auto t0 = std::chrono::steady_clock::now();
    cmds_test::write_script(work.path(), "s",
                            script("s", {target("DAQ", "daq_yokogawa", at(daq.port())),
                                         entry("DAQ", "start_sampling", nullptr, Json{{"interval", 0.05}}),
                                         entry(nullptr, "wait", nullptr, Json{{"time", 60}})}));
    cmds::CmdScriptSetup s;
    s.filename = "s";
    s.working_dir = work.path();
    s.registry = &lab_registry();
    current = std::make_shared<cmds::CmdScript>(std::move(s));
    const Json rec = current->run();
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(rec["status"], "stopped");
    const int at_end = readings;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(readings, at_end);
}

// A reading that fails ends the sampling; stop_sampling then fails instead of answering ok
// with the samples that are missing from the log.
TEST_F(LabRun, SamplingThatEndedEarlyFailsItsStop) {
    std::atomic<int> values{0};
    FakeInstrument daq{[&](const std::string& c) -> Lines {
        if (c == "STAT:ERR?") return {"0,\"No error\""};
        if (c == ":NUMERIC:NORMAL:VALUE?") {
            const int n = ++values;
            return {n == 3 ? std::string("1,2") : analyzer_values(n)};  // the third is cut short
        }
        return {};
    }};
    const Json rec = run("dies", {target("DAQ", "daq_yokogawa", at(daq.port())),
                                  entry("DAQ", "start_sampling", nullptr, Json{{"interval", 0.05}}),
                                  entry(nullptr, "wait", nullptr, Json{{"time", 0.4}}),
                                  entry("DAQ", "stop_sampling")});
    EXPECT_NE(status_of(rec, "stop_sampling"), "ok") << all_logs(rec);
    EXPECT_NE(all_logs(rec).find("Sampling ended early after 2 samples: Power analyzer answered 2 "
                                 "values, expected 24"),
              std::string::npos)
        << all_logs(rec);

    // A sampler that ended early does not block the next start.
    values = 0;
    const Json again = run("again", {target("DAQ", "daq_yokogawa", at(daq.port())),
                                     entry("DAQ", "start_sampling", nullptr, Json{{"interval", 0.05}}),
                                     entry(nullptr, "wait", nullptr, Json{{"time", 0.3}}),
                                     entry("DAQ", "start_sampling", nullptr, Json{{"interval", 0.05}}),
                                     entry(nullptr, "wait", nullptr, Json{{"time", 0.2}}),
                                     entry("DAQ", "stop_sampling")});
    EXPECT_EQ(again["status"], "ok") << all_logs(again);
}

TEST_F(Daq, SamplingNeedsAnOpenLogAndOneSamplerAtATime) {
    const Json rec = run("twice", {target("DAQ", "daq_yokogawa", at(daq.port())),
                                   entry("DAQ", "start_sampling", nullptr, Json{{"interval", 0.05}}),
                                   entry("DAQ", "start_sampling", nullptr, Json{{"interval", 0.05}})});
    EXPECT_NE(all_logs(rec).find("Sampling is already running"), std::string::npos);
    // The sampler owns the connection while it runs.
    const Json busy = run("busy", {target("DAQ", "daq_yokogawa", at(daq.port())),
                                   entry("DAQ", "start_sampling", nullptr, Json{{"interval", 0.05}}),
                                   entry("DAQ", "read")});
    EXPECT_NE(all_logs(busy).find("The power analyzer is sampling: stop_sampling first"),
              std::string::npos)
        << all_logs(busy);
    const Json fast = run("fast", {target("DAQ", "daq_yokogawa", at(daq.port())),
                                   entry("DAQ", "start_sampling", nullptr, Json{{"interval", 0}})});
    EXPECT_NE(all_logs(fast).find("Sampling interval must be at least 0.05 s"), std::string::npos);
    const Json closed = run("closed", {target("DAQ", "daq_yokogawa", at(daq.port())),
                                       target("RESULT", "process", Json::object()),
                                       entry("RESULT", "close_log"),
                                       entry("DAQ", "start_sampling")});
    EXPECT_NE(all_logs(closed).find("The data log is not open"), std::string::npos);
}

TEST_F(LabRun, ProcessClosesTheLogAndWritesItsWorkbook) {
    const Json rec = run("Const-PF_run",
                         {target("RESULT", "process", Json::object()),
                          entry("RESULT", "open_log", nullptr, Json{{"formats", {"json", "csv"}}}),
                          entry("RESULT", "close_log"), entry("RESULT", "export_xlsx")},
                         [](cmds::CmdScriptSetup& s) { s.result_data_formats.reset(); });
    ASSERT_EQ(rec["status"], "ok") << all_logs(rec);
    const std::string id = rec["result_id"];
    EXPECT_EQ(results_of(rec, "close_log"), (Json{{"files", {id + ".json", id + ".csv"}}}));
    EXPECT_EQ(results_of(rec, "export_xlsx"), (Json{{"file", id + ".xlsx"}}));
    EXPECT_EQ(dash::read_file(res.path() / (id + ".xlsx")).substr(0, 2), "PK");
    EXPECT_TRUE(fs::exists(res.path() / (id + ".csv")));

    struct Case {
        Json cmd;
        const char* log_part;
    };
    for (const Case& c : std::vector<Case>{
             {entry("RESULT", "export_xlsx", nullptr, Json{{"name", "../escape.xlsx"}}),
              "Invalid workbook name: ../escape.xlsx"},
             {entry("RESULT", "export_xlsx", nullptr, Json{{"name", "/tmp/x.xlsx"}}),
              "Invalid workbook name: /tmp/x.xlsx"},
             {entry("RESULT", "open_log", nullptr, Json{{"formats", {"pdf"}}}),
              "Unknown data log format: \"pdf\""},
             {entry("RESULT", "flush"), "Unsupported operation: flush"}}) {
        const Json bad = run("bad", {target("RESULT", "process", Json::object()), c.cmd});
        EXPECT_EQ(bad["status"], "error");
        EXPECT_NE(all_logs(bad).find(c.log_part), std::string::npos) << all_logs(bad);
    }
    EXPECT_FALSE(fs::exists(res.path().parent_path() / "escape.xlsx"));
    // Without a results folder there is nothing to export into.
    const Json none = run("none", {target("RESULT", "process", Json::object()),
                                   entry("RESULT", "export_xlsx")},
                          [](cmds::CmdScriptSetup& s) { s.results_dir.clear(); });
    EXPECT_NE(all_logs(none).find("The run has no results folder"), std::string::npos);
}

// A device as the program hands it to the target: a map of model to points.
class FakeDevice : public cmds::DeviceAccess {
public:
    std::string did() const override { return "d1"; }
    Json read(const std::string& model, const std::vector<std::string>& points) override {
        std::lock_guard<std::mutex> lk(mu);
        if (!models.contains(model)) throw std::runtime_error("Model " + model + " not found in device");
        Json out = Json::object();
        for (const auto& p : points) out[p] = models[model].value(p, Json());
        if (points.empty()) out = models[model];
        return out;
    }
    void write(const std::string& model, const Json& values) override {
        std::lock_guard<std::mutex> lk(mu);
        if (fail_writes) throw std::runtime_error("Modbus exception 2: illegal data address");
        for (auto it = values.begin(); it != values.end(); ++it) models[model][it.key()] = it.value();
        writes.push_back(Json{{model, values}});
    }
    void close() override { ++closes; }

    std::mutex mu;
    Json models = Json{{"701", {{"W", 5000.0}, {"VA", 5000.0}, {"Var", 0.0}, {"PF", 1.0},
                                {"A", 20.8}, {"LNV", 240.0}, {"Hz", 60.0}}},
                       {"702", {{"WMaxRtg", 5000.0}, {"VNomRtg", 240.0}}},
                       {"703", {{"ES", 1}}},
                       {"704", Json::object()}};
    Json writes = Json::array();
    bool fail_writes = false;
    int closes = 0;
};

class Der : public LabRun {
protected:
    void give(bool open) {
        tune = [this, open](cmds::CmdScriptSetup& s) {
            s.open_device = [this, open]() -> std::optional<cmds::OpenDevice> {
                if (!open) return std::nullopt;
                return cmds::OpenDevice{"d1", "fake device", {}, dev};
            };
            s.device_client = [this](const Json& params) {
                client_params = params;
                return cmds::OpenDevice{"d2", "own client", {}, own};
            };
        };
    }
    std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>();
    std::shared_ptr<FakeDevice> own = std::make_shared<FakeDevice>();
    Json client_params;
    std::function<void(cmds::CmdScriptSetup&)> tune;
};

TEST_F(Der, WritesReadsAndTheIeee1547FunctionsReachTheDevice) {
    give(true);
    const Json rec2 = run(
        "der2",
        {target("DER", "korvane_1547", Json{{"dtype", "Default Device"}}),
         entry("DER", "set_const_pf", nullptr, Json{{"pf", "0.95"}, {"excitation", "under"}}),
         entry("DER", "set_const_var", nullptr, Json{{"var_pct", 44}, {"ena", 0}}),
         entry("DER", "set_limit_w", nullptr, Json{{"pct", 50}}),
         entry("DER", "set_enter_service", nullptr, Json{{"es", 0}}),
         entry("DER", "write", nullptr, Json{{"model", 705}, {"points", {{"Ena", 1}, {"Crv[0].Pt[0].V", "$2*46"}}}}),
         entry("DER", "read", nullptr, Json{{"model", "701"}, {"points", {"W", "PF"}}}),
         entry("DER", "get_ac")},
        tune);
    ASSERT_EQ(rec2["status"], "ok") << all_logs(rec2);
    EXPECT_NE(all_logs(rec2).find("Initialized target for current open Dashboard device: fake device"),
              std::string::npos);
    EXPECT_EQ(dev->writes,
              (Json{{{"704", {{"PFWInj.PF", 0.95}, {"PFWInj.Ext", 1}, {"PFWInjEna", 1}}}},
                    {{"704", {{"VarSetMod", 1}, {"VarSetPct", 44.0}, {"VarSetEna", 0}}}},
                    {{"704", {{"WMaxLimPct", 50.0}, {"WMaxLimPctEna", 1}}}},
                    {{"703", {{"ES", 0}}}},
                    {{"705", {{"Ena", 1}, {"Crv[0].Pt[0].V", 92.0}}}}}));
    EXPECT_EQ(results_of(rec2, "read"), (Json{{"W", 5000.0}, {"PF", 1.0}}));
    EXPECT_EQ(results_of(rec2, "get_ac")["LNV"], 240.0);
    bool logged = false;
    for (const auto& e : data_log())
        if (e.value("op", Json()) == "get_ac" && e.contains("kova_modbus"))
            logged = e["kova_modbus"]["W"] == 5000.0;
    EXPECT_TRUE(logged);
    EXPECT_EQ(dev->closes, 1);  // the access is told the run ended; the dashboard's device stays
}

TEST_F(Der, AFailedWriteMarksTheRunsDeviceError) {
    give(true);
    dev->fail_writes = true;
    const Json rec = run("fail", {target("DER", "korvane_1547", Json{{"dtype", "Default Device"}}),
                                  entry("DER", "set_limit_w", nullptr, Json{{"pct", 50}})},
                         tune);
    EXPECT_EQ(rec["status"], "error");
    const std::string logs = all_logs(rec);
    EXPECT_NE(logs.find("Modbus exception 2: illegal data address"), std::string::npos);
    EXPECT_NE(logs.find("DER communication error: some of the commands to the EUT failed"),
              std::string::npos);

    // A bad parameter is the command's error without a device request or a device error.
    dev->fail_writes = false;
    const Json bad = run("bad", {target("DER", "korvane_1547", Json{{"dtype", "Default Device"}}),
                                 entry("DER", "set_const_pf", nullptr, Json{{"pf", 1.5}})},
                         tune);
    EXPECT_NE(all_logs(bad).find("pf must be above 0 and at most 1"), std::string::npos);
    EXPECT_EQ(all_logs(bad).find("DER communication error"), std::string::npos);
    EXPECT_TRUE(dev->writes.empty());
}

TEST_F(Der, WithoutAnOpenDeviceOrWithItsOwnClient) {
    give(false);
    const Json none = run("none", {target("DER", "korvane_1547", Json{{"dtype", "Default Device"}}),
                                   entry("DER", "get_ac")}, tune);
    EXPECT_EQ(none["status"], "error");
    EXPECT_NE(all_logs(none).find("Error creating target DER: No device is open in the dashboard"),
              std::string::npos) << all_logs(none);

    const Json tcp = run("tcp", {target("DER", "korvane_1547",
                                        Json{{"dtype", "tcp"}, {"ipaddr", "127.0.0.1"}, {"ipport", 8502}}),
                                 entry("DER", "set_enter_service")}, tune);
    ASSERT_EQ(tcp["status"], "ok") << all_logs(tcp);
    EXPECT_EQ(client_params["ipport"], 8502);
    EXPECT_EQ(own->writes, (Json{{{"703", {{"ES", 1}}}}}));
    EXPECT_EQ(own->closes, 1);  // its own client is closed at the end of the run

    const Json odd = run("odd", {target("DER", "korvane_1547", Json{{"dtype", "serial"}})}, tune);
    EXPECT_NE(all_logs(odd).find("Unsupported dtype: serial"), std::string::npos);
}

}  // namespace

namespace {

// Answers every query with a plausible value and every error query with "0".
Lines generic_instrument(const std::string& c) {
    if (c.find("ERR?") != std::string::npos) return {"0"};
    if (c == ":NUMERIC:NORMAL:VALUE?") return {analyzer_values(1)};
    if (c == "CURV:EN50530:MPP?") return {"3000.00, 400.00"};
    if (c == ":OUTP?") return {"0"};
    if (c.find('?') != std::string::npos) return {"1"};
    return {};
}

// A project "p" in `dir` from the shipped template of `type`, its instrument targets pointed at
// the given ports by role.
fs::path shipped_project(const fs::path& dir, const std::string& type,
                         const std::map<std::string, int>& ports) {
    const Json templates =
        cmds::list_project_templates({fs::path(KOVADASH_SOURCE_DIR) / "ProjectTemplates"});
    cmds::add_project(dir.string(), {{"name", "p"}, {"proj_type", type}}, templates);
    const fs::path proj = dir / "p";
    Json targets = cmds::marked_form::load_file(proj / "Project" / "Targets.cmds");
    for (auto& c : targets["params"]["cmds"])
        if (ports.count(c["target"])) c["params"]["port"] = ports.at(c["target"]);
    cmds::marked_form::write_plain(targets, proj / "Project" / "Targets.cmds");
    return proj;
}

// A run of the project's "<category>_Test" script against the lab targets.
cmds::CmdScriptSetup project_script(const fs::path& proj, const std::string& category) {
    cmds::CmdScriptSetup s;
    s.filename = category + "_Test";
    s.working_dir = proj / category;
    s.project_dir = proj / "Project";
    s.results_dir = proj / "Results";
    s.registry = &lab_registry();
    return s;
}

class ShippedScripts : public Der, public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(ShippedScripts, RunAgainstTheLabTargets) {
    const auto [type, category] = GetParam();
    FakeInstrument ac{generic_instrument}, daq{generic_instrument}, pv{generic_instrument, '\r'};
    give(true);
    const fs::path proj = shipped_project(work.path(), type, {{"AC", ac.port()}, {"DC", pv.port()},
                                                             {"DAQ", daq.port()}});
    // The grid simulator's voltage is the engineer's to set for the DER under test.
    Json der = cmds::marked_form::load_file(proj / "Project" / "DER_Params.cmds");
    ASSERT_EQ(der["params"]["cmds"][0]["params"]["V_grid"], "");
    der["params"]["cmds"][0]["params"]["V_grid"] = "277.2";
    cmds::marked_form::write_plain(der, proj / "Project" / "DER_Params.cmds");

    cmds::CmdScriptSetup s = project_script(proj, category);
    s.rid = "shipped";
    s.websocket = sink;
    tune(s);
    current = std::make_shared<cmds::CmdScript>(std::move(s));
    // The settling wait ends as soon as it starts.
    std::thread canceller([this] {
        const Json w = sink->wait_for([](const Json& m) {
            return m.value("op", Json()) == "wait" ||
                   (m.value("op", Json()) == "script" && m.value("cid", Json()) == 0);
        });
        if (w.value("op", Json()) == "wait") current->cancel_wait(w["cid"]);
    });
    const Json rec = current->run();
    canceller.join();
    ASSERT_EQ(rec["status"], "ok") << all_logs(rec);
    std::set<std::string> exts;
    for (const auto& e : fs::directory_iterator(proj / "Results")) exts.insert(e.path().extension());
    EXPECT_EQ(exts, (std::set<std::string>{".crlt", ".csv", ".json", ".xlsx"}));
    if (std::string(type) == "ieee_1547_1_clause_5_6") EXPECT_FALSE(dev->writes.empty());
}

// A script that energizes the grid refuses to run on before the grid voltage is set: the DER
// is never touched.
TEST_F(Der, ShippedScriptWithoutAGridVoltageStopsBeforeTheDer) {
    FakeInstrument ac{generic_instrument}, daq{generic_instrument}, pv{generic_instrument, '\r'};
    give(true);
    const fs::path proj = shipped_project(work.path(), "ieee_1547_1_clause_5_6",
                                          {{"AC", ac.port()}, {"DC", pv.port()}, {"DAQ", daq.port()}});
    cmds::CmdScriptSetup s = project_script(proj, "Const-PF");
    tune(s);
    current = std::make_shared<cmds::CmdScript>(std::move(s));
    const Json rec = current->run();
    EXPECT_EQ(rec["status"], "error") << all_logs(rec);
    EXPECT_NE(status_of(rec, "set_voltage"), "ok") << all_logs(rec);
    EXPECT_NE(all_logs(rec).find("Parameter v is not a number"), std::string::npos) << all_logs(rec);
    EXPECT_TRUE(dev->writes.empty()) << dev->writes.dump();
    for (const auto& c : ac.commands()) EXPECT_NE(c.rfind(":OUTP ON", 0), 0u) << c;
}

INSTANTIATE_TEST_SUITE_P(
    Templates, ShippedScripts,
    ::testing::Values(std::pair{"ieee_1547_1_clause_5_6", "Const-PF"},
                      std::pair{"ieee_1547_1_clause_5_6", "Const-Q"},
                      std::pair{"ieee_1547_1_clause_5_6", "Volt-Var"},
                      std::pair{"ieee_1547_1_clause_6_comm", "Monitoring"},
                      std::pair{"ieee_1547_1_clause_6_comm", "Nameplate"}),
    [](const auto& info) {
        std::string n = info.param.second;
        n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
        return n;
    });

}  // namespace
