// The emulators over real sockets: line framing (split lines, empty lines, the PV simulator's
// carriage return, ";"-joined commands), the line time-out, the line-length limit, bytes that
// are no UTF-8 or no Latin-1, closing with clients still connected, and a real instrument
// client (pyvisa with pyvisa-py).
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "../dureza/raw_client.hpp"
#include "lab_fixture.hpp"
#include "visa.hpp"

namespace dash::dureza::lab {
namespace {

using dash::dureza::test::bytes;

using dash::dureza::test::RawClient;
using test::LabFixture;
using test::run_visa;
using test::VisaStep;

std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The four emulators on ephemeral loopback ports, served by their own thread.
struct RunningLab {
    explicit RunningLab(std::chrono::milliseconds line_timeout = std::chrono::seconds(10)) {
        ServerOptions o;
        o.host = "127.0.0.1";
        o.line_timeout = line_timeout;
        ac = std::make_unique<AmetekACServer>(f.io, f.lab, o);
        yk = std::make_unique<YokogawaServer>(f.io, f.lab, o);
        nhr = std::make_unique<NHResearchDCServer>(f.io, f.lab, o);
        pv = std::make_unique<TerraSASServer>(f.io, f.lab, o);
        for (TCPServer* s : servers()) s->run();
        thread = std::thread([this] { f.io.run(); });
    }
    ~RunningLab() { stop(); }
    std::vector<TCPServer*> servers() { return {ac.get(), yk.get(), nhr.get(), pv.get()}; }
    // Closes every server on the loop's thread and waits for the loop to end.
    void stop() {
        if (!thread.joinable()) return;
        boost::asio::post(f.io, [this] {
            for (TCPServer* s : servers()) s->close_server();
            work.reset();
        });
        thread.join();
    }
    // Runs `fn` on the loop's thread (the emulators' state lives there).
    template <class Fn>
    auto on_loop(Fn fn) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        boost::asio::post(f.io, [&task] { task(); });
        return result.get();
    }

    LabFixture f{1};
    std::unique_ptr<AmetekACServer> ac;
    std::unique_ptr<YokogawaServer> yk;
    std::unique_ptr<NHResearchDCServer> nhr;
    std::unique_ptr<TerraSASServer> pv;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        f.io.get_executor()};
    std::thread thread;
};

TEST(EmulatorSockets, Framing) {
    RunningLab lab;
    RawClient ac(lab.ac->bound_port());
    // A line split over two sends, two commands joined by ";".
    ac.send(bytes("*ID"));
    ac.send(bytes("N?;SYST:ERR?\n"));
    EXPECT_EQ(text(ac.recv(20)), "Ametek AC Lab Sim\n0\n");
    // An empty line joins the next; a setting alone gets no reply line.
    ac.send(bytes("\n:FUNC SINE\n:FUNC?\n"));
    EXPECT_EQ(text(ac.recv(5)), "SINE\n");
    // An error text holding characters beyond Latin-1 is sent with "?" for them.
    ac.send(bytes(":FUNC \xC3\xA9,\xE2\x82\xAC\nSYST:ERR?\n"));
    const std::string expected =
        "-999, \"Error processing cmd :FUNC \xE9,?: -999, \":FUNC \xE9,?\"\"\n";
    EXPECT_EQ(text(ac.recv(expected.size())), expected);

    // The PV simulator ends lines with a carriage return; a line feed after it starts the next
    // request and is stripped.
    RawClient pv(lab.pv->bound_port());
    pv.send(bytes("*IDN?\r\nSENS:MOD?\r"));
    EXPECT_EQ(text(pv.recv(20)), "TerraSAS Lab Sim\rPV\r");

    // The power analyzer answers only the queries it knows.
    RawClient yk(lab.yk->bound_port());
    yk.send(bytes("*IDN?\n:BOGUS?\nSTAT:ERR?\n"));
    EXPECT_EQ(text(yk.recv(37)), "YOKOGAWA,WT1806-06,91M522152,F2.22\n0\n");
    EXPECT_TRUE(yk.recv(1, std::chrono::milliseconds(200)).empty());

    // Bytes that are no UTF-8 drop that connection only.
    RawClient dc(lab.nhr->bound_port());
    dc.send(bytes("\xFF\xFE*IDN?\n"));
    EXPECT_TRUE(dc.closed_by_server());
    RawClient dc2(lab.nhr->bound_port());
    dc2.send(bytes("*IDN?\n"));
    EXPECT_EQ(text(dc2.recv(15)), "NHR DC Lab Sim\n");
    EXPECT_TRUE(lab.f.logged_prefix("ERROR UnicodeDecodeError"));
}

