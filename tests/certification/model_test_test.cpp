#include "certification/model_test.hpp"

#include "certification/tables.hpp"
#include "fixture.hpp"
#include "korvane2/error.hpp"
#include "korvane2/group.hpp"

namespace {

using cert::testing::Behaviour;
using dash::Json;

struct ModelTests : cert_test::CertFixture {
    void SetUp() override {
        CertFixture::SetUp();
        use_device(cert_test::device_record({1, 701, 705}));
    }
    void pics(std::map<std::string, Json> edits = {}) {
        Json rows = Json::array();
        for (auto row : pics_rows(1)) {
            if (row[1] == "DA") row[3] = "supported";
            if (auto e = edits.find(row[1]); e != edits.end())
                for (const auto& [col, v] : e->second.items()) row[std::stoi(col)] = v;
            rows.push_back(row);
        }
        Json sheets = {{"1", rows}};
        for (int mid : {701, 705, 711})
            if (dev->find_model(mid)) sheets[std::to_string(mid)] = pics_rows(mid);
        write_pics(sheets);
    }
};

TEST_F(ModelTests, ConstructorFailsWithoutDeviceOrModel) {
    pics();
    dash::script_cxt::ScriptCxt none(nullptr, entry, rec, nullptr);
    try {
        cert::ModelTest1 t(none);
        FAIL();
    } catch (const dash::script_cxt::ScriptFail& e) {
        EXPECT_STREQ(e.what(), "No device under test specified");
    }
    try {
        cert::ModelTest t(702, *cxt);
        FAIL();
    } catch (const dash::script_cxt::ScriptFail& e) {
        EXPECT_STREQ(e.what(), "Unable to load model 702 from the device under test");
    }
}

TEST_F(ModelTests, Model1OnACorrectDevicePassesEveryBaseTest) {
    pics({{"DA", {{"5", 1}, {"6", 247}}}});
    using M = std::string (cert::ModelTest1::*)();
    for (M m : std::vector<M>{&cert::ModelTest1::verify_common, &cert::ModelTest1::values, &cert::ModelTest1::scale_factors,
                &cert::ModelTest1::rejection, &cert::ModelTest1::mandatory_points, &cert::ModelTest1::bulk_read}) {
        cert::ModelTest1 t(*cxt);
        EXPECT_EQ((t.*m)(), "Pass") << t.log.errors.size() << (t.log.errors.empty() ? "" : t.log.errors.front());
    }
    EXPECT_TRUE(has_line("Verified DA (uint16) => \"1\" matches PICS"));
    EXPECT_TRUE(has_line("Verified Mn (string) => \"Halvorn\" matches PICS"));
    // values on a TCP device writes nothing; rejection found DA accepting 248 (a warning only).
    EXPECT_TRUE(has_line("Point DA. Allowed a write of 248", "W"));
    EXPECT_EQ(dev->get(1, "DA"), Json(1));
    // The frame's trace hook is cleared after each test.
    EXPECT_EQ(cert::trace_cxt(), nullptr);
    EXPECT_FALSE(dev->trace_func);
}

TEST_F(ModelTests, VerifyCommonFailsWithThePartsTexts) {
    pics({{"Mn", {{"3", "supported"}}}});
    dev->model(1).point("DA").store(0);
    cert::ModelTest1 t(*cxt);
    EXPECT_EQ(t.verify_common(), "Fail");
    const std::vector<std::string> want = {"Mn value mismatch - value: Halvorn - PICS: supported",
                                           "DA value mismatch - value: 0 - PICS: supported"};
    EXPECT_EQ(t.log.errors, want);
    EXPECT_TRUE(has_line("Errors = 2\n", "E"));
}

TEST_F(ModelTests, MissingMandatoryPointAndWrongScaleFactorFail) {
    pics();
    dev->set(1, "SN", nullptr);
    dev->model(1).read();
    cert::ModelTest1 t(*cxt);
    EXPECT_EQ(t.mandatory_points(), "Fail");
    EXPECT_EQ(t.log.errors.back(),
              "Point SN is mandatory and not implemented! See \"Korvane Modbus IEEE 1547-2018 Profile Specification "
              "and Implementation Guide\".");
    dev->set(701, "V_SF", -3);
    cert::ModelTest t701(701, *cxt);
    EXPECT_EQ(t701.scale_factors(), "Fail");
    EXPECT_EQ(t701.log.errors, std::vector<std::string>{
                                   "Point value range error - point: V_SF. value (-3) less than min (-2)"});
}

TEST_F(ModelTests, ValuesOnASerialDeviceChangesTheAddress) {
    pics({{"DA", {{"5", 1}, {"6", 247}}}});
    dev->serial = true;
    dev->on_write(1, "DA", [](cert::testing::FakeDevice& d, const Json& v) {
        if (v == Json(0)) d.set(1, "DA", 1);
    });
    cert::ModelTest1 t(*cxt);
    EXPECT_EQ(t.values(), "Pass") << (t.log.errors.empty() ? "" : t.log.errors.front());
    EXPECT_TRUE(has_line("Reconnecting to device with new Modbus Device ID = 62"));
    EXPECT_EQ(dev->get(1, "DA"), Json(1));
    pics();
    cert::ModelTest1 t2(*cxt);
    EXPECT_EQ(t2.values(), "Fail");
    EXPECT_EQ(t2.log.errors, std::vector<std::string>{"Value range not set - point: DA"});
}

TEST_F(ModelTests, BulkReadTakesTheWholeModelInBlocks) {
    pics();
    cert::ModelTest t(701, *cxt);
    dev->requests.clear();
    EXPECT_EQ(t.bulk_read(), "Pass");
    korvane2::Model& m = dev->model(701);
    const int len = m.point("L").stored().get<int>() + 2;
    std::vector<std::pair<int, int>> reads;
    bool after_scan = false;
    for (const auto& r : dev->requests) {
        if (r.addr == m.model_addr && r.count == std::min(125, len)) after_scan = true;
        if (after_scan) reads.emplace_back(r.addr, r.count);
    }
    ASSERT_FALSE(reads.empty());
    int covered = 0;
    for (const auto& [a, c] : reads) covered += c;
    EXPECT_GE(covered, len);
    EXPECT_TRUE(has_line("Reading registers " + std::to_string(m.model_addr) + " to " +
                         std::to_string(m.model_addr + std::min(125, len) - 1)));
    // A device failing in the model's last register does not pass.
    dev->fail_reads_from(m.model_addr + len - 1);
    cert::ModelTest t2(701, *cxt);
    EXPECT_THROW(t2.bulk_read(), korvane2::KorvaneError);  // the rescan reads the whole map
}

TEST_F(ModelTests, CurveErrorAndReadOnlyCurves) {
    pics();
    struct Case {
        std::vector<Json> results;
        Behaviour req;
        const char* status;
    };
    for (const Case& c : {Case{{2}, Behaviour::Accept, "Pass"}, Case{{0}, Behaviour::Accept, "Fail"},
                          Case{{0}, Behaviour::Refuse, "Pass"}}) {
        dev->adoption_results(705, c.results);
        dev->behave(705, "AdptCrvReq", c.req);
        cert::ModelTest t(705, *cxt);
        EXPECT_EQ(t.curve_error(), c.status);
        if (std::string(c.status) == "Fail") {
            EXPECT_EQ(t.log.errors, std::vector<std::string>{"Adopt curve did not fail for Curve 4"});
        }
    }
    EXPECT_TRUE(has_line("Found 3 curves. Writing AdptCrvReq to 4"));
    EXPECT_TRUE(has_line("Adoption still processing. Waiting 5 seconds to recheck..."));
    dev->behave(705, "AdptCrvReq", Behaviour::Accept);

    // The first curve is read-only; a device that keeps it passes, one that takes the writes fails.
    for (const auto& row : cert::READONLY().at(705))
        dev->behave(705, "Crv[0]." + row.path, Behaviour::Ignore);
    cert::ModelTest ok(705, *cxt);
    EXPECT_EQ(ok.write_readonly(), "Pass") << (ok.log.errors.empty() ? "" : ok.log.errors.front());
    EXPECT_TRUE(has_line("Found 1 read-only curves/controls"));
    EXPECT_EQ(dev->get(705, "Crv[2].Pt[1].V"), Json(9670));
    EXPECT_EQ(dev->get(705, "AdptCrvReq"), Json(3));
    for (const auto& row : cert::READONLY().at(705))
        dev->behave(705, "Crv[0]." + row.path, Behaviour::Accept);
    cert::ModelTest bad(705, *cxt);
    EXPECT_EQ(bad.write_readonly(), "Fail");
    EXPECT_EQ(bad.log.errors.front(),
              "Read-only curve 1 was written for Pt ActPt. Orig value = 4, attempted write value = 3");
}

TEST_F(ModelTests, AValueThatCannotBeEncodedIsReportedNotSent) {
    // At a K_SF of -7 the control's 0.05 is a raw 500000: beyond the uint16 of KOf and KUf.
    Json record = cert_test::device_record({1, 711});
    for (auto& m : record["models"])
        if (m["ID"] == 711) m["K_SF"] = -7;
    use_device(record);
    pics();
    for (const char* p : {"Ctl[0].DbOf", "Ctl[0].DbUf", "Ctl[0].KOf", "Ctl[0].KUf", "Ctl[0].RspTms"})
        dev->behave(711, p, Behaviour::Ignore);
    cert::ModelTest t(711, *cxt);
    EXPECT_EQ(t.write_readonly(), "Fail");
    std::vector<std::string> kof;
    for (const auto& e : t.log.errors)
        if (e.rfind("The value 0.05 of K", 0) == 0) kof.push_back(e.substr(0, 60));
    EXPECT_EQ(kof.size(), 2u) << ::testing::PrintToString(t.log.errors);
    EXPECT_EQ(t.log.errors.front().rfind("The value 0.05 of KOf cannot be encoded as uint16 at scale factor -7: ", 0), 0u);
    // Everything that fits was written into the writable control.
    EXPECT_EQ(dev->get(711, "Ctl[1].DbOf"), Json(36));
    EXPECT_EQ(dev->get(711, "Ctl[1].KOf"), Json(41));
    EXPECT_EQ(dev->get(711, "AdptCtlReq"), Json(2));
    EXPECT_TRUE(has_line("Testing read-only control 1"));
}

}  // namespace
