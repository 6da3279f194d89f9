// The Modbus interface tests of the profile that send frames of their own: against responders
// built around the simulator's request handling (Modbus TCP on loopback, Modbus RTU on a socat
// pty pair) that handle incomplete and split requests correctly or not, and against
// independent peers: a python3-pymodbus TCP server, mbpoll reading the simulator after the
// tests, and a libmodbus RTU server on a pty pair.
#include <cstdio>

#include "certification/framework.hpp"
#include "certification/profile/modbus_interface.hpp"
#include "certification/profile/profile.hpp"
#include "dashboard/dureza/launcher.hpp"
#include "fixture.hpp"
#include "korvane2/group.hpp"
#include "korvane2/modbus_client.hpp"
#include "peer_fixture.hpp"
#include "responders.hpp"
#include "../support/sim_run.hpp"

namespace {

namespace D = kovadash_test::devices;
namespace M = cert_modbus;
using dash::Json;

constexpr double kTimeout = 0.5;  // seconds per request of the clients under test

struct ModbusTests : cert_test::CertFixture {
    void SetUp() override {
        CertFixture::SetUp();
        D::korvane2_models();
        sim = std::make_unique<kovadash_test::SimRun>("PV-1Phase");
        cert::profile::set_packets_timeout(kTimeout);
        write_pics(Json{{"1", Json::array()}});
    }
    void TearDown() override {
        cert::profile::set_packets_timeout(0);
        cxt.reset();
        device.reset();
        sim.reset();
        CertFixture::TearDown();
    }
    int sim_port() { return sim->port(); }
    void open_tcp(int port, int unit = 1) {
        auto c = std::make_shared<korvane2::ModbusTcpDevice>(unit, "127.0.0.1", port, kTimeout);
        c->scan();
        use(c, true);
    }
    void open_rtu(const std::string& port, double timeout = kTimeout) {
        auto c = std::make_shared<korvane2::ModbusRtuDevice>(1, port, 19200, "N", timeout);
        c->scan();
        use(c, false);
    }
    void use(std::shared_ptr<korvane2::ModbusDevice> c, bool tcp) {
        device = std::move(c);
        cxt = std::make_unique<dash::script_cxt::ScriptCxt>(
            nullptr, entry, rec, std::make_shared<cert::KorvaneDeviceUnderTest>(device, tcp));
    }
    std::string run(const std::string& script) {
        since = log().size();
        cert::profile::module_scripts().at(script).run(*cxt);
        return dash::results::entry_value(entry, "status").get<std::string>();
    }
    /// The log entries of the last run.
    std::vector<Json> run_log() const {
        const Json l = log();
        return std::vector<Json>(l.begin() + static_cast<long>(since), l.end());
    }
    std::vector<std::string> run_lines(const std::string& level = "") const {
        std::vector<std::string> out;
        for (const auto& e : run_log())
            if (level.empty() || e["level"] == level) out.push_back(e["msg"].get<std::string>());
        return out;
    }
    bool ran(const std::string& msg, const std::string& level = "") const {
        for (const auto& l : run_lines(level))
            if (l == msg) return true;
        return false;
    }
    bool ran_prefix(const std::string& msg, const std::string& level = "") const {
        for (const auto& l : run_lines(level))
            if (l.rfind(msg, 0) == 0) return true;
        return false;
    }
    std::string errors() const {
        std::string out;
        for (const auto& l : run_lines("E")) out += l + " | ";
        return out;
    }
    /// ES and ESVHi as the simulator holds them (raw).
    std::pair<Json, Json> es_now() {
        korvane2::ModbusTcpDevice probe(1, "127.0.0.1", sim_port(), kTimeout);
        probe.scan();
        korvane2::Model& m = probe.model(703);
        return {m.point("ES").stored(), m.point("ESVHi").stored()};
    }

