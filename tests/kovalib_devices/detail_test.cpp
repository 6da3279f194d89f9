#include "dashboard/kovalib/detail.hpp"

#include <gtest/gtest.h>

#include "dashboard/kovalib/device.hpp"
#include "korvane2/error.hpp"
#include "peer_fixture.hpp"

namespace dash::kovalib {
namespace {

using namespace kovadash_test::devices;

class Detail : public ::testing::Test {
protected:
    void SetUp() override { korvane2_models(); }
    FileClient dev{source_dir() / "test/devices/device_1547_three_phase.json"};
};

TEST_F(Detail, PointRecordsFollowTheForm) {
    korvane2::Model& m1 = *dev.find_model(1);
    Json mn = point_get_value(m1.point("Mn"), true);
    EXPECT_EQ(mn["value"].get<std::string>().size(), 2u * 2 * m1.point("Mn").len());
    EXPECT_EQ(mn["mb_addr"], 40004);
    m1.point("Mn").store(nullptr);  // null text: still 2 * len bytes of hex
    EXPECT_EQ(point_get_value(m1.point("Mn"), true)["value"],
              std::string(4 * m1.point("Mn").len(), '0'));
    korvane2::Model& m704 = *dev.find_model(704);
    korvane2::Point& pct = m704.point("WMaxLimPct");
    Json rec = point_get_value(pct, true);
    std::vector<std::string> keys;
    for (const auto& [k, v] : rec.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"is_impl", "value", "sf", "mb_addr"}));
    EXPECT_TRUE(pct.sf_value.has_value());
    korvane2::Point& ena = m704.point("WMaxLimPctEna");
    ena.store(nullptr);
    rec = point_get_value(ena, true);
    EXPECT_EQ(rec["is_impl"], false);
    EXPECT_EQ(rec["value"], 65535);  // the type's unimplemented value
    Json md = model_get_dict(m704, true);
    EXPECT_EQ(md["model_id"], 704);
    EXPECT_EQ(md["mid"], dev.did + "_4");
}

// A posted model is checked whole before anything is applied; "dirty" sets the flag, its
// absence keeps it; only "mid", "error" and "model_id" change nothing.
TEST_F(Detail, WritingBackIsAllOrNothing) {
    korvane2::Model& m = *dev.find_model(705);
    Json rec = model_get_dict(m, true);
    Json before = model_get_dict(m, false);
    EXPECT_NO_THROW(model_set_dict(m, Json{{"mid", "x"}, {"error", "e"}, {"model_id", 1}}, true));
    EXPECT_EQ(model_get_dict(m, false), before);

    Json bad = rec;
    bad["Ena"]["value"] = 1;
    bad["Crv"][0]["Pt"][0]["V"]["value"] = -5;  // does not fit the uint16 point
    EXPECT_THROW(model_set_dict(m, bad, true), korvane2::KorvaneError);
    Json short_list = rec;
    short_list["Ena"]["value"] = 1;
    short_list["Crv"].erase(short_list["Crv"].size() - 1);
    EXPECT_THROW(model_set_dict(m, short_list, true), korvane2::KorvaneError);
    EXPECT_EQ(model_get_dict(m, false), before);

    Json good = Json::object();
    good["Ena"] = Json{{"value", 1}, {"dirty", true}};
    good["AdptCrvReq"] = Json{{"value", 2}};
    model_set_dict(m, good, true);
    EXPECT_TRUE(m.point("Ena").dirty);
    EXPECT_FALSE(m.point("AdptCrvReq").dirty);
    EXPECT_EQ(m.point("AdptCrvReq").stored(), 2);

    korvane2::Model& m1 = *dev.find_model(1);
    model_set_dict(m1, Json{{"Mn", {{"value", "41424344"}, {"dirty", true}}}}, true);
    EXPECT_EQ(m1.point("Mn").stored(), "ABCD");
    EXPECT_THROW(model_set_dict(m1, Json{{"Mn", {{"value", "4G"}}}}, true),
                 korvane2::KorvaneError);
}