TEST(EmulatorSockets, LongLinesAndSlowLinesDropTheConnection) {
    RunningLab lab(std::chrono::milliseconds(300));
    // A line longer than 64 KiB.
    RawClient big(lab.ac->bound_port());
    big.send(std::vector<std::uint8_t>(kMaxLineBytes + 10, 'A'));
    EXPECT_TRUE(big.closed_by_server());
    EXPECT_TRUE(lab.f.logged_prefix("ERROR The request line is longer than 65536 bytes"));

    // The rest of a line must follow its first byte within the time-out; waiting for the
    // first byte has no limit.
    RawClient idle(lab.ac->bound_port()), slow(lab.ac->bound_port());
    slow.send(bytes("*IDN"));
    EXPECT_TRUE(slow.closed_by_server(std::chrono::seconds(5)));
    EXPECT_TRUE(lab.f.logged_prefix("ERROR TimeoutError"));
    idle.send(bytes("*IDN?\n"));
    EXPECT_EQ(text(idle.recv(18)), "Ametek AC Lab Sim\n");
    // Lines that each complete in time keep the connection.
    for (int k = 0; k < 3; ++k) {
        idle.send(bytes("*ID"));
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        idle.send(bytes("N?\n"));
        EXPECT_EQ(text(idle.recv(18)), "Ametek AC Lab Sim\n");
    }
}

TEST(EmulatorSockets, ClosingTheServersClosesOpenConnections) {
    RunningLab lab;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (TCPServer* s : lab.servers()) clients.push_back(std::make_unique<RawClient>(s->bound_port()));
    clients[0]->send(bytes("*IDN?\n"));
    EXPECT_EQ(text(clients[0]->recv(18)), "Ametek AC Lab Sim\n");
    EXPECT_EQ(lab.on_loop([&] { return lab.ac->open_connections(); }), 1u);
    lab.stop();
    for (auto& c : clients) EXPECT_TRUE(c->closed_by_server());
    for (const char* label : {"AmetekAC", "Yokogawa", "NHR", "TerraSAS"})
        EXPECT_TRUE(lab.f.logged(std::string(label) + " server closed")) << label;
    EXPECT_TRUE(lab.f.logged_prefix("Serving TerraSAS on 127.0.0.1:"));
}

TEST(EmulatorSockets, InstrumentClientDrivesAllFour) {
    RunningLab lab;
    const int ac = lab.ac->bound_port(), yk = lab.yk->bound_port(),
              dc = lab.nhr->bound_port(), pv = lab.pv->bound_port();
    const std::string lf = "\n", cr = "\r";
    const std::vector<VisaStep> steps = {
        {ac, lf, "query", "*IDN?;SYST:ERR?"},
        {ac, lf, "read", ""},
        {ac, lf, "write", ":INST:NSEL 1;:VOLT:AC 265.5;:OUTP ON"},
        {ac, lf, "query", ":VOLT:AC?"},
        {ac, lf, "raw", ":FREQ 5"},
        {ac, lf, "raw", "9.9\n"},
        {ac, lf, "query", ":FREQ?"},
        {yk, lf, "write", ":NUMERIC:NORMAL:ITEM1 URMS,1;:NUMERIC:NORMAL:ITEM2 FU,1"},
        {yk, lf, "write", ":NUMERIC:NORMAL:NUMBER 2"},
        {yk, lf, "query", ":NUMERIC:NORMAL:VALUE?"},
        {dc, lf, "write", "OPER 4,1,380,2,5000,0"},
        {dc, lf, "query", "OPER?"},
        {pv, cr, "query", "SYST:CHAN:COUN?"},
        {pv, cr, "write", "SOUR:IRR 750,(@2)"},
        {pv, cr, "query", "SOUR:IRR? (@2)"},
        {pv, cr, "query", "SOUR:IRR? (@9)"},
        {pv, cr, "query", "SYST:ERR?"},
    };
    const Json out = run_visa(steps);
    ASSERT_TRUE(out["error"].is_null()) << out.dump();
    const Json expected = {"Ametek AC Lab Sim", "0", nullptr, "265.5", nullptr, nullptr,
                           "59.9", nullptr, nullptr, "2.655E+02,5.990E+01", nullptr,
                           "4,1,380.0,2.0,5000.0,0.0", "2", nullptr, "750", "",
                           "-999, \"Error processing cmd SOUR:IRR? (@9): -999, \"SOUR:IRR? "
                           "(@9): Channel out of range\"\""};
    EXPECT_EQ(out["replies"], expected);
    auto guard = lab.f.ders[0]->lock();
    EXPECT_EQ(lab.f.dc().irradiance, 750.0);
    EXPECT_EQ(lab.f.ac()._ac_data_const.freq.load(), 59.9);
}

}  // namespace
}  // namespace dash::dureza::lab
