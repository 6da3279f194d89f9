#include "korvane2/group.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvane2/device.hpp"
#include "korvane2/error.hpp"
#include "support.hpp"

namespace korvane2 {
namespace {

class Objects : public ::testing::Test {
protected:
    void SetUp() override { test::use_program_models(); }

    // Volt-var with 3 points per curve and 2 curves.
    static Json volt_var() {
        return Json::parse(R"({"ID": 705, "NPt": 3, "NCrv": 2, "V_SF": -2, "DeptRef_SF": -2,
            "RspTms_SF": -1, "Crv": [{"ActPt": 3, "VRef": 10000, "ReadOnly": 1,
            "Pt": [{"V": 9200, "Var": 3000}, {"V": 10000, "Var": 0}, {"V": 10700, "Var": -3000}]},
            {"ActPt": 3, "RspTms": 60, "Pt": [{"V": 9300}]}]})");
    }
};

// Offsets count registers from the ID register: 13 header registers after ID and L, then per
// curve 9 parameter registers and 2 per point.
TEST_F(Objects, LaysOutCurvesAndPointsFromTheirCounts) {
    auto m = Model::from_dict(volt_var(), 40002);
    EXPECT_EQ(m->error_info, "");
    EXPECT_EQ(m->len(), 13 + 2 * (9 + 3 * 2));
    EXPECT_EQ(m->point("L").stored(), m->len());
    const auto& crvs = *m->find_groups("Crv");
    ASSERT_EQ(crvs.size(), 2u);
    struct Where {
        const char* path;
        int offset;
        int len;
    };
    const Where cases[] = {
        {"Ena", 2, 1},
        {"RvrtTms", 7, 2},
        {"RspTms_SF", 14, 1},
        {"Crv.1.ActPt", 15, 1},
        {"Crv.1.ReadOnly", 23, 1},
        {"Crv.1.Pt.1.V", 24, 1},
        {"Crv.1.Pt.3.Var", 29, 1},
        {"Crv.2.ActPt", 30, 1},
        {"Crv[1].Pt[2].Var", 44, 1},
    };
    for (const auto& c : cases) {
        Point& p = m->point_path(c.path);
        EXPECT_EQ(p.offset(), c.offset) << c.path;
        EXPECT_EQ(p.len(), c.len) << c.path;
        EXPECT_EQ(p.mb_addr(), 40002 + c.offset) << c.path;
    }
    EXPECT_EQ(crvs[1]->index(), 2);
    EXPECT_EQ(crvs[1]->offset(), 30);
    EXPECT_EQ(crvs[1]->group_len(), 15);
    EXPECT_EQ(m->point_path("Crv.2.Pt.3.V").path(), "Crv.2.Pt.3.V");
    // Values the record does not give stay null (not implemented).
    EXPECT_TRUE(m->point_path("Crv.2.Pt.2.V").stored().is_null());
    EXPECT_EQ(m->point_path("Crv.2.Pt.1.V").stored(), 9300);
}

TEST_F(Objects, RejectsPathsThatNameNoPoint) {
    auto m = Model::from_dict(volt_var(), 0);
    for (const char* bad : {"Crv.3.ActPt", "Crv.ActPt", "Crv.0.ActPt", "Crv[2].ActPt", "Crv.1",
                            "Nope", "", "Crv.1.Pt.1.V.", "Crv..1", "Ena.1"})
        EXPECT_FALSE(m->find_point_path(bad)) << bad;
    EXPECT_THROW(m->point_path("Crv.9.ActPt"), KorvaneError);
    EXPECT_THROW(m->point("Crv"), KorvaneError);
}

// Scale factors: raw times ten to the factor, looked up in the point's group, then the model.
TEST_F(Objects, ScalesWithTheModelsScaleFactors) {
    auto m = Model::from_dict(volt_var(), 0);
    Point& v = m->point_path("Crv.1.Pt.1.V");
    EXPECT_EQ(v.cvalue(), 92.0);
    v.set_cvalue(96.7);
    EXPECT_EQ(v.stored(), 9670);
    Point& var = m->point_path("Crv.1.Pt.3.Var");
    EXPECT_EQ(var.cvalue(), -30.0);
    EXPECT_EQ(m->point_path("Crv.2.RspTms").cvalue(), 6.0);
    EXPECT_EQ(v.sf_point(), m->find_point("V_SF"));
    EXPECT_EQ(v.sf_value, -2);
    // Unknown scale factor: no scaled value, and a scaled write is refused.
    m->point("V_SF").store(nullptr);
    v.sf_value.reset();
    EXPECT_TRUE(v.cvalue().is_null());
    EXPECT_THROW(v.set_cvalue(100.0), KorvaneError);
    // A factor of 0 keeps 64-bit counters exact.
    Device dev;
    dev._set_dict(test::builtin_config("three"));
    Point& wh = dev.model(701).point("TotWhInj");
    wh.store(18446744073709551614u);
    EXPECT_EQ(wh.cvalue(), 18446744073709551614u);
    // A point without a scale factor scales to itself.
    EXPECT_EQ(m->point("NPt").cvalue(), 3);
    EXPECT_FALSE(m->point("NPt").sf_required());
}

TEST_F(Objects, ScaleFactorInTheGroupComesFirst) {
    test::use_program_models();
    Json def = Json::parse(R"({"id": 64000, "group": {"name": "t", "type": "group", "points": [
        {"name": "ID", "type": "uint16", "value": 64000}, {"name": "L", "type": "uint16"},
        {"name": "S", "type": "kovasf"}],
        "groups": [{"name": "G", "type": "group", "points": [
            {"name": "X", "type": "int16", "sf": "S"}, {"name": "S", "type": "kovasf"}]}]}})");
    auto m = Model::from_dict(Json::parse(R"({"ID": 64000, "S": 2, "G": {"X": 15, "S": -1}})"), 0,
                              std::make_shared<const Json>(def));
    EXPECT_EQ(m->point_path("G.X").cvalue(), 1.5);
    m->group("G").point("S").store(nullptr);
    EXPECT_EQ(m->point_path("G.X").cvalue(), 1.5);  // the cached factor stays
}