TEST_F(Detail, DeviceFileRules) {
    kovadash_test::TempDir dir;
    auto write = [&](const std::string& text) {
        auto p = dir.path() / "d.json";
        dash::write_file_atomic(p, text);
        return p;
    };
    // No "L": length 0, the next model two registers on; the end model in the middle is
    // skipped; a model without a definition is kept with the lookup failure.
    FileClient f(write(R"({"models": [{"ID": 713}, {"ID": 65535}, {"ID": 64999, "L": 3},
                                       {"ID": 1, "L": 66}]})"));
    ASSERT_EQ(f.model_list().size(), 3u);
    EXPECT_EQ(f.model_list()[0]->len(), 0);
    EXPECT_EQ(f.model_list()[1]->model_addr, 40004);
    EXPECT_NE(f.model_list()[1]->error_info.find("not found"), std::string::npos);
    EXPECT_EQ(f.model_list()[2]->model_addr, 40009);
    EXPECT_THROW(FileClient(write("not json")), FileClientError);
    EXPECT_THROW(FileClient(dir.path() / "missing.json"), FileClientError);
    FileClient again(source_dir() / "test/devices/device_1547_three_phase.json");
    EXPECT_NE(again.did, dev.did);
    EXPECT_NE(again.model_list()[0]->mid, dev.model_list()[0]->mid);
    // A file device's registers are its models' values.
    korvane2::Model& m = *dev.find_model(704);
    m.point("WMaxLimPct").set_value(12);
    EXPECT_NO_THROW(m.write());
    EXPECT_FALSE(m.point("WMaxLimPct").dirty);
    EXPECT_EQ(dev.read(m.point("WMaxLimPct").mb_addr(), 1), (korvane2::Bytes{0, 12}));
    EXPECT_NO_THROW(m.read());
    EXPECT_EQ(m.point("WMaxLimPct").stored(), 12);
}

// A model shorter in the file than its definition: a write to the next model's registers
// lands in that model only, never in the points of the short one that would lie there.
TEST_F(Detail, DeviceFileWritePastAShortModelStaysInTheNextModel) {
    kovadash_test::TempDir dir;
    auto file = dir.path() / "d.json";
    dash::write_file_atomic(file, R"({"models": [{"ID": 703, "L": 11}, {"ID": 1, "L": 66}]})");
    FileClient f(file);
    korvane2::Model& es = *f.find_model(703);
    korvane2::Model& common = *f.find_model(1);
    ASSERT_EQ(common.model_addr, es.model_addr + 13);
    std::vector<korvane2::Point*> outside;
    for (korvane2::Point* p : es.all_points())
        if (!p->in_model()) outside.push_back(p);
    ASSERT_FALSE(outside.empty());
    const korvane2::Bytes regs(40, 0x41);  // model 1's ID, L and Mn
    f.write(common.model_addr, regs, 16);
    EXPECT_EQ(common.point("ID").stored(), 0x4141);
    for (korvane2::Point* p : outside) EXPECT_FALSE(p->is_impl()) << p->name();
    es.read();
    for (korvane2::Point* p : outside) EXPECT_FALSE(p->is_impl()) << p->name();
}

TEST_F(Detail, ModelDefinitionsOfTheDetailForm) {
    Json rec = add_model_defs(device_get_dict(dev, "file", true));
    EXPECT_TRUE(rec["model_defs"].contains("705"));
    EXPECT_THROW(add_model_defs(Json{{"models", {{{"error", ""}}}}}), korvane2::KorvaneError);
    Json with_error = add_model_defs(Json{{"models", {{{"error", "x\n"}}}}});
    EXPECT_TRUE(with_error["model_defs"].empty());
}

}  // namespace
}  // namespace dash::kovalib
