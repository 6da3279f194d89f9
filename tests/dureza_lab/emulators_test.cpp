// The four emulators' command tables without a socket: requests -> reply lines, the error
// queue, and what each command does to the simulated DERs through the `Lab`.
#include <gtest/gtest.h>

#include <cmath>

#include "lab_fixture.hpp"

namespace dash::dureza::lab {
namespace {

using test::Exchange;
using test::LabFixture;

// Runs the exchanges in order on one connection; a failure names the request.
void run_table(TCPServer& server, TCPConnection& conn, const std::vector<Exchange>& table) {
    for (const auto& x : table)
        EXPECT_EQ(server.handle(conn, x.request), x.replies) << "request: " << x.request;
}

std::string queued(const std::string& cmd, const std::string& message) {
    return "-999, \"Error processing cmd " + cmd + ": " + message + "\"";
}

// The constant-source grid voltage of phase n (V) of DER k.
double volts(LabFixture& f, int k, int n) {
    auto& ac = f.ac(k);
    const std::atomic<double>* pu[] = {&ac._ac_data_const.voltage_a, &ac._ac_data_const.voltage_b,
                                       &ac._ac_data_const.voltage_c};
    return pu[n - 1]->load() * *ac.nominal_phase_voltage();
}

TEST(NumberForms, ShortestTextsAndStrictParsing) {
    const std::pair<double, const char*> reals[] = {
        {400, "400.0"},     {0.1, "0.1"},       {1e-5, "1e-05"},  {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},           {-2.5, "-2.5"},   {0.0001, "0.0001"},
        {277.2, "277.2"},   {1.5e-7, "1.5e-07"}, {0, "0.0"},      {123.456, "123.456"}};
    for (const auto& [v, text] : reals) EXPECT_EQ(float_text(v), text) << v;
    EXPECT_EQ(num_text(Num::whole(3)), "3");
    EXPECT_EQ(num_text(Num{}), "0");
    EXPECT_EQ(num_text(Num::decimal(3)), "3.0");

    EXPECT_EQ(parse_real(" 1e3 ", "bad"), 1000.0);
    EXPECT_EQ(parse_whole("3.0", "bad"), 3);
    for (const char* text : {"", "nan", "inf", "-inf", "1e999", "0x10", "3 4", "abc", "3,5"})
        EXPECT_THROW(parse_real(text, "bad"), CmdError) << text;
    for (const char* text : {"3.5", "1e30", "nan"})
        EXPECT_THROW(parse_whole(text, "bad"), CmdError) << text;
}

// A client that never reads its error queue cannot grow it without end: a full queue keeps its
// oldest 63 errors and ends with the overflow entry; reading empties it.
TEST(ErrorQueue, FullQueueKeepsTheOldestAndSaysItOverflowed) {
    LabFixture f;
    AmetekACServer ac(f.io, f.lab, {});
    auto c = ac.make_connection();
    std::string many;
    for (int i = 0; i < 200; ++i) many += (i ? ";" : "") + std::string(":INST:NSEL ") + std::to_string(4 + i);
    EXPECT_TRUE(ac.handle(c, many).empty());
    ASSERT_EQ(c.status_queue.size(), 64u);
    EXPECT_EQ(c.status_queue.front(), queued(":INST:NSEL 4", "-999, \":INST:NSEL 4\""));
    EXPECT_EQ(c.status_queue[62], queued(":INST:NSEL 66", "-999, \":INST:NSEL 66\""));
    EXPECT_EQ(c.status_queue.back(), "-350, \"Queue overflow\"");
    for (int i = 0; i < 64; ++i) ac.handle(c, "SYST:ERR?");
    EXPECT_EQ(ac.handle(c, "SYST:ERR?"), (std::vector<std::string>{"0"}));
}

TEST(AmetekAC, CommandTableAndGridEffects) {
    LabFixture f;
    AmetekACServer ac(f.io, f.lab, {});
    auto c = ac.make_connection();
    run_table(ac, c,
              {{"*IDN?;SYST:ERR?", {"Ametek AC Lab Sim", "0"}},
               {":INST:NSEL 4", {}},
               {"SYST:ERR?", {queued(":INST:NSEL 4", "-999, \":INST:NSEL 4\"")}},
               {"SYST:ERR?", {"0"}},
               {":OUTP?;:INST:NSEL?", {"0", "1"}},
               {":VOLT:AC 250", {}}});
    // Output off: the setting changes no DER.
    for (int k = 0; k < 2; ++k) EXPECT_EQ(volts(f, k, 1), 0.0);
    run_table(ac, c, {{":OUTP ON", {}}, {":OUTP?", {"1"}}});
    for (int k = 0; k < 2; ++k) {
        EXPECT_NEAR(volts(f, k, 1), 250.0, 1e-9);
        EXPECT_NEAR(volts(f, k, 2), 277.2, 1e-9);
        EXPECT_NEAR(volts(f, k, 3), 277.2, 1e-9);
        EXPECT_EQ(f.ac(k).ac_data, &f.ac(k)._ac_data_const);
    }
    run_table(ac, c,
              {{":VOLT:AC?", {"250.0"}},
               {":FREQ 59.5;:FREQ?", {"59.5"}},
               {":VOLT:RANG 300;:VOLT:AC? MAX;:VOLT:RANG?", {"300", "300"}},
               {":VOLT:AC? 5", {""}},
               {":CURR 12;:CURR?;:CURR? 1", {"12.0", "12.0"}},
               {":CURR 1,2;:CURR", {}},
               {"SYST:ERR?;SYST:ERR?", {queued(":CURR 1,2", "-999, \":CURR 1,2\""),
                                        queued(":CURR", "-999, \":CURR\"")}},
               {":FREQ:SLEW?;:FREQ:SLEW 5;:FREQ:SLEW?", {"2.5", "5.0"}},
               {":FUNC SINE;:FUNC?", {"SINE"}},
               {":REG:STAT?;:REG:STAT ON;:REG:STAT?;:REG:STAT MAYBE", {"0", "1"}},
               {"SYST:ERR?", {queued(":REG:STAT MAYBE", "-999, \":REG:STAT MAYBE\"")}},
               {":OUTP MAYBE;:OUTP", {}},
               {"SYST:ERR?;SYST:ERR?;SYST:ERR?",
                {queued(":OUTP MAYBE", "-999, \":OUTP MAYBE\""),
                 queued(":OUTP", "-999, \":OUTP\""), "0"}},
               {":BOGUS?;:BOGUS 1", {""}}});
    for (int k = 0; k < 2; ++k) EXPECT_EQ(f.ac(k)._ac_data_const.freq.load(), 59.5);

    // Non-finite numbers are refused through the queue and change nothing.
    run_table(ac, c,
              {{":VOLT:AC nan;:FREQ inf;:CURR -inf", {}},
               {"SYST:ERR?;SYST:ERR?;SYST:ERR?",
                {queued(":VOLT:AC nan", "-999, \":VOLT:AC nan\""),
                 queued(":FREQ inf", "-999, \":FREQ inf\""),
                 queued(":CURR -inf", "-999, \":CURR -inf\"")}},
               {":CURR?", {"12.0"}}});
    EXPECT_NEAR(volts(f, 0, 1), 250.0, 1e-9);

    // Output off: every DER back to 277.2 V on each phase and 60 Hz.
    run_table(ac, c, {{":OUTP OFF;:OUTP OFF", {}}});
    for (int k = 0; k < 2; ++k) {
        for (int n = 1; n <= 3; ++n) EXPECT_NEAR(volts(f, k, n), 277.2, 1e-9);
        EXPECT_EQ(f.ac(k)._ac_data_const.freq.load(), 60.0);
    }
    // A setting while off is pushed by the next switch on; the frequency only when not 60.
    run_table(ac, c, {{":FREQ 60.0;:OUTP ON", {}}});
    EXPECT_EQ(f.ac(0)._ac_data_const.freq.load(), 60.0);

    // Phase 2 at 180.0 makes every DER split-phase, 240.0 three-phase again.
    run_table(ac, c, {{":INST:NSEL 2;:PHAS 180.0;:PHAS?", {"180.0"}}});
    for (int k = 0; k < 2; ++k) EXPECT_EQ(f.ac(k).phases, (std::vector<int>{1, 2}));
    run_table(ac, c, {{":PHAS 240.0", {}}, {":INST:NSEL 1;:PHAS?", {"0.0"}}});
    for (int k = 0; k < 2; ++k) EXPECT_EQ(f.ac(k).phases, (std::vector<int>{1, 2, 3}));
    // The error queue is per connection.
    auto other = ac.make_connection();
    ac.handle(c, ":INST:NSEL 0");
    EXPECT_EQ(ac.handle(other, "SYST:ERR?"), std::vector<std::string>{"0"});
}

TEST(AmetekAC, OutputOffVoltageFollowsTheDeviceNominal) {
    // A 120-V single-phase device goes back to its own nominal, not to 277.2 V.
    LabFixture f(1, ieee1547_single_phase());
    AmetekACServer ac(f.io, f.lab, {});
    auto c = ac.make_connection();
    run_table(ac, c, {{":VOLT:AC 118;:OUTP ON", {}}});
    EXPECT_NEAR(volts(f, 0, 1), 118.0, 1e-9);
    run_table(ac, c, {{":OUTP OFF", {}}, {":VOLT:AC?", {"120.0"}}});
    EXPECT_NEAR(volts(f, 0, 1), 120.0, 1e-9);
}

TEST(Yokogawa, ItemSlotsAndValueQuery) {
    LabFixture f;
    f.lab.set("v1", 277.2);
    f.lab.set("hz", 60.0);
    YokogawaServer yk(f.io, f.lab, {});
    auto c = yk.make_connection();
    const std::string item0 = ":NUMERIC:NORMAL:ITEM0 URMS,1";
    const std::string item28 = ":NUMERIC:NORMAL:ITEM28 URMS,1";
    run_table(yk, c,
              {{"*IDN?", {"YOKOGAWA,WT1806-06,91M522152,F2.22"}},
               {":NUMERIC:NORMAL:ITEM1 URMS,1;:NUMERIC:NORMAL:NUMBER 1;:NUMERIC:NORMAL:VALUE?",
                {"2.772E+02"}},
               {"STAT:ERR?", {"0"}},
               {item0 + ";" + item28, {}},
               {"STAT:ERR?;STAT:ERR?", {queued(item0, "Channel index out of range"),
                                        queued(item28, "Channel index out of range")}},
               {":NUMERIC:NORMAL:ITEM2 FOO,1;:NUMERIC:NORMAL:ITEM2 URMS;"
                ":NUMERIC:NORMAL:ITEM2 URMS,1,2;:NUMERIC:NORMAL:ITEM2 URMS,9",
                {}},
               {"STAT:ERR?;STAT:ERR?;STAT:ERR?;STAT:ERR?",
                {queued(":NUMERIC:NORMAL:ITEM2 FOO,1", "-999, \":NUMERIC:NORMAL:ITEM2 FOO,1\""),
                 queued(":NUMERIC:NORMAL:ITEM2 URMS", "-999, \":NUMERIC:NORMAL:ITEM2 URMS\""),
                 queued(":NUMERIC:NORMAL:ITEM2 URMS,1,2",
                        "-999, \":NUMERIC:NORMAL:ITEM2 URMS,1,2\""),
                 queued(":NUMERIC:NORMAL:ITEM2 URMS,9", "Unknown element: 9")}},
               // Unknown commands and setting-only texts get no reply from this instrument.
               {"*BOGUS?;:NUMERIC:NORMAL:NUMBER 30", {}},
               {":NUMERIC:NORMAL:NUMBER?", {"1"}}});

    // DC element: "P" selects pdc; "URMS" on element 4 names no item and keeps its value;
    // "IDC" on element 2 is the fixed idc2.
    run_table(yk, c,
              {{":NUMERIC:NORMAL:ITEM2 P,4;:NUMERIC:NORMAL:ITEM3 URMS,4;"
                ":NUMERIC:NORMAL:ITEM4 FU,3;:NUMERIC:NORMAL:ITEM5 IDC,2;"
                ":NUMERIC:NORMAL:NUMBER 5",
                {}},
               {":NUMERIC:NORMAL:ITEM2?;:NUMERIC:NORMAL:ITEM6?", {"P,4", "NONE"}}});
    double pdc = 0;
    {
        auto guard = f.ders[0]->lock();
        for (const auto& p : f.dc().ports) pdc += round_to(p.p_operating, 4);
    }
    ASSERT_GT(pdc, 0);
    EXPECT_EQ(yk.handle(c, ":NUMERIC:NORMAL:VALUE?"),
              std::vector<std::string>{"2.772E+02," + item_text(pdc) +
                                       ",0.000E+00,6.000E+01,2.000E-01"});
    // A new connection returns all 27 slots.
    auto fresh = yk.make_connection();
    const auto all = yk.handle(fresh, ":NUMERIC:NORMAL:VALUE?");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(std::count(all[0].begin(), all[0].end(), ','), 26);

    // A slot given a new item shows only the new one.
    f.lab.set("v1", 250.0);
    EXPECT_EQ(yk.handle(c, ":NUMERIC:NORMAL:ITEM1 FU,1;:NUMERIC:NORMAL:NUMBER 1;"
                           ":NUMERIC:NORMAL:VALUE?"),
              std::vector<std::string>{"6.000E+01"});
    EXPECT_EQ(f.lab.item_indices().count("v1"), 0u);
}

TEST(NHResearchDC, CommandTableAndStoredDcValues) {
    LabFixture f(1);
    NHResearchDCServer dc(f.io, f.lab, {});
    auto c = dc.make_connection();
    run_table(dc, c,
              {{"*IDN?;SYST:ERR?", {"NHR DC Lab Sim", "0"}},
               {"BDV?;BDV 400;BDV?", {"0", "400.0"}},
               {"CONF:CIN 3;CONF:CIN?", {"3"}},
               {"CONF:CIN 3.5;BDV nan;BDV 1,2", {}},
               {"SYST:ERR?;SYST:ERR?;SYST:ERR?",
                {queued("CONF:CIN 3.5", "-999, \"CONF:CIN 3.5\""),
                 queued("BDV nan", "-999, \"BDV nan\""), queued("BDV 1,2", "-999, \"BDV 1,2\"")}},
               {"OPER?", {"0,0,0,0,0,0"}},
               {"OPER 4,1,400,10,3000,0;OPER?", {"4,1,400.0,10.0,3000.0,0.0"}}});
    EXPECT_EQ(f.lab.stored_vdc(), 400.0);
    EXPECT_EQ(f.lab.stored_pdc(), 3.0);  // min(400 V x 10 A, 3000 W) in kW
    run_table(dc, c,
              {{"OPER 1,2", {}},
               {"SYST:ERR?", {queued("OPER 1,2", "-999, \"OPER 1,2: arg count = 2\"")}},
               {"OPER 4,1,400,5,3000,0", {}}});
    EXPECT_EQ(f.lab.stored_pdc(), 2.0);
    run_table(dc, c, {{"OPER 0,1,400,5,3000,0", {}}});
    EXPECT_EQ(f.lab.stored_vdc(), 0.0);
    EXPECT_EQ(f.lab.stored_pdc(), 0.0);

    const std::string eleven = "OUTP:SAF 1,2,3,4,5,6,7,8,9,10,11";
    run_table(dc, c,
              {{eleven, {}},
               {"SYST:ERR?", {queued(eleven, "-999, \"" + eleven + "\"")}},
               {"OUTP:SAF?", {"0,0,0,0,0,0,0,0,0,0,0,0,0"}},
               {"OUTP:SAF 1,2,3,4,5,6,7,8,9,10,11,12;OUTP:SAF?",
                {"1.0,2.0,3.0,4.0,5.0,6.0,7.0,8.0,9.0,10.0,11.0,12.0,0"}},
               // A thirteenth field is the temperature limit the query reads back.
               {"OUTP:SAF 1,2,3,4,5,6,7,8,9,10,11,12,85,99;OUTP:SAF?",
                {"1.0,2.0,3.0,4.0,5.0,6.0,7.0,8.0,9.0,10.0,11.0,12.0,85.0"}},
               {"OUTP:SAF 1,2,3,4,5,6,7,8,9,10,11,nan;OUTP:SAF?",
                {"1.0,2.0,3.0,4.0,5.0,6.0,7.0,8.0,9.0,10.0,11.0,12.0,85.0"}},
               {"BOGUS?;BOGUS", {""}}});
    EXPECT_TRUE(f.logged("NHR Sim cmd not processed: BOGUS"));
}

TEST(TerraSAS, ChannelsCurvesAndIrradiance) {
    LabFixture f(1);
    TerraSASServer pv(f.io, f.lab, {});
    EXPECT_EQ(pv.delimiter(), '\r');
    EXPECT_EQ(pv.channel_count, 2u);
    EXPECT_EQ(f.dc().irr_data, &f.dc()._irr_data_const);
    EXPECT_EQ(f.dc().irradiance, 1000.0);
    auto c = pv.make_connection();
    run_table(pv, c,
              {{"*IDN?;SYST:ERR?", {"TerraSAS Lab Sim", "0"}},
               {"SYST:CHAN:COUN?;STAT:OPER:COND?;SENS:MOD?", {"2", "0", "PV"}},
               {"SOUR:IRR? (@2)", {"1000"}},
               {"SOUR:IRR 500,(@1);SOUR:IRR? (@1)", {"500"}}});
    EXPECT_EQ(f.dc().irradiance, 500.0);
    EXPECT_TRUE(f.logged_prefix("Found new operating point for 500.0 W/m^2 irradiance. Power = "));
    EXPECT_TRUE(f.logged_prefix("Found new operating point") &&
                f.dc().ports[0].p_operating < 0.6 * f.dc().ports[0].p_mpp);

    run_table(pv, c,
              {{"SOUR:IRR? (@3)", {""}},
               {"SYST:ERR?", {queued("SOUR:IRR? (@3)", "-999, \"SOUR:IRR? (@3): Channel out of range\"")}},
               {"SOUR:IRR? 1;SOUR:IRR? (@x)", {"", ""}},
               {"SYST:ERR?;SYST:ERR?",
                {queued("SOUR:IRR? 1", "-999, \"SOUR:IRR? 1: Invalid channel format\""),
                 queued("SOUR:IRR? (@x)", "-999, \"SOUR:IRR? (@x): Invalid channel format\"")}},
               {"SOUR:IRR 500;SOUR:IRR nan,(@1)", {}},
               {"SYST:ERR?;SYST:ERR?",
                {queued("SOUR:IRR 500", "-999, \"SOUR:IRR 500: Invalid irradiance value\""),
                 queued("SOUR:IRR nan,(@1)", "-999, \"SOUR:IRR nan,(@1): Invalid irradiance value\"")}},
               {"SOUR:IRR? (@1)", {"500"}}});

    run_table(pv, c,
              {{"CURV:EN50530:MPP?", {"5500.00, 475.00"}},
               {"CURV:EN50530:MPP 4000, 400;CURV:EN50530:MPP?", {"4000.00, 400.00"}}});
    for (const auto& port : f.dc().ports) {
        EXPECT_EQ(port.iv_curve->p_mpp_set(), 4000.0);
        EXPECT_EQ(port.iv_curve->technology(), "cSi");
    }
    EXPECT_TRUE(f.logged("Configuring DC input 2 with cSi technology, Pmp = 4000.000, Vmp = 400.000"));

    // An MPP power or voltage of 0 or below, or no number, is refused and changes no curve.
    for (const std::string bad : {"CURV:EN50530:MPP 0, 400", "CURV:EN50530:MPP 3000, -1",
                                  "CURV:EN50530:MPP nan, 400", "CURV:EN50530:MPP 3000"}) {
        EXPECT_TRUE(pv.handle(c, bad).empty());
        const auto err = pv.handle(c, "SYST:ERR?");
        ASSERT_EQ(err.size(), 1u);
        EXPECT_EQ(err[0].rfind("-999, \"Error processing cmd " + bad + ": -999, ", 0), 0u) << err[0];
    }
    EXPECT_EQ(pv.handle(c, "CURV:EN50530:MPP?"), std::vector<std::string>{"4000.00, 400.00"});

    // The technology: "CSI" is cSi; one the curve model does not know fails at the next curve.
    run_table(pv, c,
              {{"CURV:EN50530:SIM thin film,(@1);CURV:EN50530:SIM?", {"thin film"}},
               {"CURV:EN50530:MPP 3000, 380", {}}});
    EXPECT_EQ(f.dc().ports[1].iv_curve->technology(), "thin film");
    run_table(pv, c,
              {{"CURV:EN50530:SIM CSI,(@1);CURV:EN50530:SIM?", {"cSi"}},
               {"CURV:EN50530:SIM mono,(@1);CURV:EN50530:MPP 2000, 300", {}},
               {"SYST:ERR?", {queued("CURV:EN50530:MPP 2000, 300", "Incorrect PV Module Technology")}},
               {"CURV:EN50530:MPP?", {"3000.00, 380.00"}},
               {"CURV:EN50530:SIM cSi", {}},
               {"SYST:ERR?", {queued("CURV:EN50530:SIM cSi", "-999, \"CURV:EN50530:SIM cSi\"")}},
               {"BOGUS?", {""}}});
    EXPECT_TRUE(f.logged("TerraSAS cmd not processed: BOGUS?"));
    // The technology is per connection.
    auto other = pv.make_connection();
    EXPECT_EQ(pv.handle(other, "CURV:EN50530:SIM?"), std::vector<std::string>{"cSi"});
}

TEST(TerraSAS, NeedsADerWithDcSimulation) {
    Logger log;
    Lab lab(&log);
    boost::asio::io_context io;
    EXPECT_THROW(TerraSASServer(io, lab, {}), LabError);
}

}  // namespace
}  // namespace dash::dureza::lab
