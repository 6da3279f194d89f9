// The curve and control tests against the simulated DER on an ephemeral loopback port, on the
// real clock: each test waits on the device's own adoption and reversion timers, so a model's
// tests take minutes. Disabled in the regular run; run them with
//   cert_curves_sim_tests --gtest_also_run_disabled_tests [--gtest_filter=*705*]
// The PICS sheet holds the device's own values and the generated workbook's value ranges.
#include <iostream>

#include "certification/model_test.hpp"
#include "dashboard/dureza/launcher.hpp"
#include "../support/sim_run.hpp"
#include "dashboard/kovalib/pics_ranges.hpp"
#include "fixture.hpp"
#include "korvane2/group.hpp"
#include "korvane2/modbus_client.hpp"

namespace {

using dash::Json;
using Method = std::string (cert::ModelTest::*)();

using kovadash_test::SimRun;

struct SimulatorTests : cert_test::CertFixture, ::testing::WithParamInterface<int> {
    void SetUp() override {
        CertFixture::SetUp();
        // The device's timers run on the wall clock: so do the checks.
        cert::set_clock(nullptr);
        dash::script_cxt::set_sleeper({});
    }
    void open(int port, int mid) {
        client = std::make_shared<korvane2::ModbusTcpDevice>(1, "127.0.0.1", port, 5.0);
        client->scan();
        cxt = std::make_unique<dash::script_cxt::ScriptCxt>(
            nullptr, entry, rec, std::make_shared<cert::KorvaneDeviceUnderTest>(client, true));
        Json table;
        dash::kovalib::pics::set_model_min_max_default(*client, table);
        const Json ranges = table.value(std::to_string(mid), Json::object());
        Json rows = Json::array();
        korvane2::Model& m = client->model(mid);
        for (auto* p : m.all_points()) {
            const std::string path = p->path();
            Json row = {m.model_addr + p->offset(), path, nullptr, p->is_impl() ? p->stored() : Json("unimplemented"),
                        p->pdef().value("access", Json("R")), nullptr, nullptr};
            if (ranges.contains(path)) row[5] = ranges[path].value("min", Json()), row[6] = ranges[path].value("max", Json());
            rows.push_back(row);
        }
        write_pics(Json{{std::to_string(mid), rows}});
    }
    std::shared_ptr<korvane2::ModbusTcpDevice> client;
};

TEST_P(SimulatorTests, DISABLED_EveryCurveTestOfTheModel) {
    const int mid = GetParam();
    const std::vector<std::pair<std::string, Method>> tests = {
        {"CRV-1 write_readonly", &cert::ModelTest::write_readonly},
        {"CRV-2 curve", mid == 711 ? &cert::ModelTest::control : &cert::ModelTest::curve},
        {"CRV-3 crv_error", &cert::ModelTest::curve_error},
        {"REV-1 reversion", &cert::ModelTest::reversion},
        {"REV-2 rev_update", &cert::ModelTest::rev_update},
        {"REV-3 rev_cancel", &cert::ModelTest::rev_cancel}};
    // The launcher builds static simulations only (no AC simulation behind the curves).
    for (const bool dynamic : {false}) {
        SimRun sim("PV-1Phase", dynamic);
        open(sim.port(), mid);
        for (const auto& [name, method] : tests) {
            const std::size_t from = lines().size();
            std::string status;
            std::vector<std::string> errors;
            const auto t0 = std::chrono::steady_clock::now();
            try {
                auto t = cert::make_model_test(mid, *cxt);
                status = ((*t).*method)();
                errors = t->log.errors;
            } catch (const std::exception& e) {
                status = std::string("Fail (exception: ") + e.what() + ")";
            }
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::cout << (dynamic ? "dynamic " : "static ") << mid << " " << name << ": " << status << " in "
                      << static_cast<int>(secs) << " s, " << errors.size() << " errors\n";
            for (std::size_t i = 0; i < errors.size() && i < 4; ++i) std::cout << "    E " << errors[i] << "\n";
            const auto all = lines();
            int written = 0, warnings = 0;
            for (std::size_t i = from; i < all.size(); ++i) {
                written += all[i].rfind("New c", 0) == 0 ? 1 : 0;
                if (all[i].rfind("Found ", 0) == 0 || all[i].rfind("Not all", 0) == 0 || all[i].rfind("All the", 0) == 0)
                    std::cout << "    L " << all[i] << "\n";
            }
            for (const auto& e : log())
                if (e["level"] == "W") ++warnings;
            std::cout << "    " << written << " curves or controls written; " << warnings << " warnings so far\n";
        }
        cxt.reset();
        client.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Models, SimulatorTests, ::testing::Values(705, 706, 711, 712),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
