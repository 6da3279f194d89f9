// The device-address check against an independent Modbus RTU peer: a libmodbus server on a
// socat pty pair that takes a written address (also from a broadcast) and refuses address 0.
#include "certification/checks.hpp"
#include "fixture.hpp"
#include "korvane2/modbus_client.hpp"
#include "peer_fixture.hpp"

namespace {

namespace D = kovadash_test::devices;
using dash::Json;

struct DaRtu : cert_test::CertFixture {
    void SetUp() override {
        CertFixture::SetUp();
        D::korvane2_models();
        korvane2::Device server;
        image = D::write_image(dir, D::three_phase_image(server));
        da_reg = server.model(1).point("DA").mb_addr();
    }
    /// Starts the peer at `address` and opens our client on the other end of the pair.
    void start(int address) {
        peer = std::make_unique<kovadash_test::PeerProcess>(std::vector<std::string>{
            std::string(KOVADASH_TEST_BIN_DIR) + "/libmodbus_rtu_server", pty.b, image.string(),
            "40000", std::to_string(da_reg), std::to_string(address)});
        peer->line_starting("READY");
        client = std::make_shared<korvane2::ModbusRtuDevice>(address, pty.a, 19200, "N", 1.0);
        client->scan();
        cxt = std::make_unique<dash::script_cxt::ScriptCxt>(
            nullptr, entry, rec, std::make_shared<cert::KorvaneDeviceUnderTest>(client, true));
    }
    /// The DA register as the peer holds it, read by a fresh client at `address`.
    Json da_at(int address) {
        korvane2::ModbusRtuDevice probe(address, pty.a, 19200, "N", 1.0);
        probe.scan();
        return probe.model(1).point("DA").stored();
    }
    kovadash_test::TempDir dir{"cert-rtu"};
    std::filesystem::path image;
    int da_reg = 0;
    D::PtyPair pty;
    std::unique_ptr<kovadash_test::PeerProcess> peer;
    std::shared_ptr<korvane2::ModbusRtuDevice> client;
};

TEST_F(DaRtu, ReaddressesTheDeviceIncludingByBroadcastAndRestoresIt) {
    start(1);
    korvane2::Point& da = client->model(1).point("DA");
    cert::Log log(cxt.get());
    cert::da_check(*client, da, log, *cxt, "DA", "uint16", 1, 247, {1, 62, 124, 185, 247});
    EXPECT_TRUE(log.errors.empty()) << log.errors.front();
    for (int v : {62, 124, 185})
        EXPECT_TRUE(has_line("Verified DA = " + std::to_string(v), "D")) << v;
    // The last address goes out as a broadcast and the device answers at it.
    EXPECT_TRUE(has_line("Final Point: Attempting to adjust DA using the Broadcast Modbus ID (0)"));
    EXPECT_TRUE(has_line("Verified DA = 247", "D"));
    EXPECT_TRUE(has_line("A broadcast write re-addresses every device on the serial line, "
                         "not only the device under test", "W"));
    // A serial device refuses address 0 and is left at its prior address.
    EXPECT_TRUE(has_line("EUT rejected a Modbus Device ID of 0.", "D"));
    EXPECT_EQ(client->slave_id, 1);
    client->disconnect();
    EXPECT_EQ(da_at(1), Json(1));
}

TEST_F(DaRtu, RestoresADeviceStartedAtAnotherAddress) {
    start(17);
    korvane2::Point& da = client->model(1).point("DA");
    cert::Log log(cxt.get());
    cert::da_check(*client, da, log, *cxt, "DA", "uint16", 1, 247, {1, 100, 247});
    EXPECT_TRUE(log.errors.empty()) << log.errors.front();
    EXPECT_TRUE(has_line("Verified DA = 1", "D"));
    EXPECT_TRUE(has_line("Verified DA = 247", "D"));
    EXPECT_EQ(client->slave_id, 17);
    client->disconnect();
    EXPECT_EQ(da_at(17), Json(17));
}

}  // namespace