// Hooks: an assignment stores and then runs the write hook; a read runs the read hook first.
// A write hook that rolls the value back runs once more with the restored value.
TEST_F(Objects, RunsHooksInTheDocumentedOrder) {
    auto m = Model::from_dict(volt_var(), 0);
    Point& ena = m->point("Ena");
    std::vector<std::string> log;
    ena.set_write_func([&](Model& model) {
        Json v = model.point("Ena").stored();
        log.push_back("write " + dash::json_dumps(v));
        if (v == 5) model.point("Ena").set_value(0);  // rollback: an ordinary assignment
    });
    ena.set_read_func([&](Model& model) {
        log.push_back("read");
        model.point("Ena").store(1);  // a read hook refreshes the value before it is taken
    });
    ena.set_value(5);
    EXPECT_EQ(ena.stored(), 0);
    EXPECT_EQ(ena.value(), 1);
    ena.set_mb(Bytes{0x00, 0x01});
    EXPECT_EQ(ena.get_mb(), (Bytes{0x00, 0x01}));
    ena.set_cvalue(1);
    EXPECT_EQ(
        (std::vector<std::string>{"write 5", "write 0", "read", "write 1", "read", "write 1"}),
        log);
    // Hooks with an argument are called f(model, arg); an empty hook switches one off.
    int seen = 0;
    ena.set_write_func([&](Model&, int arg) { seen = arg; }, 7);
    ena.set_value(1);
    EXPECT_EQ(seen, 7);
    auto saved = ena.write_func();
    ena.set_write_func({});
    ena.set_value(0);
    ena.set_write_func(saved);
    seen = 0;
    ena.set_value(1);
    EXPECT_EQ(seen, 7);
}

