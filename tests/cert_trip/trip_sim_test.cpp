// The must-trip model tests against the dynamic simulated DER (in-process, on an ephemeral
// loopback port), with a PICS whose ranges are the generated workbook's defaults for the device.
#include <iostream>

#include "certification/models/trip_curve.hpp"
#include "certification/profile/profile.hpp"
#include "dashboard/dureza/launcher.hpp"
#include "dashboard/dureza/physics/simulation_factory.hpp"
#include "dashboard/kovalib/pics_ranges.hpp"
#include "fixture.hpp"
#include "korvane2/group.hpp"
#include "korvane2/modbus_client.hpp"
#include "../support/sim_run.hpp"

namespace {

using dash::Json;

struct TripSimTests : cert_test::CertFixture {
    void SetUp() override {
        CertFixture::SetUp();
        sim = std::make_unique<kovadash_test::SimRun>("PV-1Phase", true,
                                                      dash::dureza::physics::simulation_factory());
        client = std::make_shared<korvane2::ModbusTcpDevice>(1, "127.0.0.1", sim->port(), 5.0);
        client->scan();
        cxt = std::make_unique<dash::script_cxt::ScriptCxt>(
            nullptr, entry, rec, std::make_shared<cert::KorvaneDeviceUnderTest>(client, true));
    }
    void TearDown() override {
        cxt.reset();
        client.reset();
        if (sim) sim->supervisor->stop();
        sim.reset();
        CertFixture::TearDown();
    }
    /// Every point of the trip models with the device's value and the default ranges.
    void pics() {
        Json table;
        dash::kovalib::pics::set_model_min_max_default(*client, table);
        Json sheets = Json::object();
        for (int mid : {1, 707, 708, 709, 710}) {
            korvane2::Model& m = client->model(mid);
            Json rows = Json::array();
            const Json ranges = table.value(std::to_string(mid), Json::object());
            for (korvane2::Point* p : m.all_points()) {
                const std::string path = p->path();
                Json v = p->is_impl() ? p->stored() : Json("unimplemented");
                if (mid == 1 && p->name() == "DA") v = "supported";
                const Json r = ranges.value(path, Json::object());
                rows.push_back(Json::array({m.model_addr + p->offset(), path, nullptr, v,
                                            p->pdef().value("access", Json("R")), r.value("min", Json()),
                                            r.value("max", Json())}));
            }
            sheets[std::to_string(mid)] = rows;
        }
        write_pics(sheets);
    }
    std::string run(const std::string& script) {
        since = log().size();
        cert::profile::module_scripts().at(script).run(*cxt);
        return dash::results::entry_value(entry, "status").get<std::string>();
    }
    /// The first error line of the last run.
    std::string first_error() const {
        const Json l = log();
        for (std::size_t i = since; i < l.size(); ++i)
            if (l[i]["level"] == "E") return l[i]["msg"].get<std::string>();
        return "";
    }
    std::size_t since = 0;
    std::unique_ptr<kovadash_test::SimRun> sim;
    std::shared_ptr<korvane2::ModbusTcpDevice> client;
};

TEST_F(TripSimTests, TripModelsAgainstTheSimulatedDer) {
    pics();
    const std::vector<std::string> kinds = {"mandatory_points", "verify", "bulk_read", "values",
                                            "write_readonly", "curve", "crv_error", "scale_factors",
                                            "rejection"};
    std::map<std::string, std::string> status;
    for (const char* prefix : {"trip_lv", "trip_hv", "trip_lf", "trip_hf"}) {
        for (const auto& k : kinds) {
            const std::string script = std::string(prefix) + "_" + k;
            status[script] = run(script);
            const std::string why = first_error();
            std::size_t adopted = 0;
            const Json l = log();
            for (std::size_t i = since; i < l.size(); ++i) adopted += l[i]["msg"] == " -- Adopted curve matches source curve!";
            if (k == "curve") {
                // The sweep wrote, adopted and verified trial curves.
                EXPECT_GT(adopted, 0u) << script;
            }
            std::cout << script << ": " << status[script] << (why.empty() ? "" : " -- " + why)
                      << (k == "curve" ? " (" + std::to_string(adopted) + " curves adopted)" : "") << "\n";
        }
    }
    // The curve adoption sweep passes on every trip model of the simulated DER.
    for (const char* s : {"trip_lv_curve", "trip_hv_curve", "trip_lf_curve", "trip_hf_curve"})
        EXPECT_EQ(status[s], "Pass") << s;
}

}  // namespace
