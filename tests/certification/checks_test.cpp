#include "certification/checks.hpp"

#include "certification/tables.hpp"
#include "fixture.hpp"
#include "korvane2/group.hpp"
#include "korvane2/modbus_client.hpp"

namespace {

using cert::testing::Behaviour;
using dash::Json;

struct Checks : cert_test::CertFixture {
    void SetUp() override {
        CertFixture::SetUp();
        use_device(cert_test::device_record({1, 701, 703, 704, 705}));
    }
    /// Writes correct PICS sheets of the models, then applies `edit` to the rows by point name.
    void pics(const std::map<int, std::map<std::string, Json>>& edits = {}, const std::set<std::string>& drop = {}) {
        Json sheets = Json::object();
        for (int mid : {1, 701, 703, 704, 705}) {
            Json rows = Json::array();
            for (auto row : pics_rows(mid)) {
                const std::string name = row[1];
                if (drop.count(name)) continue;
                if (auto e = edits.find(mid); e != edits.end())
                    if (auto c = e->second.find(name); c != e->second.end())
                        for (const auto& [col, v] : c->second.items()) row[std::stoi(col)] = v;
                rows.push_back(row);
            }
            sheets[std::to_string(mid)] = rows;
        }
        write_pics(sheets);
    }
    korvane2::Model& model(int mid) { return dev->model(mid); }
};

TEST_F(Checks, VerifyPointsPassesACorrectDeviceAndNamesEachMismatch) {
    pics();
    cert::Log ok(cxt.get());
    cert::verify_points(1, ok, *cxt);
    EXPECT_TRUE(ok.errors.empty()) << ok.errors.front();
    EXPECT_TRUE(has_line("model address = 40002"));
    EXPECT_TRUE(has_line("Verifying Mn (string, R) = \"Halvorn\" --> Skipping string."));
    EXPECT_TRUE(has_line("Verifying DA (uint16, RW) is in the unscaled range [0, 65534]"));

    // Address, value, range, implemented and missing-row faults, each by name.
    pics({{1, {{"DA", {{"0", 1}, {"3", 2}}}, {"ID", {{"3", "supported"}, {"5", 5}, {"6", 9}}}}}}, {"SN"});
    cert::Log log(cxt.get());
    cert::verify_points(1, log, *cxt);
    const std::vector<std::string> want = {"Point value range error - point: ID  value: 1  min: 5  max: 9",
                                           "Point not found in PICS: SN",
                                           "Point address mismatch DA - address: 40068  PICS: 1",
                                           "Point value mismatch DA - value: 1 - PICS: 2"};
    EXPECT_EQ(log.errors, want);

    pics({{1, {{"DA", {{"3", "unimplemented"}}}, {"L", {{"5", 3}}}}}});
    cert::Log log2(cxt.get());
    cert::verify_points(1, log2, *cxt);
    ASSERT_EQ(log2.errors.size(), 1u);
    EXPECT_EQ(log2.errors[0], "Point implemented mismatch DA - value: 1 - PICS: unimplemented");
    EXPECT_TRUE(has_line("Verifying L (uint16, R) is in the unscaled range [3, None] --> Skipping this point."));

    dev->fail_reads_from(40068);
    pics();
    cert::Log log3(cxt.get());
    cert::verify_points(1, log3, *cxt);
    ASSERT_EQ(log3.errors.size(), 1u);
    EXPECT_EQ(log3.errors[0].rfind("Error reading point DA: ", 0), 0u) << log3.errors[0];
}

TEST_F(Checks, ScaleFactorBoundsAreInclusiveWithTheProfileLines) {
    cert::Log ok(cxt.get());
    cert::scale_factor_check(701, ok, *cxt);
    EXPECT_TRUE(ok.errors.empty());
    EXPECT_TRUE(has_line(" --> Hz_SF (-3) is in range [-3, -2].", "D"));
    dev->set(701, "Hz_SF", -1);
    dev->set(701, "PF_SF", -4);
    cert::Log log(cxt.get());
    cert::scale_factor_check(701, log, *cxt);
    const std::vector<std::string> want = {
        "Point value range error - point: Hz_SF. value (-1) greater than max (-2)",
        "IEEE 1547-2018 Table 3 requires 10 mHz minimum measurement accuracy",
        "Point value range error - point: PF_SF. value (-4) less than min (-3)"};
    EXPECT_EQ(log.errors, want);
}

TEST_F(Checks, MandatoryPointsJudgeTheLastReadValues) {
    cert::Log ok(cxt.get());
    cert::mandatory_check(701, ok, *cxt);
    EXPECT_TRUE(ok.errors.empty()) << ok.errors.front();
    bool actype = false;
    for (const auto& l : lines()) actype |= l.rfind("Checking mandatory voltage points exist for ACType = ", 0) == 0;
    EXPECT_TRUE(actype);
    model(701).point("W").store(nullptr);
    model(701).point("ACType").store(9);
    cert::Log log(cxt.get());
    cert::mandatory_check(701, log, *cxt);
    // W fails as a Korvane and as an IEEE 1547.1 mandatory point; the bad ACType is named and
    // the three-phase voltage points are asked for.
    ASSERT_GE(log.errors.size(), 3u);
    const std::vector<std::string> head(log.errors.begin(), log.errors.begin() + 3);
    const std::vector<std::string> want = {
        "Point W is mandatory and not implemented!",
        "Point W is mandatory and not implemented! See \"Korvane Modbus IEEE 1547-2018 Profile "
        "Specification and Implementation Guide\".",
        "ACType value 9 is not a position in its symbol list"};
    EXPECT_EQ(head, want);
    // Model 705's zero-indexed curve paths resolve on a correct device.
    cert::Log l705(cxt.get());
    cert::mandatory_check(705, l705, *cxt);
    EXPECT_TRUE(l705.errors.empty()) << l705.errors.front();
    EXPECT_TRUE(has_line(" --> Crv[1].Pt[3].Var is implemented. Scaled value = -40.0.", "D"));
}

TEST_F(Checks, RejectionWarnsOnAcceptedValuesAndWritesThePriorBack) {
    // PFWInj.PF is unsigned: -0.1 cannot be sent; 1.1 is accepted by this device.
    cert::rejection_check(704, *cxt);
    const auto w = lines("W");
    EXPECT_NE(std::find(w.begin(), w.end(), "Point PFWInj.PF. Allowed a write of 1.1"), w.end());
    bool not_sent = false;
    for (const auto& l : w)
        not_sent |= l.rfind("Point PFWInj.PF: the value -0.1 cannot be encoded as uint16 (", 0) == 0 &&
                    l.size() > 10 && l.substr(l.size() - 10) == ", not sent";
    EXPECT_TRUE(not_sent) << ::testing::PrintToString(w);
    EXPECT_NE(std::find(w.begin(), w.end(), "Point PFWAbs.PF unimplemented"), w.end());
    EXPECT_EQ(dev->get(704, "PFWInj.PF"), Json(900));
    EXPECT_TRUE(has_line("Verifying PFWInjEna cannot be set to 2"));
    EXPECT_NE(std::find(w.begin(), w.end(), "Enum values {'0': 'DISABLED', '1': 'ENABLED'}"), w.end());

    // A device that refuses or clamps passes each value.
    dev->behave(704, "PFWInjRvrt.PF", Behaviour::Refuse);
    dev->behave(704, "PFWInj.PF", Behaviour::Clamp, 0, 1000);
    const auto before = lines().size();
    cert::rejection_check(704, *cxt);
    const auto all = lines();
    std::vector<std::string> fresh(all.begin() + static_cast<long>(before), all.end());
    EXPECT_NE(std::find(fresh.begin(), fresh.end(), " --> Pass: Device rejected a PFWInj.PF write to 1.1"), fresh.end());
    bool refused = false;
    for (const auto& l : fresh) refused |= l.rfind(" --> Pass: Error writing 1.1 to PFWInjRvrt.PF: ", 0) == 0;
    EXPECT_TRUE(refused);
}

TEST_F(Checks, WritablePointsAreSweptAndReadBack) {
    pics({{704, {{"WMaxLimPct", {{"5", 0}, {"6", 100}}}, {"WRmp", {{"5", 0}, {"6", 3}}},
                 {"VarRmp", {{"5", 0.5}, {"6", 10}}}}}});
    dev->behave(704, "WRmp", Behaviour::Ignore);
    cert::Log log(cxt.get());
    cert::verify_writable_points(704, log, *cxt);
    EXPECT_TRUE(has_line("Verifying WMaxLimPct (uint16) in unscaled range [0, 1000] using unscaled points = "
                         "[0, 250, 500, 750, 1000]"));
    EXPECT_EQ(dev->get(704, "WMaxLimPct"), Json(1000));
    EXPECT_TRUE(has_line("Verifying PFWInjEna"));
    EXPECT_TRUE(has_line("PICS min range was not converted to int! 0.5", "D"));
    auto& e = log.errors;
    EXPECT_NE(std::find(e.begin(), e.end(), "Error writing value for WRmp - expected (unscaled): 0, found 100"), e.end());
    EXPECT_NE(std::find(e.begin(), e.end(), "Value range not set - point: VarRmp"), e.end());
    EXPECT_NE(std::find(e.begin(), e.end(), "Value range not set - point: WSet"), e.end());
    EXPECT_EQ(std::find(e.begin(), e.end(), "Value range not set - point: WMaxLimPct"), e.end());

    dev->behave(704, "WMaxLimPct", Behaviour::Refuse);
    cert::Log log2(cxt.get());
    cert::verify_writable_points(704, log2, *cxt, {"WRmp", "VarRmp"});
    std::size_t refused = 0;
    for (const auto& m : log2.errors) refused += m.rfind("Error writing value for WMaxLimPct - fake device", 0) == 0;
    EXPECT_EQ(refused, 5u);
}

TEST(ValueRange, QuarterStepsOrEveryValue) {
    using V = std::vector<long long>;
    EXPECT_EQ(cert::value_range(0, 3), (V{0, 1, 2, 3}));
    EXPECT_EQ(cert::value_range(0, 100), (V{0, 25, 50, 75, 100}));
    EXPECT_EQ(cert::value_range(100, 0), (V{100, 75, 50, 25, 0}));
    EXPECT_EQ(cert::value_range(3, 1), V{});
    EXPECT_EQ(cert::value_range(0, 2.5), V{});
    EXPECT_EQ(cert::value_range(nullptr, 4), V{});
}

TEST_F(Checks, ReadbackRetriesOnTheCheckClock) {
    korvane2::Point& p = model(704).point("WRmp");
    dev->requests.clear();
    EXPECT_FALSE(cert::korvane_readback(p, {&p}, {Json(7)}, *cxt, 2, 0.25));
    int reads = 0;
    for (const auto& r : dev->requests) reads += r.op == 3;
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(clock->sleeps, (std::vector<double>{0.25, 0.25}));
    EXPECT_TRUE(has_line("Retrying in 0.25 seconds", "D"));
    EXPECT_TRUE(has_line("Unexpected read at register " + std::to_string(p.mb_addr()) +
                         " Point WRmp - expected: 7, found: 100", "D"));
    EXPECT_TRUE(cert::korvane_readback(p, {&p}, {Json(100)}, *cxt));
}

TEST_F(Checks, DeviceAddressChangeOnASerialLine) {
    dev->serial = true;
    korvane2::Point& da = model(1).point("DA");
    cert::Log log(cxt.get());
    // The probe's address 0 is taken by this device, so the last restore at the prior address
    // gets no answer: that ends the test, as a device left at address 0 must.
    EXPECT_THROW(cert::da_check(*dev, da, log, *cxt, "DA", "uint16", 0, 247, {0, 62, 124, 185, 247}),
                 korvane2::DeviceError);
    EXPECT_TRUE(log.errors.empty()) << log.errors.front();
    EXPECT_TRUE(has_line("Verifying DA (uint16) in unscaled range [0, 247] using unscaled points = [1, 62, 124, 185, 247]"));
    EXPECT_TRUE(has_line("Final Point: Attempting to adjust DA using the Broadcast Modbus ID (0)"));
    EXPECT_TRUE(has_line("Reconnecting to device with new Modbus Device ID = 247"));
    EXPECT_TRUE(has_line("Verified DA = 185", "D"));
    // At address 0 the device no longer answers at its prior address: the probe's read-back fails.
    EXPECT_TRUE(has_line("EUT rejected a Modbus Device ID of 0.", "D"));
    bool broadcast = false;
    for (const auto& r : dev->requests) broadcast |= r.unit == 0 && r.op != 3;
    EXPECT_TRUE(broadcast);
}

TEST_F(Checks, DeviceAddressChangeRestoresADeviceThatRefusesZero) {
    dev->serial = true;
    dev->on_write(1, "DA", [](cert::testing::FakeDevice& d, const Json& v) {
        if (v == Json(0)) d.set(1, "DA", 1);
    });
    korvane2::Point& da = model(1).point("DA");
    cert::Log log(cxt.get());
    cert::da_check(*dev, da, log, *cxt, "DA", "uint16", 1, 247, {1, 62, 124, 185, 247});
    EXPECT_TRUE(log.errors.empty()) << log.errors.front();
    EXPECT_TRUE(has_line("EUT rejected a Modbus Device ID of 0.", "D"));
    EXPECT_EQ(dev->get(1, "DA"), Json(1));
    EXPECT_EQ(dev->unit_id(), 1);
}

}  // namespace