TEST_F(Objects, GetMbRefusesValuesOutsideTheType) {
    auto m = Model::from_dict(volt_var(), 0);
    Point& v = m->point_path("Crv.1.Pt.1.V");
    v.set_value(70000);
    EXPECT_THROW(v.get_mb(), KorvaneError);
    EXPECT_THROW(v.set_mb(Bytes{1}), KorvaneError);
    try {
        v.get_mb();
    } catch (const KorvaneError& e) {
        EXPECT_NE(std::string(e.what()).find("point Crv.1.Pt.1.V of model 705"), std::string::npos);
    }
}

TEST_F(Objects, DictionaryFormFollowsTheLayout) {
    auto m = Model::from_dict(volt_var(), 0);
    Json d = m->get_dict();
    EXPECT_EQ(d["ID"], 705);
    EXPECT_EQ(d["L"], 43);
    ASSERT_EQ(d["Crv"].size(), 2u);
    EXPECT_EQ(d["Crv"][0]["Pt"][2], (Json{{"V", 10700}, {"Var", -3000}}));
    auto again = Model::from_dict(d, 0);
    EXPECT_EQ(again->get_dict(), d);
}

// A device-file record: the file's length wins and a difference is reported.
TEST_F(Objects, RecordKeepsTheLengthItGives) {
    Json rec = Json::parse(R"({"ID": 713, "L": 9, "SoC": 500, "Pct_SF": -1})");
    auto m = Model::from_record(rec, 40002, 9);
    EXPECT_EQ(m->len(), 9);
    EXPECT_EQ(m->point("L").stored(), 9);
    EXPECT_EQ(m->point("SoC").cvalue(), 50.0);
    EXPECT_EQ(m->error_info, "Model error: Discovered length 9 does not match computed length 8\n");
    EXPECT_EQ(Model::from_record(rec, 0, 0)->len(), 0);
    EXPECT_EQ(Model::from_record(rec, 0, 0)->error_info, "");
    EXPECT_EQ(Model::from_record(rec, 0, std::nullopt)->len(), 8);
}

TEST_F(Objects, ModelWithoutDefinitionKeepsTheLookupFailure) {
    auto m = Model::from_data(64999, 40002, 4, Bytes(12, 0));
    EXPECT_TRUE(m->points().empty());
    EXPECT_EQ(m->len(), 4);
    EXPECT_EQ(m->error_info, "Model definition not found for model 64999\n");
    EXPECT_EQ(m->encode().size(), 12u);
    EXPECT_THROW(Model::from_dict(Json{{"L", 3}}, 0), KorvaneError);
}

TEST_F(Objects, DeviceFindsModelsByIdNameAndMid) {
    Device dev;
    dev._set_dict(test::builtin_config("single"));
    EXPECT_EQ(dev.name, "device_1547");
    EXPECT_EQ(dev.model_list().front()->model_addr, 40002);
    EXPECT_EQ(dev.model(701).model_addr, 40002 + 68);
    EXPECT_EQ(dev.find_model("701"), &dev.model(701));
    EXPECT_EQ(dev.find_model("DERMeasureAC"), &dev.model(701));
    EXPECT_EQ(dev.find_model(705, 1), nullptr);
    EXPECT_THROW(dev.model(999), KorvaneError);
    dev.model(702).mid = "d_2";
    EXPECT_EQ(dev.find_mid("d_2"), &dev.model(702));
    EXPECT_EQ(dev.model(701).point("ACType").stored(), 0);
    std::string text = dev.get_text();
    EXPECT_NE(text.find("Model 701 (DERMeasureAC) at 40070, length 153\n"), std::string::npos);
    auto line = [](std::string path, const std::string& value) {
        path = "  " + path;
        path.resize(32, ' ');
        return path + " " + value + "\n";
    };
    EXPECT_NE(text.find(line("Hz", "60010 (60.01)")), std::string::npos);
    EXPECT_NE(text.find(line("VL2", "None")), std::string::npos);
    EXPECT_EQ(dev.model(701).point("Hz").text(), "Hz: 60010 (60.01)");
    EXPECT_EQ(new_device_id().size(), 36u);
    EXPECT_NE(new_device_id(), new_device_id());
}

}  // namespace
}  // namespace korvane2
