// ModelTest1 against an independent Modbus/TCP peer (python3-pymodbus serving the built-in
// three-phase configuration): a correct device passes, faults fail with the profile's texts,
// and every frame reaches the test log through the trace hook.
#include "certification/model_test.hpp"
#include "dashboard/dureza/launcher.hpp"
#include "../support/sim_run.hpp"
#include "fixture.hpp"
#include "korvane2/modbus_client.hpp"
#include "peer_fixture.hpp"

namespace {

namespace D = kovadash_test::devices;
using dash::Json;

struct PeerTests : cert_test::CertFixture {
    void SetUp() override {
        CertFixture::SetUp();
        D::korvane2_models();
    }
    /// Serves the three-phase device (edited by `edit`) from a pymodbus peer and opens it.
    void serve(const std::function<void(Json&)>& edit = {}) {
        Json record = dash::json_parse(
            dash::read_file(D::source_dir() / "tests/korvane2/data/device_1547_three_phase.json"));
        if (edit) edit(record);
        korvane2::Device server;
        server._set_dict(record);
        peer = std::make_unique<D::TcpPeer>(korvane2::encode_device(server));
        open(peer->port);
    }
    void open(int port) {
        client = std::make_shared<korvane2::ModbusTcpDevice>(1, "127.0.0.1", port, 5.0);
        client->scan();
        cxt = std::make_unique<dash::script_cxt::ScriptCxt>(
            nullptr, entry, rec, std::make_shared<cert::KorvaneDeviceUnderTest>(client, true));
    }
    /// A PICS workbook that states what the device holds.
    void pics_from_device(const std::function<void(Json&)>& edit_rows = {}) {
        Json rows = Json::array();
        korvane2::Model& m = client->model(1);
        for (const auto& p : m.points()) {
            Json v = p->is_impl() ? p->stored() : Json("unimplemented");
            if (p->name() == "DA") v = "supported";
            Json row = {m.model_addr + p->offset(), p->name(), nullptr, v,
                        p->pdef().value("access", Json("R")), nullptr, nullptr};
            if (p->name() == "DA") row[5] = 1, row[6] = 247;
            rows.push_back(row);
        }
        if (edit_rows) edit_rows(rows);
        write_pics(Json{{"1", rows}});
    }
    std::unique_ptr<D::TcpPeer> peer;
    std::shared_ptr<korvane2::ModbusTcpDevice> client;
};

TEST_F(PeerTests, Model1PassesOnACorrectDevice) {
    serve();
    pics_from_device();
    using M = std::string (cert::ModelTest1::*)();
    for (M m : std::vector<M>{&cert::ModelTest1::verify_common, &cert::ModelTest1::verify,
                              &cert::ModelTest1::values, &cert::ModelTest1::scale_factors,
                              &cert::ModelTest1::rejection, &cert::ModelTest1::mandatory_points,
                              &cert::ModelTest1::bulk_read}) {
        cert::ModelTest1 t(*cxt);
        EXPECT_EQ((t.*m)(), "Pass") << (t.log.errors.empty() ? "" : t.log.errors.front());
    }
    // The rejection test wrote 248 to DA, saw it accepted and wrote the prior address back.
    EXPECT_TRUE(has_line("Point DA. Allowed a write of 248", "W"));
    EXPECT_EQ(peer->regs(client->model(1).point("DA").mb_addr(), 1), std::vector<int>{1});
    bool req = false, rsp = false;
    for (const auto& e : log()) {
        req |= e["level"] == "<" && e["msg"].get<std::string>().rfind("Read req: ", 0) == 0 && e["cid"] == 1;
        rsp |= e["level"] == ">" && e["msg"].get<std::string>().rfind("Read rsp: ", 0) == 0;
    }
    EXPECT_TRUE(req);
    EXPECT_TRUE(rsp);
    EXPECT_FALSE(client->trace_func);
}

TEST_F(PeerTests, FaultsFailWithTheProfilesTexts) {
    serve([](Json& record) {
        for (auto& m : record["models"])
            if (m["ID"] == 1) m["SN"] = nullptr;
    });
    pics_from_device([](Json& rows) {
        for (auto& r : rows)
            if (r[1] == "Md") r[3] = "Another model";
    });
    cert::ModelTest1 mand(*cxt);
    EXPECT_EQ(mand.mandatory_points(), "Fail");
    EXPECT_NE(std::find(mand.log.errors.begin(), mand.log.errors.end(), "Point SN is mandatory and not implemented!"),
              mand.log.errors.end());
    cert::ModelTest1 common(*cxt);
    EXPECT_EQ(common.verify_common(), "Fail");
    EXPECT_EQ(common.log.errors.size(), 1u);
    EXPECT_EQ(common.log.errors.front().rfind("Md value mismatch - value: ", 0), 0u);
}

using kovadash_test::SimRun;

TEST_F(PeerTests, Model1PassesOnTheSimulatedDer) {
    for (const char* type : {"PV-3Phase", "PV-1Phase"}) {
        SimRun sim(type);
        open(sim.port());
        pics_from_device();
        using M = std::string (cert::ModelTest1::*)();
        for (M m : std::vector<M>{&cert::ModelTest1::verify_common, &cert::ModelTest1::verify,
                                  &cert::ModelTest1::values, &cert::ModelTest1::scale_factors,
                                  &cert::ModelTest1::rejection, &cert::ModelTest1::mandatory_points,
                                  &cert::ModelTest1::bulk_read}) {
            cert::ModelTest1 t(*cxt);
            EXPECT_EQ((t.*m)(), "Pass") << type << ": " << (t.log.errors.empty() ? "" : t.log.errors.front());
        }
        // Whatever the device made of the rejected address, it answers at its own one.
        korvane2::Point& da = client->model(1).point("DA");
        da.read();
        EXPECT_EQ(da.stored(), Json(1)) << type;
        cxt.reset();
        client.reset();
    }
}

}  // namespace