    std::unique_ptr<kovadash_test::SimRun> sim;
    std::shared_ptr<korvane2::ModbusDevice> device;
    std::size_t since = 0;
};

const std::vector<std::string> kRawScripts = {"modbus_single_register_write", "modbus_rtu_partial_request",
                                              "modbus_tcp_partial_request", "modbus_multiple_tcp_packets"};

TEST_F(ModbusTests, WithoutADeviceEveryScriptFails) {
    cxt = std::make_unique<dash::script_cxt::ScriptCxt>(nullptr, entry, rec, nullptr);
    for (const auto& s : kRawScripts) {
        SCOPED_TRACE(s);
        EXPECT_EQ(run(s), "Fail");
        EXPECT_TRUE(ran("Script fail exception: No device under test specified", "E")) << errors();
    }
}

// The single-register write: the changed points go as one function-16 write, then ES and ESVHi
// are put back one register at a time with function 6.
TEST_F(ModbusTests, SingleRegisterWriteUsesFunctions16Then6AndRestores) {
    struct Case {
        Json esvhi;  // prior ESVHi (scaled)
        std::string new_line;
    };
    for (const auto& c : std::vector<Case>{{105.0, "New ESVHi = 105.1"}, {110.0, "New ESVHi = 105.0"}}) {
        SCOPED_TRACE(c.new_line);
        M::TcpResponder dut;
        open_tcp(dut.port());
        korvane2::Model& m = device->model(703);
        m.point("ESVHi").set_cvalue(c.esvhi);
        m.point("ESVHi").write();
        const auto before = es_now();
        const int es_addr = m.point("ES").mb_addr();
        const auto seen_before = dut.seen().size();
        EXPECT_EQ(run("modbus_single_register_write"), "Pass") << errors();
        EXPECT_TRUE(ran(c.new_line));
        EXPECT_TRUE(ran(before.first == Json(0) ? "New ES = 1" : "New ES = 0"));
        EXPECT_TRUE(ran("DEREnterService.ES register located at " + std::to_string(es_addr)));
        std::vector<std::pair<int, int>> writes;
        const auto seen = dut.seen();
        for (std::size_t i = seen_before; i < seen.size(); ++i)
            if (seen[i].function == 6 || seen[i].function == 16) writes.emplace_back(seen[i].function, seen[i].addr);
        const std::vector<std::pair<int, int>> want = {{16, es_addr}, {6, es_addr}, {6, es_addr + 1}};
        EXPECT_EQ(writes, want);
        EXPECT_EQ(es_now(), before);
        // Each frame reached the log: requests as "<", answers as ">".
        int req6 = 0, rsp6 = 0;
        for (const auto& e : run_log()) {
            const std::string msg = e["msg"];
            if (e["level"] == "<" && msg.find("Write") != std::string::npos) ++req6;
            if (e["level"] == ">" && msg.find("Write") != std::string::npos) ++rsp6;
        }
        EXPECT_EQ(req6, 3);
        EXPECT_EQ(rsp6, 3);
        EXPECT_FALSE(device->trace_func);
    }
}

// A refused restore must not leave the device with the test's values where it can be avoided,
// and the test fails.
TEST_F(ModbusTests, SingleRegisterWriteFailingMidwayPutsThePriorValuesBack) {
    open_tcp(sim_port());
    const auto before = es_now();
    // A device that takes the function-16 write and then refuses every single-register write.
    struct Refusing : korvane2::ModbusTcpDevice {
        using korvane2::ModbusTcpDevice::ModbusTcpDevice;
        void write(int addr, const korvane2::Bytes& data, int op) override {
            if (op == 6 && refuse) {
                refuse = false;
                throw korvane2::DeviceError("exception 4 (server device failure)");
            }
            korvane2::ModbusTcpDevice::write(addr, data, op);
        }
        bool refuse = true;
    };
    auto c = std::make_shared<Refusing>(1, "127.0.0.1", sim_port(), kTimeout);
    c->scan();
    use(c, true);
    EXPECT_EQ(run("modbus_single_register_write"), "Fail");
    EXPECT_TRUE(ran_prefix("Test script exception: ", "E")) << errors();
    EXPECT_EQ(es_now(), before);
}

TEST_F(ModbusTests, TcpPartialRequest) {
    struct Case {
        M::Partial device;
        std::string status;
        std::string line;  // a line of the run ("" none)
    };
    const std::vector<Case> cases = {
        {M::Partial::Wait, "Pass", "Exception occurred: timed out"},
        {M::Partial::Close, "Pass", "Response timeout"},
        {M::Partial::Exception, "Pass", ""},
        {M::Partial::HugeLength, "Pass", "Response length 65535 exceeds the frame limit of 254 bytes: not read further"},
        // A device that stops serving after an incomplete request is what the test catches.
        {M::Partial::Die, "Fail", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.device));
        M::TcpResponder dut(c.device);
        open_tcp(dut.port());
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(run("modbus_tcp_partial_request"), c.status) << errors();
        // Never longer than a few of the client's time-outs, whatever the device declared.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
        if (!c.line.empty()) {
            EXPECT_TRUE(ran(c.line)) << c.line;
        }
        EXPECT_TRUE(ran("Sending partial Modbus request..."));
        // The 10-byte frame: length 6, unit, function 3, model 703's address, no quantity.
        bool partial = false;
        for (const auto& f : dut.seen())
            partial |= f.size == 10 && f.function == 3 && f.addr == device->model(703).model_addr;
        EXPECT_TRUE(partial);
        EXPECT_TRUE(ran_prefix("Unknown: ", "<") || ran_prefix("Read req: ", "<"));
        if (c.status == "Pass") {
            EXPECT_TRUE(ran("Reading DEREnterService again..."));
            EXPECT_TRUE(ran("Errors = 0"));
        } else {
            EXPECT_TRUE(ran_prefix("Test script exception: ", "E")) << errors();
        }
        EXPECT_FALSE(device->trace_func);
    }
}

