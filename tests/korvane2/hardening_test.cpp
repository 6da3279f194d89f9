#include "korvane2/group.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "support/temp_home.hpp"
#include "korvane2/client.hpp"
#include "korvane2/error.hpp"
#include "korvane2/mb.hpp"
#include "korvane2/mdef.hpp"
#include "support.hpp"

namespace korvane2 {
namespace {

using Req = ImageDevice::Request;

class Hardening : public ::testing::Test {
protected:
    void SetUp() override { test::use_program_models(); }

    static Bytes image() {
        Device dev;
        dev._set_dict(test::builtin_config("three"));
        return encode_device(dev);
    }
};

// A read stores the device's values: the points are no longer dirty, so the next write sends
// nothing the device already holds (model, group and point reads alike).
TEST_F(Hardening, ReadsLeaveNoPointDirty) {
    ImageDevice dev(image(), 40000);
    dev.scan();
    Model& m = dev.model(705);
    for (Point* p : m.all_points())
        if (p->writable()) p->dirty = true;
    m.read();
    for (Point* p : m.all_points()) EXPECT_FALSE(p->dirty) << p->path();

    Group& crv = m.group("Crv", 2);
    for (Point* p : crv.all_points()) p->dirty = true;
    crv.read();
    m.point("Ena").dirty = true;
    m.point("Ena").read();
    dev.record = true;
    m.write();
    EXPECT_TRUE(dev.requests.empty());
}

// Group::read reads exactly the group's registers; Group::write sends only its own dirty
// points.
TEST_F(Hardening, GroupsReadAndWriteTheirOwnRegisters) {
    ImageDevice dev(image(), 40000);
    dev.scan();
    Model& m = dev.model(705);
    Group& crv = m.group("Crv", 2);
    dev.record = true;
    crv.read();
    EXPECT_EQ(dev.requests, (std::vector<Req>{{3, crv.model().model_addr + crv.offset(),
                                               crv.group_len()}}));
    dev.requests.clear();
    m.point("Ena").set_value(1);  // outside the group: stays dirty
    crv.point_path("Pt.1.V").set_value(9900);
    crv.write();
    int at = m.model_addr + crv.point_path("Pt.1.V").offset();
    EXPECT_EQ(dev.requests, (std::vector<Req>{{6, at, 1}}));
    EXPECT_TRUE(m.point("Ena").dirty);
    Model& again = dev.model(705);
    again.read();
    EXPECT_EQ(crv.point_path("Pt.1.V").stored(), 9900);
}

// A model whose L is 0 on the device is read as its two header registers only, never into the
// model after it.
TEST_F(Hardening, ModelOfLengthZeroIsNotReadPastItsEnd) {
    Bytes img{'K', 'o', 'v', 'a', 0x02, 0xC9, 0x00, 0x00,  // 713, L 0
              0x02, 0xC9, 0x00, 0x08};                     // 713, L 8
    for (int i = 0; i < 8; ++i) img.insert(img.end(), {0x00, static_cast<std::uint8_t>(i + 1)});
    img.insert(img.end(), {0xFF, 0xFF, 0x00, 0x00});
    ImageDevice dev(img, 0);
    dev.scan();
    Model& empty = dev.model(713, 0);
    EXPECT_EQ(empty.len(), 0);
    dev.record = true;
    empty.read();
    EXPECT_EQ(dev.requests, (std::vector<Req>{{3, 2, 2}}));
    EXPECT_TRUE(empty.point("SoC").stored().is_null());
    empty.point("SoC").set_value(1);
    EXPECT_THROW(empty.write(), KorvaneError);  // nothing of it lies on the device
    EXPECT_EQ(dev.model(713, 1).point("SoC").stored(), 3);
}

// Device text that is not UTF-8 is repaired into a text that still fits its registers, so it
// can be written back and encoded again.
TEST_F(Hardening, RepairedTextStaysEncodable) {
    Bytes bad(32, 0xFF);  // 16 registers of bytes that are no UTF-8 at all
    Json text = data_to(PointType::string, bad);
    ASSERT_TRUE(text.is_string());
    EXPECT_EQ(text, std::string(32, '?'));
    EXPECT_EQ(to_data(PointType::string, text, 16).size(), 32u);
    Bytes one{'A', 0xFF, 'B', 'C', 0, 0};  // room for U+FFFD: kept
    EXPECT_EQ(data_to(PointType::string, one), "A\xEF\xBF\xBD" "BC");

    Device src;
    src._set_dict(test::builtin_config("three"));
    Bytes img = encode_device(src);
    Model& m1 = src.model(1);
    std::size_t at = static_cast<std::size_t>(m1.point("Mn").offset() + 2) * 2;  // after marker
    for (int i = 0; i < m1.point("Mn").len() * 2; ++i) img[at + i] = 0xC3;  // cut sequences
    ImageDevice dev(img, 40000);
    dev.scan();
    Point& mn = dev.model(1).point("Mn");
    EXPECT_NO_THROW(mn.get_mb());
    mn.dirty = true;
    EXPECT_NO_THROW(dev.model(1).write());
    EXPECT_NO_THROW(encode_device(dev));
}

TEST_F(Hardening, ModelIdsArePlainDecimalNumbers) {
    for (const char* bad : {" 701", "701 ", "+701", "-0", "0701", "00", "7 01", "", "70a1",
                            "999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(get_model_def(bad), KorvaneError);
        EXPECT_THROW(get_model_def(Json(bad)), KorvaneError);
    }
    EXPECT_EQ((*get_model_def("701"))["id"], 701);
    EXPECT_FALSE(mdef::model_filename_to_id("model_0701.json"));
    EXPECT_EQ(mdef::model_filename_to_id("model_701.json"), 701);
}

// A definition without "id" is a clear error, in the checker and from the search path.
TEST_F(Hardening, DefinitionWithoutIdIsRefused) {
    Json def = *get_model_def(713);
    def.erase("id");
    EXPECT_NE(mdef::validate_model_def(def).find("id must be a whole number"), std::string::npos);
    kovadash_test::TempDir dir;
    dash::write_file_atomic(dir.path() / "model_713.json", dash::json_dumps(def));
    set_model_defs_path({dir.path()});
    EXPECT_THROW(get_model_def(713), KorvaneError);
}

// Nested repeated groups without points, whose counts come from a register, cannot multiply
// into millions of instances: the layout is bounded like the registers of one model.
TEST_F(Hardening, NestedEmptyRepeatedGroupsAreBounded) {
    Json def = Json::parse(R"({"id": 64010, "group": {"name": "n", "type": "group", "points": [
        {"name": "ID", "type": "uint16", "value": 64010}, {"name": "L", "type": "uint16"},
        {"name": "N", "type": "uint16"}],
        "groups": [{"name": "A", "type": "group", "count": "N", "points": [],
          "groups": [{"name": "B", "type": "group", "count": "N", "points": [],
            "groups": [{"name": "C", "type": "group", "count": "N", "points": []}]}]}]}})");
    ASSERT_EQ(mdef::validate_model_def(def), "");
    auto defp = std::make_shared<const Json>(def);
    Bytes data{0xFA, 0x0A, 0x00, 0x01, 0x0B, 0xB8};  // ID, L 1, N 3000
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(Model::from_data(64010, 0, 1, data, defp), KorvaneError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    data[4] = 0;  // N 10: 1,110 instances fit a model of 1,200 registers
    data[5] = 10;
    EXPECT_THROW(Model::from_data(64010, 0, 1, data, defp), KorvaneError);
    auto m = Model::from_data(64010, 0, 1200, data, defp);
    EXPECT_EQ(m->group("A", 10).group("B", 10).find_groups("C")->size(), 10u);
}

// Empty inputs of the codecs and the image client touch no memory.
TEST_F(Hardening, EmptyDataIsHandled) {
    EXPECT_TRUE(to_data(PointType::string, "", 0).empty());
    EXPECT_TRUE(data_to(PointType::string, Bytes{}).is_null());
    ImageDevice dev(Bytes(4, 0), 0);
    EXPECT_NO_THROW(dev.write(0, Bytes{}, 16));
    EXPECT_TRUE(dev.read(0, 0).empty());
}

// A device whose 703 reports L 11 instead of 19: the points past register 13 of the model lie
// in model 704's header. They read as not implemented, are never sent, and say why.
TEST_F(Hardening, PointsPastTheReportedLengthAreNeitherReadNorWritten) {
    Device server;
    server._set_dict(test::builtin_config("three"));
    server.model(703).set_len(11);
    server.model(703).point("L").store(11);
    int addr = server.base_addr + 2;
    for (const auto& m : server.model_list()) m->model_addr = addr, addr += m->len() + 2;
    ImageDevice dev(encode_device(server), server.base_addr);
    dev.scan();
    Model& es = dev.model(703);
    const std::string why =
        "lies past the length 11 of model 703 (Model error: Discovered length 11 does not match "
        "computed length 19)";
    EXPECT_EQ(es.len(), 11);
    EXPECT_EQ(dev.model(704).model_addr, es.model_addr + 13);
    EXPECT_EQ(es.point("ESRndTms").outside_reason(), "");
    EXPECT_EQ(es.point("ESRmpTms").outside_reason(), "Point ESRmpTms " + why);

    dev.record = true;
    for (const char* name : {"ESRmpTms", "ESDlyRemTms", "ESRmpRem", "V_SF", "Hz_SF"}) {
        SCOPED_TRACE(name);
        Point& p = es.point(name);
        EXPECT_FALSE(p.in_model());
        EXPECT_TRUE(p.stored().is_null());  // not filled from the scan either
        p.store(5);
        p.read();
        EXPECT_TRUE(p.stored().is_null());
        p.set_value(5);
        try {
            p.write();
            ADD_FAILURE() << "written";
        } catch (const KorvaneError& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
        EXPECT_THROW(es.write(), KorvaneError);  // the model's write refuses it too
        p.dirty = false;
    }
    EXPECT_TRUE(dev.requests.empty());

    // A model read fills the points inside and leaves those outside unimplemented.
    es.point("ESRmpRem").store(7);
    es.read();
    EXPECT_EQ(dev.requests, (std::vector<Req>{{3, es.model_addr, 13}}));
    EXPECT_EQ(es.point("ESRndTms").stored(), server.model(703).point("ESRndTms").stored());
    EXPECT_TRUE(es.point("ESRmpRem").stored().is_null());
    // Its scale factor lies outside, so a scaled value is unknown and none is unscaled.
    EXPECT_TRUE(es.point("ESVHi").cvalue().is_null());
    EXPECT_THROW(es.point("ESVHi").set_cvalue(120.0), KorvaneError);
}

// A scale factor holding a value no scale factor can take (the extremes of its storage type
// included) leaves the scaled value unknown instead of scaling by it.
TEST_F(Hardening, ScaleFactorsOutsideTheirRangeLeaveScaledValuesUnknown) {
    Device dev;
    dev._set_dict(test::builtin_config("three"));
    Point& v = dev.model(703).point("ESVHi");
    Point& sf = dev.model(703).point("V_SF");
    for (Json bad : {Json(std::numeric_limits<long long>::min()), Json(40000), Json(-11),
                     Json(std::numeric_limits<unsigned long long>::max())}) {
        SCOPED_TRACE(bad.dump());
        sf.store(bad);
        EXPECT_TRUE(v.cvalue().is_null());
    }
    sf.store(-1);
    EXPECT_FALSE(v.cvalue().is_null());
}

}  // namespace
}  // namespace korvane2
