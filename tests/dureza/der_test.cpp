#include "dashboard/dureza/durezax/der.hpp"

#include <gtest/gtest.h>

#include "der_fixture.hpp"

namespace dash::dureza {
namespace {

using namespace std::chrono_literals;

bool map_has_model(ModbusMap& map, int id) {
    for (const auto& e : map.entries())
        if (e.point && e.point->name() == "ID" && e.point->model().model_id == id) return true;
    return false;
}

struct CountingSim : Simulation {
    std::string name;
    explicit CountingSim(std::string n) : name(std::move(n)) {}
    std::string thread_name() const override { return name; }
    std::chrono::nanoseconds period() const override { return 1ms; }
    void cycle() override { ++cycles; }
    std::atomic<int> cycles{0};
};

DerOptions dynamic_options(Logger& log) {
    DerOptions o;
    o.data_dict = ieee1547_three_phase();
    o.logger = &log;
    o.args.csip_client_enable = false;
    o.scheduler = std::make_shared<ManualScheduler>();
    o.simulations = [](DUREza&, bool dc, bool ac) {
        Simulations s;
        if (dc) s.dc = std::make_unique<CountingSim>("sim-dc");
        if (ac) s.ac = std::make_unique<CountingSim>("sim-ac");
        return s;
    };
    return o;
}

TEST(DUREza, StaticStoreLeavesOutTheSimulatorModelsAndKeepsTheRecord) {
    Json record = ieee1547_three_phase();
    test::StaticDer d(record);
    EXPECT_TRUE(d.der->running);
    EXPECT_FALSE(map_has_model(*d.der->modbus_map(), 30003));
    EXPECT_FALSE(map_has_model(*d.der->modbus_map(), 30004));
    EXPECT_TRUE(map_has_model(*d.der->modbus_map(), 714));
    EXPECT_EQ(record, ieee1547_three_phase());
    EXPECT_TRUE(d.logged("Adding DER - sid = 1, Modbus register start addr = 40000"));
    EXPECT_TRUE(d.logged("Adding model 714"));

    Logger log;
    auto dyn = make_der(dynamic_options(log));
    EXPECT_TRUE(map_has_model(*dyn->modbus_map(), 30003));
    EXPECT_TRUE(map_has_model(*dyn->modbus_map(), 30004));
    ASSERT_NE(dyn->dc(), nullptr);
    ASSERT_NE(dyn->ac(), nullptr);
}

TEST(DUREza, ADynamicRunWithoutThePhysicsIsAClearError) {
    Logger log;
    DerOptions o = dynamic_options(log);
    o.simulations = nullptr;
    EXPECT_THROW(make_der(std::move(o)), DERError);
}

TEST(DUREza, AMissingModelIsLoggedAndTheRestWorks) {
    Json record = ieee1547_three_phase();
    auto& models = record["models"];
    for (auto it = models.begin(); it != models.end(); ++it)
        if ((*it)["ID"] == 711) {
            models.erase(it);
            break;
        }
    test::StaticDer d(record);
    EXPECT_EQ(d.der->der_model(711), nullptr);
    EXPECT_TRUE(d.logged("Modbus map error getting model 711 from device"));
    EXPECT_NE(d.der->der_model(712), nullptr);
}

TEST(DUREza, DynamicConfigurationWithoutClockModelIsLogged) {
    Logger log;
    DerOptions o = dynamic_options(log);
    auto& models = o.data_dict["models"];
    models.erase(models.end() - 1);  // 30004
    auto der = make_der(std::move(o));
    EXPECT_EQ(der->der_controls(), nullptr);
    bool found = false;
    for (const auto& e : log.get_log())
        found |= e.msg.starts_with("No Remote Grid/Irradiance Control Model 30004");
    EXPECT_TRUE(found);
}

TEST(DUREza, TimePointReadsAndSetsTheClock) {
    Logger log;
    DerOptions o = dynamic_options(log);
    auto sched = std::make_shared<ManualScheduler>();
    o.scheduler = sched;
    auto der = make_der(std::move(o));
    korvane2::Point& t = der->der_controls()->point("Time");
    EXPECT_EQ(der->clock().sec_into_day(), 35400);
    EXPECT_EQ(t.value(), "09:50:00");
    t.set_value("12:00:00");
    EXPECT_EQ(der->clock().sec_into_day(), 43200);
    sched->advance(5s);
    der->clock().update();
    EXPECT_EQ(t.value(), "12:00:05");
    t.set_value("noon");
    EXPECT_EQ(der->clock().sec_into_day(), 43205);
    EXPECT_EQ(t.value(), "12:00:05");
    bool failed = false;
    for (const auto& e : log.get_log()) failed |= e.msg.starts_with("der.write_der_time failed.");
    EXPECT_TRUE(failed);
    // Over Modbus: the read runs the hook.
    Bytes r = der->modbus_map()->read(t.mb_addr(), t.len());
    EXPECT_EQ(std::string(r.begin(), r.begin() + 8), "12:00:05");
}

TEST(DUREza, RefusedValueUndoesTheWholeMultipleWrite) {
    test::StaticDer d;
    auto& ena = d.point(704, "PFWInjEna");
    auto& tms = d.point(704, "PFWInjRvrtTms");
    std::vector<std::string> calls;
    d.der->set_write_handler(
        ena, [&](DUREza&, korvane2::Model&, korvane2::Point& p, const Json& prev) {
            calls.push_back("ena " + p.stored().dump() + " prev " + prev.dump());
            return WriteOutcome::accepted;
        });
    d.der->set_write_handler(tms, [&](DUREza&, korvane2::Model&, korvane2::Point& p, const Json&) {
        return p.stored() == 99 ? WriteOutcome::refused : WriteOutcome::accepted;
    });
    // 10 PFWInjEna 0004 08: 0001 0000 00000063 -> exception 3, nothing kept
    Bytes req{16,
              static_cast<std::uint8_t>(ena.mb_addr() >> 8),
              static_cast<std::uint8_t>(ena.mb_addr()),
              0,
              4,
              8,
              0,
              1,
              0,
              0,
              0,
              0,
              0,
              99};
    EXPECT_EQ(modbus_process_map(*d.der->modbus_map(), req), (Bytes{0x90, 3}));
    EXPECT_EQ(ena.value(), 0);
    EXPECT_EQ(tms.value(), 0);
    // The first point's handler saw the new value, then its restored value.
    EXPECT_EQ(calls, (std::vector<std::string>{"ena 1 prev 0", "ena 0 prev 1"}));
    req.back() = 30;
    EXPECT_EQ(modbus_process_map(*d.der->modbus_map(), req).front(), 16);
    EXPECT_EQ(tms.value(), 30);
    EXPECT_EQ(ena.value(), 1);
}

TEST(DUREza, AHandlerFailureIsLoggedAndTheValueStays) {
    test::StaticDer d;
    auto& wset = d.point(704, "WSet");
    d.der->set_write_handler(
        wset, [](DUREza&, korvane2::Model&, korvane2::Point&, const Json&) -> WriteOutcome {
            throw std::runtime_error("bad");
        });
    wset.set_value(1234);
    EXPECT_EQ(wset.value(), 1234);
    EXPECT_TRUE(d.logged("Update WSet error: bad\n"));
}

TEST(DUREza, EnumAndBitfieldChecks) {
    test::StaticDer d;
    auto& es = d.point(703, "ES");      // enum16, symbols up to 1
    auto& alrm = d.point(701, "Alrm");  // bitfield32
    int last = alrm.pdef()["symbols"].back()["value"];
    struct Case {
        korvane2::Point* p;
        Json v;
        bool ok;
    } cases[] = {{&es, 1, true},
                 {&es, 2, false},
                 {&es, -5, true},
                 {&alrm, (1LL << (last + 1)) - 1, true},
                 {&alrm, 1LL << (last + 1), false},
                 {&d.point(702, "WMax"), 1e9, true}};
    for (const auto& c : cases) EXPECT_EQ(enum_bitfield_check(*c.p, c.v, d.log), c.ok) << c.v;
    EXPECT_TRUE(d.logged("Attempt made to write 2 to point ES"));
    EXPECT_THROW(enum_bitfield_check(es, Json(), d.log), DERError);
}

TEST(SimulationThread, CyclesUntilStoppedAndRestarts) {
    Logger log;
    auto der = make_der(dynamic_options(log));
    auto& sim = static_cast<CountingSim&>(*der->ac());
    SimulationThread t(*der, sim);
    t.start();
    while (sim.cycles < 3) std::this_thread::yield();
    t.stop();
    EXPECT_FALSE(t.alive());
    int n = sim.cycles;
    t.start();
    while (sim.cycles < n + 2) std::this_thread::yield();
    t.stop();
}

}  // namespace
}  // namespace dash::dureza