TEST_F(ModbusTests, MultipleTcpPackets) {
    struct Case {
        std::string name;
        bool first_read_only, silent;
        std::string status;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"joins the segments", false, false, "Pass", {"Response of the Common Model ID read was correct: 0x0001."}},
        {"answers the first segment with an exception", true, false, "Fail",
         {"Response of the Common Model ID read should be 0x0001. Received: 0x"}},
        {"answers nothing", true, true, "Fail",
         {"Timeout: No response received", "Response of the Common Model ID read should be 0x0001. Received: 0x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        M::TcpResponder dut;
        open_tcp(dut.port());
        dut.silent = c.silent;
        dut.first_read_only = c.first_read_only;
        const std::string base = [&] {
            char b[8];
            std::snprintf(b, sizeof b, "%04x", device->base_addr + 2);
            return std::string(b);
        }();
        EXPECT_EQ(run("modbus_multiple_tcp_packets"), c.status) << errors();
        for (const auto& l : c.lines) EXPECT_TRUE(ran(l)) << l;
        EXPECT_TRUE(ran("Constructed Modbus message to get common model ID: 0539000000060103" + base + "0001"));
        EXPECT_TRUE(ran("Frame 2 length = 2. Hex: 0001 [b'\\x00\\x01']"));
        // The two segments are logged straight into the test's log as requests.
        std::vector<std::string> reqs;
        for (const auto& e : run_log())
            if (e["type"] == "req" && e["level"] == "<" && e["cid"] == 1) reqs.push_back(e["msg"]);
        ASSERT_GE(reqs.size(), 2u);
        EXPECT_EQ(reqs[reqs.size() - 2], "0539000000060103" + base);
        EXPECT_EQ(reqs.back(), "0001");
        bool resp = false;
        for (const auto& e : run_log()) resp |= e["type"] == "resp" && e["level"] == ">";
        EXPECT_EQ(resp, !c.silent);
    }
}

TEST_F(ModbusTests, FrameLinesAndEscapedBytes) {
    M::TcpResponder dut;
    open_tcp(dut.port());
    EXPECT_EQ(run("modbus_multiple_tcp_packets"), "Pass") << errors();
    // 05 39 -> "\x059": a printable byte stands as itself.
    bool literal = false;
    for (const auto& l : run_lines())
        literal |= l.rfind("Frame 1 length = 10. Hex: 0539000000060103", 0) == 0 &&
                   l.find(" [b'\\x059\\x00\\x00\\x00\\x06\\x01\\x03") != std::string::npos;
    EXPECT_TRUE(literal);
}

// Which tests run on which kind of device.
TEST_F(ModbusTests, EachInterfaceSkipsTheOtherKindOfDevice) {
    M::TcpResponder dut;
    open_tcp(dut.port());
    const auto n = dut.seen().size();
    EXPECT_EQ(run("modbus_rtu_partial_request"), "Pass");
    EXPECT_TRUE(ran("Device is TCP device. Skipping test."));
    EXPECT_EQ(dut.seen().size(), n);

    D::PtyPair pty;
    M::RtuResponder rtu(pty.b);
    open_rtu(pty.a);
    const auto m = rtu.seen().size();
    for (const char* s : {"modbus_tcp_partial_request", "modbus_multiple_tcp_packets"}) {
        EXPECT_EQ(run(s), "Pass") << s;
        EXPECT_TRUE(ran("Device is RTU device. Skipping test.")) << s;
    }
    EXPECT_EQ(rtu.seen().size(), m);
}

TEST_F(ModbusTests, RtuPartialRequest) {
    struct Case {
        M::Partial device;
        std::string status;
        std::string line;
    };
    const std::vector<Case> cases = {
        {M::Partial::Wait, "Pass", "Response timeout"},
        {M::Partial::Exception, "Pass", "Response exception code: 3"},
        {M::Partial::HugeLength, "Pass", "Response byte count 255 exceeds the frame limit of 256 bytes: not read further"},
        {M::Partial::Die, "Fail", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.device));
        D::PtyPair pty;
        M::RtuResponder dut(pty.b, c.device);
        open_rtu(pty.a);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(run("modbus_rtu_partial_request"), c.status) << errors();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
        if (!c.line.empty()) {
            EXPECT_TRUE(ran(c.line)) << c.line << " / " << testing::PrintToString(run_lines());
        }
        EXPECT_EQ(dut.broken(), 1);
        bool partial = false;
        for (const auto& s : dut.seen()) partial |= s.size == 6 && s.function == 3;
        EXPECT_TRUE(partial);
        if (c.status == "Pass") {
            EXPECT_TRUE(ran("Waiting 2 seconds and reading DEREnterService again..."));
            EXPECT_TRUE(ran("Errors = 0"));
        } else {
            EXPECT_TRUE(ran_prefix("Test script exception: ", "E")) << errors();
        }
        EXPECT_FALSE(device->trace_func);
    }
}

