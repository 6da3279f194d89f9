#include <gtest/gtest.h>

#include <thread>

#include "dashboard/dureza/durezax/config.hpp"
#include "dashboard/dureza/physics/simulation_factory.hpp"
#include "korvane2/group.hpp"
#include "korvane2/point.hpp"

namespace dash::dureza::physics {
namespace {

struct DynamicDer {
    explicit DynamicDer(const Json& config = ieee1547_three_phase()) {
        add_sim_model_defs_path();
        DerOptions o;
        o.data_dict = config;
        o.ac_sim = o.dc_sim = true;
        o.logger = &log;
        o.visual = true;
        o.args.csip_client_enable = false;
        o.scheduler = scheduler;
        o.random = &random;
        o.simulations = simulation_factory();
        der = make_der(std::move(o));
    }
    bool logged(const std::string& level, const std::string& module, const std::string& msg) {
        for (const auto& e : log.get_log())
            if (e.level == level && e.module == module && e.msg == msg) return true;
        return false;
    }
    double scaled(int id, const char* path) {
        return der->device()->model(id).point_path(path).cvalue().get<double>();
    }
    void cycles(int n) {
        auto guard = der->lock();
        for (int k = 0; k < n; ++k) {
            scheduler->clock().advance(std::chrono::milliseconds(1500));
            der->dc()->cycle();
            der->ac()->cycle();
        }
    }