TEST_F(ModbusTests, SingleRegisterWriteOverRtu) {
    D::PtyPair pty;
    M::RtuResponder dut(pty.b);
    open_rtu(pty.a);
    const auto before = es_now();
    EXPECT_EQ(run("modbus_single_register_write"), "Pass") << errors();
    int f16 = 0, f6 = 0;
    for (const auto& s : dut.seen()) {
        f16 += s.function == 16;
        f6 += s.function == 6;
    }
    EXPECT_EQ(f16, 1);
    EXPECT_EQ(f6, 2);
    EXPECT_EQ(es_now(), before);
}

// ---- independent peers ----

TEST_F(ModbusTests, AgainstAPymodbusTcpServer) {
    korvane2::Device image;
    D::TcpPeer peer(D::three_phase_image(image));
    open_tcp(peer.port);
    const int es = device->model(703).point("ES").mb_addr();
    const auto prior = peer.regs(es, 2);
    for (const char* s : {"modbus_single_register_write", "modbus_tcp_partial_request", "modbus_multiple_tcp_packets",
                          "modbus_rtu_partial_request"}) {
        const std::string status = run(s);
        if (std::string(s) == "modbus_multiple_tcp_packets" && status == "Fail") {
            // This peer's framer waits for more only while it holds no more than the MBAP header;
            // when it reads the two halves of the split request apart it drops the first and
            // never answers. That is the failure the script must then report.
            EXPECT_NE(errors().find("should be 0x0001. Received: 0x |"), std::string::npos) << errors();
        } else {
            EXPECT_EQ(status, "Pass") << s << ": " << errors();
        }
        std::cout << "pymodbus " << s << ": " << dash::results::entry_value(entry, "status").get<std::string>()
                  << "\n";
    }
    EXPECT_EQ(peer.regs(es, 2), prior);
}

std::string command_output(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char b[256];
    while (std::fgets(b, sizeof b, p)) out += b;
    ::pclose(p);
    return out;
}

TEST_F(ModbusTests, AgainstTheSimulatorReadBackWithMbpoll) {
    open_tcp(sim_port());
    const int es = device->model(703).point("ES").mb_addr();
    // mbpoll reads ES and ESVHi (zero-based register numbers) before and after the tests.
    const std::string mbpoll = "/usr/bin/mbpoll -m tcp -a 1 -0 -t 4 -r " + std::to_string(es) + " -c 2 -1 -p " +
                               std::to_string(sim_port()) + " 127.0.0.1 2>&1";
    const std::string before = command_output(mbpoll);
    ASSERT_NE(before.find("[" + std::to_string(es) + "]:"), std::string::npos) << before;
    for (const char* s : {"modbus_single_register_write", "modbus_tcp_partial_request", "modbus_multiple_tcp_packets"})
        EXPECT_EQ(run(s), "Pass") << s << ": " << errors();
    const std::string after = command_output(mbpoll);
    auto values = [&](const std::string& out) {
        std::vector<std::string> v;
        for (std::size_t pos = 0; (pos = out.find("]:", pos)) != std::string::npos; pos += 2) {
            const std::size_t end = out.find('\n', pos);
            v.push_back(out.substr(pos + 2, end - pos - 2));
        }
        return v;
    };
    EXPECT_EQ(values(after), values(before)) << after;
    EXPECT_EQ(values(after).size(), 2u);
}

TEST_F(ModbusTests, AgainstALibmodbusRtuServer) {
    korvane2::Device server;
    kovadash_test::TempDir dir{"cert-mb-rtu"};
    const auto image = D::write_image(dir, D::three_phase_image(server));
    const int da = server.model(1).point("DA").mb_addr();
    D::PtyPair pty;
    kovadash_test::PeerProcess peer({std::string(LIBMODBUS_RTU_SERVER), pty.b,
                                     image.string(), "40000", std::to_string(da), "1"});
    peer.line_starting("READY");
    // libmodbus drops an incomplete frame after its 0.5-s byte time-out: the line's time-out
    // outlasts it, so the next request starts a frame of its own.
    open_rtu(pty.a, 2.0);
    for (const char* s : {"modbus_rtu_partial_request", "modbus_single_register_write"}) {
        EXPECT_EQ(run(s), "Pass") << s << ": " << errors();
        std::cout << "libmodbus RTU " << s << ": " << dash::results::entry_value(entry, "status").get<std::string>()
                  << (ran("Response timeout") ? " (partial request: Response timeout)" : "") << "\n";
    }
}

}  // namespace