    Logger log;
    SeededRandom random{7};
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<DUREza> der;
};

TEST(DynamicDer, BuildsBothHalvesFromTheStore) {
    DynamicDer d;
    ASSERT_NE(dc_of(*d.der), nullptr);
    ASSERT_NE(ac_of(*d.der), nullptr);
    EXPECT_EQ(d.der->dc()->thread_name(), "sim-dc");
    EXPECT_EQ(d.der->ac()->thread_name(), "sim-ac");
    EXPECT_EQ(dc_of(*d.der)->ports.size(), 2u);
    EXPECT_EQ(dc_of(*d.der)->dc_power(), 11000.0);
    EXPECT_TRUE(d.logged("I", "Modbus",
                         "Creating DC I-V PV curve simulation for all ports with Pmp = 11000.0 "
                         "from 714 Port 1 DCW and Vmp = 475.0 from 714 Port 1 DCV"));
    EXPECT_TRUE(d.logged("I", "AC", "Device ID set to 1"));
    d.cycles(2);
    EXPECT_NEAR(d.scaled(701, "LLV"), 480.0, 5.0);
    EXPECT_NEAR(d.scaled(701, "Hz"), 60.0, 0.05);
}

TEST(DynamicDer, LayoutsOfTheBuiltInConfigurations) {
    struct Case {
        const Json* config;
        std::vector<int> phases;
    } cases[] = {{&ieee1547_three_phase(), {1, 2, 3}},
                 {&ieee1547_split_phase(), {1, 2}},
                 {&ieee1547_single_phase(), {1}}};
    for (const auto& c : cases) {
        DynamicDer d(*c.config);
        auto* ac = ac_of(*d.der);
        EXPECT_EQ(ac->phases, c.phases);
        d.cycles(1);
        const double vnom = *ac->VNom;
        EXPECT_NEAR(ac->LLV / vnom, 1.0, 0.03) << ac->ACType;
    }
}

TEST(DynamicDer, WebsiteIrradianceWriteThroughTheStore) {
    DynamicDer d;
    {
        auto guard = d.der->lock();
        auto& m = d.der->device()->model(30004);
        m.point("Irradiance").set_cvalue(0.0);
        m.point("IrradianceModelSource").set_value("constant");
    }
    d.cycles(2);
    EXPECT_EQ(d.scaled(701, "W"), 0.0);
    EXPECT_EQ(d.der->device()->model(701).point("St").value(), 0);
}

// The threads of the DER core run the halves: each logs its start and stops on request.
TEST(DynamicDer, SimulationThreadsStartAndStop) {
    DynamicDer d;
    SimulationThread dc(*d.der, *d.der->dc()), ac(*d.der, *d.der->ac());
    dc.start();
    ac.start();
    for (int k = 0; k < 2000 && !(d.logged("I", "DC", "Starting DC simulation") &&
                                  d.logged("I", "AC", "Starting AC simulation"));
         ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(d.logged("I", "DC", "Starting DC simulation"));
    EXPECT_TRUE(d.logged("I", "AC", "Starting AC simulation"));
    dc.stop();
    ac.stop();
    EXPECT_FALSE(dc.alive());
    EXPECT_FALSE(ac.alive());
}

}  // namespace
}  // namespace dash::dureza::physics

namespace dash::dureza::physics {
namespace {

TEST(DynamicDer, BuiltInDeviceEntersServiceOnTheProfileGrid) {
    DynamicDer d;
    auto* ac = ac_of(*d.der);
    {
        auto guard = d.der->lock();
        ac->enter_service.ESRndTms = 0;
        ac->enter_service.ESRmpTms = 3;
    }
    d.cycles(2);
    std::vector<Opt> v;
    for (int ph : ac->phases) v.push_back(*ac->VL[ph - 1] / *ac->nominal_phase_voltage() * 100.0);
    EXPECT_TRUE(ac->enter_service.inside(ac->Hz, v))
        << ac->Hz << " " << *v[0] << " " << *ac->enter_service.ESVLo << " "
        << *ac->enter_service.ESVHi << " " << *ac->enter_service.ESHzLo << " "
        << *ac->enter_service.ESHzHi;
    d.cycles(3);
    EXPECT_EQ(ac->service_state, SERVICE_OPERATIONAL);
    d.cycles(2);
    EXPECT_GT(ac->W, 5000.0);
}

}  // namespace
}  // namespace dash::dureza::physics

namespace dash::dureza::physics {
namespace {

// In service at full sun on a nominal grid, every built-in configuration delivers its rated
// power, and each phase's current is its apparent power over its voltage (P = V * I * PF, at
// unity and at a constant power factor of 0.9): the rated current leaves room for the rated
// power on every layout.
TEST(DynamicDer, BuiltInConfigurationsCarryTheirPowerAsCurrent) {
    for (const bool constant_pf : {false, true})
    for (const Json* config :
         {&ieee1547_three_phase(), &ieee1547_split_phase(), &ieee1547_single_phase()}) {
        DynamicDer d(*config);
        auto* ac = ac_of(*d.der);
        SCOPED_TRACE(constant_pf ? "PF 0.9" : "unity PF");
        {
            auto guard = d.der->lock();
            auto& m = d.der->device()->model(30004);
            m.point("Irradiance").set_cvalue(1000.0);
            m.point("IrradianceModelSource").set_value("constant");
            m.point("GridModelSource").set_value("constant");
            ac->enter_service.ESRndTms = 0;
            ac->enter_service.ESRmpTms = 1;
            ac->watt.WRmp.reset();  // no ramp: the rated power at once
            if (constant_pf) d.der->device()->model(704).point("PFWInjEna").set_value(1);
        }
        d.cycles(8);
        ASSERT_EQ(ac->service_state, SERVICE_OPERATIONAL) << ac->ACType;
        const double w = d.scaled(701, "W");
        if (!constant_pf) EXPECT_GT(w, 9800.0) << ac->ACType;
        EXPECT_LE(w, 10000.0) << ac->ACType;
        if (constant_pf) EXPECT_NEAR(d.scaled(701, "PF"), 0.9, 0.01) << ac->ACType;
        double a_sum = 0;
        for (int ph : ac->phases) {
            const std::string n = std::to_string(ph);
            const double wl = d.scaled(701, ("WL" + n).c_str());
            const double vl = d.scaled(701, ("VL" + n).c_str());
            const double al = d.scaled(701, ("AL" + n).c_str());
            const double pf = d.scaled(701, ("PFL" + n).c_str());
            // Current noise is at most 0.05 A; the registers hold 0.1 A and 0.1 V.
            EXPECT_NEAR(wl, vl * al * pf, vl * 0.1 + al * 0.1) << ac->ACType << " phase " << n;
            a_sum += al;
        }
        EXPECT_NEAR(d.scaled(701, "A"), a_sum, 0.1 * ac->phases.size()) << ac->ACType;
        EXPECT_LT(d.scaled(701, "A"), d.scaled(702, "AMaxRtg")) << ac->ACType;
    }
}

}  // namespace
}  // namespace dash::dureza::physics
