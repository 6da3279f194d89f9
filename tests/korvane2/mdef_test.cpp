#include "korvane2/mdef.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "korvane2/device.hpp"
#include "korvane2/error.hpp"
#include "korvane2/model_defs.hpp"
#include "support.hpp"
#include "support/temp_home.hpp"

namespace korvane2 {
namespace {

const std::vector<int> kModelIds{1,   701, 702, 703, 704, 705, 706,   707,  708,
                                 709, 710, 711, 712, 713, 714, 30003, 30004};

class ProgramModels : public ::testing::Test {
protected:
    void SetUp() override { test::use_program_models(); }
};

void walk_points(const Json& g, const std::function<void(const Json&)>& f) {
    for (const auto& p : g.value("points", Json::array())) f(p);
    for (const auto& s : g.value("groups", Json::array())) walk_points(s, f);
}

// Every shipped file satisfies the schema and the library's own checks, and every symbol
// list ascends (several checks take the last symbol as the largest value).
TEST_F(ProgramModels, EveryDefinitionValidates) {
    for (int id : kModelIds) {
        SCOPED_TRACE(id);
        ModelDefPtr def = get_model_def(id);
        EXPECT_EQ(check_model_def_schema(*def), "");
        EXPECT_EQ(mdef::validate_model_def(*def), "");
        walk_points((*def)["group"], [](const Json& p) {
            long long last = -1;
            for (const auto& s : p.value("symbols", Json::array())) {
                EXPECT_GT(s["value"].get<long long>(), last) << p["name"];
                last = s["value"].get<long long>();
            }
        });
    }
}

// Model lengths (registers after ID and L) with the three-phase configuration's counts, and
// the registers a reader needs before the counts are known: kept by hand from the point tables.
TEST_F(ProgramModels, ComputedLengthsMatchTheTable) {
    const std::map<int, std::pair<int, int>> table{
        {1, {66, 68}},     {701, {153, 155}}, {702, {50, 52}}, {703, {19, 21}}, {704, {65, 67}},
        {705, {64, 15}},   {706, {37, 15}},   {707, {105, 9}}, {708, {105, 9}}, {709, {93, 9}},
        {710, {93, 9}},    {711, {42, 14}},   {712, {60, 14}}, {713, {8, 10}},   {714, {68, 20}},
        {30003, {603, 5}}, {30004, {32, 34}},
    };
    Device dev;
    dev._set_dict(test::builtin_config("three"));
    for (const auto& [id, lens] : table) {
        SCOPED_TRACE(id);
        EXPECT_EQ(dev.model(id).len(), lens.first);
        EXPECT_EQ(mdef::get_group_len_points_index((*get_model_def(id))["group"]), lens.second);
    }
    // Curve sizes follow the counts: 9 registers + 2 per point for a volt-var curve.
    EXPECT_EQ(dev.model(705).group("Crv", 2).group_len(), 9 + 2 * 4);
    Device split;
    split._set_dict(test::builtin_config("split"));
    EXPECT_EQ(split.model(706).len(), 29);
    EXPECT_EQ(split.model(711).len(), 32);
    EXPECT_EQ(split.model(712).len(), 44);
}

std::vector<std::string> expand(const std::vector<std::string>& heads,
                                const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& h : heads)
        for (const auto& n : names) out.push_back(h + "." + n);
    return out;
}

std::vector<std::string> range(const std::string& head, int n, const std::string& field) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(head + ".Pt[" + std::to_string(i) + "]." + field);
    return out;
}

std::map<int, std::vector<std::string>> mandatory_paths() {
    std::map<int, std::vector<std::string>> m;
    m[1] = {"Mn", "Md", "SN", "Vr"};
    m[701] = {"W", "Var", "Hz", "St", "ConnSt", "Alrm"};
    m[702] = {"WMaxRtg",       "WOvrExtRtg",     "WOvrExtRtgPF", "WUndExtRtg",   "WUndExtRtgPF",
              "VAMaxRtg",      "NorOpCatRtg",    "AbnOpCatRtg",  "VarMaxInjRtg", "VarMaxAbsRtg",
              "WChaRteMaxRtg", "VAChaRteMaxRtg", "VNomRtg",      "VMaxRtg",      "VMinRtg",
              "CtrlModes",     "ReactSusceptRtg"};
    m[703] = {"ES", "ESVHi", "ESVLo", "ESHzHi", "ESHzLo", "ESDlyTms", "V_SF", "Hz_SF"};
    m[704] = {"PFWInjEna",    "PF_SF",         "PFWInj.PF",  "PFWInj.Ext",
              "VarSetEna",    "VarSetMod",     "VarSetPri",  "VarSetPct",
              "VarSetPct_SF", "WMaxLimPctEna", "WMaxLimPct", "WMaxLimPct_SF"};
    std::vector<std::string> crv{"Crv[0]", "Crv[1]"};
    m[705] = {"Ena", "AdptCrvReq", "AdptCrvRslt", "NPt", "NCrv", "V_SF", "DeptRef_SF", "RspTms_SF"};
    for (auto v : {expand(crv, {"ActPt", "DeptRef", "Pri", "VRef", "VRefAutoEna", "VRefAutoTms",
                                "RspTms", "ReadOnly"}),
                   range("Crv[0]", 4, "V"), range("Crv[1]", 4, "Var")})
        m[705].insert(m[705].end(), v.begin(), v.end());
    m[706] = {"Ena", "AdptCrvReq", "AdptCrvRslt", "NPt", "NCrv", "V_SF", "DeptRef_SF", "RspTms_SF"};
    for (auto v : {expand(crv, {"ActPt", "DeptRef", "RspTms", "ReadOnly"}), range("Crv[0]", 2, "V"),
                   range("Crv[1]", 2, "W")})
        m[706].insert(m[706].end(), v.begin(), v.end());
    for (int id : {707, 708, 709, 710}) {
        std::string x = id < 709 ? "V" : "Hz";
        m[id] = {"Ena",
                 "AdptCrvReq",
                 "AdptCrvRslt",
                 "NPt",
                 "NCrvSet",
                 x + "_SF",
                 "Tms_SF",
                 "Crv[0].ReadOnly",
                 "Crv[0].MustTrip.ActPt",
                 "Crv[1].ReadOnly",
                 "Crv[1].MustTrip.ActPt"};
        for (auto v : {range("Crv[0].MustTrip", 5, x), range("Crv[0].MustTrip", 5, "Tms"),
                       range("Crv[1].MustTrip", 5, x), range("Crv[1].MustTrip", 5, "Tms")})
            m[id].insert(m[id].end(), v.begin(), v.end());
    }
    m[711] = {"Ena", "AdptCtlReq", "AdptCtlRslt", "NCtl", "Db_SF", "K_SF", "RspTms_SF"};
    for (auto v :
         {expand({"Ctl[0]", "Ctl[1]"}, {"ReadOnly", "DbOf", "DbUf", "KOf", "KUf", "RspTms"})})
        m[711].insert(m[711].end(), v.begin(), v.end());
    m[712] = {"Ena", "AdptCrvReq", "AdptCrvRslt", "NPt", "NCrv", "W_SF", "DeptRef_SF"};
    for (auto v : {expand(crv, {"ActPt", "DeptRef", "Pri", "ReadOnly"}), range("Crv[0]", 6, "W"),
                   range("Crv[1]", 6, "Var")})
        m[712].insert(m[712].end(), v.begin(), v.end());
    m[713] = {"SoC"};
    return m;
}

// Every point path of the conformance tables resolves on the built-in three-phase device,
// except the two names the tables use that no model has.
TEST_F(ProgramModels, PathsOfTheConformanceTablesResolve) {
    Device dev;
    dev._set_dict(test::builtin_config("three"));
    for (const auto& [id, paths] : mandatory_paths())
        for (const auto& p : paths) EXPECT_TRUE(dev.model(id).find_point_path(p)) << id << " " << p;
    // 703 carries the remaining ramp time the tables name (read-only); the tables' top-level
    // RspTms of 706 is not in the model (it keeps RspTms per curve).
    EXPECT_TRUE(dev.model(703).find_point_path("ESRmpRem"));
    EXPECT_FALSE(dev.model(706).find_point_path("RspTms"));
    EXPECT_TRUE(dev.model(706).find_point_path("Crv[0].RspTms"));

    const std::map<int, std::vector<std::string>> readonly_rows{
        {705,
         {"ActPt", "DeptRef", "Pri", "VRef", "VRefAutoEna", "VRefAutoTms", "RspTms", "Pt[3].V",
          "Pt[3].Var"}},
        {706, {"ActPt", "DeptRef", "RspTms", "Pt[1].V", "Pt[1].W"}},
        {707, {"MustTrip.ActPt", "MustTrip.Pt[4].V", "MustTrip.Pt[4].Tms"}},
        {709, {"MustTrip.ActPt", "MustTrip.Pt[4].Hz", "MustTrip.Pt[4].Tms"}},
        {712, {"ActPt", "DeptRef", "Pri", "Pt[5].W", "Pt[5].Var"}},
    };
    for (const auto& [id, rows] : readonly_rows) {
        Group& crv = dev.model(id).group("Crv", 2);
        for (const auto& r : rows) {
            Point* p = crv.find_point_path(r);
            ASSERT_TRUE(p) << id << " " << r;
            EXPECT_TRUE(p->writable()) << id << " " << r;
        }
    }
    for (const char* path : {"PFWInj.PF", "PFWInjRvrt.PF", "PFWAbs.PF", "PFWAbsRvrt.PF"}) {
        Point& p = dev.model(704).point_path(path);
        EXPECT_TRUE(p.writable());
        EXPECT_EQ(p.pdef()["sf"], "PF_SF");
    }
    for (const char* name : {"DA"}) EXPECT_TRUE(dev.model(1).point(name).writable());
    for (const char* name : {"WOvrExtPF", "WUndExtPF"}) {
        EXPECT_TRUE(dev.model(702).point(name).writable());
        EXPECT_EQ(dev.model(702).point(name).cvalue(), 0.85);
    }
}

// The scale-factor points of the scale-factor table exist with the scale-factor type.
TEST_F(ProgramModels, ScaleFactorPointsOfTheTableExist) {
    const std::map<int, std::vector<std::string>> sf_reqs{
        {701,
         {"A_SF", "V_SF", "Hz_SF", "W_SF", "PF_SF", "VA_SF", "Var_SF", "TotWh_SF", "TotVarh_SF",
          "Tmp_SF"}},
        {702, {"W_SF", "PF_SF", "VA_SF", "Var_SF", "V_SF", "A_SF", "S_SF"}},
        {703, {"V_SF", "Hz_SF"}},
        {704, {"PF_SF", "WMaxLimPct_SF", "WSet_SF", "WSetPct_SF", "VarSet_SF", "VarSetPct_SF"}},
        {705, {"V_SF", "DeptRef_SF", "RspTms_SF"}},
        {706, {"V_SF", "DeptRef_SF", "RspTms_SF"}},
        {707, {"V_SF", "Tms_SF"}},
        {708, {"V_SF", "Tms_SF"}},
        {709, {"Hz_SF", "Tms_SF"}},
        {710, {"Hz_SF", "Tms_SF"}},
        {711, {"Db_SF", "K_SF", "RspTms_SF"}},
        {712, {"W_SF", "DeptRef_SF"}},
        {713, {"WH_SF", "Pct_SF"}},
        {714, {"DCA_SF", "DCV_SF", "DCW_SF", "DCWH_SF", "Tmp_SF"}},
    };
    for (const auto& [id, names] : sf_reqs) {
        ModelDefPtr def = get_model_def(id);
        std::set<std::string> sfs;
        walk_points((*def)["group"], [&](const Json& p) {
            if (p["type"] == "kovasf") sfs.insert(p["name"].get<std::string>());
        });
        EXPECT_EQ(sfs, std::set<std::string>(names.begin(), names.end())) << id;
    }
}

// The configuration names VRefTms in volt-var curve 3, a point the model does not have: the
// key is ignored and the curve is otherwise complete.
TEST_F(ProgramModels, UnknownConfigurationKeysAreIgnored) {
    Device dev;
    dev._set_dict(test::builtin_config("three"));
    Group& crv3 = dev.model(705).group("Crv", 3);
    EXPECT_FALSE(crv3.find_point("VRefTms"));
    EXPECT_EQ(crv3.point("RspTms").stored(), 4);
    EXPECT_EQ(crv3.point_path("Pt.4.V").stored(), 10800);
}

// Model 713 ends in a pad register, so its length agrees with the configurations' "L" 8 and
// the models after it sit where the configurations put them.
TEST_F(ProgramModels, Model713LengthAgreesWithTheConfigurations) {
    for (const char* cfg : {"single", "split", "three"}) {
        SCOPED_TRACE(cfg);
        Device dev;
        dev._set_dict(test::builtin_config(cfg));
        Model& m = dev.model(713);
        EXPECT_EQ(m.len(), 8);
        EXPECT_EQ(m.point("L").stored(), 8);
        EXPECT_EQ(m.error_info, "");
        EXPECT_EQ(dev.model(714).model_addr, m.model_addr + 10);
    }
}

TEST(ValidateModelDef, ReportsEachFault) {
    auto base = [] {
        return Json::parse(R"({"id": 9001, "group": {"name": "t", "type": "group", "points": [
            {"name": "ID", "type": "uint16", "value": 9001}, {"name": "L", "type": "uint16"},
            {"name": "N", "type": "uint16"}, {"name": "X", "type": "int16", "sf": "X_SF"},
            {"name": "X_SF", "type": "kovasf"}],
            "groups": [{"name": "G", "type": "group", "count": "N",
                        "points": [{"name": "Y", "type": "uint16", "sf": "X_SF"}]}]}})");
    };
    EXPECT_EQ(mdef::validate_model_def(base()), "");
    EXPECT_EQ(check_model_def_schema(base()), "");
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"unknown type", [](Json& d) { d["group"]["points"][3]["type"] = "int8"; },
         "t.X: unknown type \"int8\""},
        {"missing sf point", [](Json& d) { d["group"]["points"][3]["sf"] = "Q_SF"; },
         "t.X: scale factor point Q_SF not found"},
        {"missing count point", [](Json& d) { d["group"]["groups"][0]["count"] = "M"; },
         "t.G: count point M not found"},
        {"string without size", [](Json& d) { d["group"]["points"][2]["type"] = "string"; },
         "t.N: a string point needs a size of 1 to 4096"},
        {"bad access", [](Json& d) { d["group"]["points"][2]["access"] = "W"; },
         "t.N: access must be R or RW"},
        {"duplicate name", [](Json& d) { d["group"]["points"][2]["name"] = "X"; },
         "t: duplicate name X"},
        {"ID value", [](Json& d) { d["group"]["points"][0]["value"] = 1; },
         "t.ID: value must be the model id"},
        {"no header", [](Json& d) { d["group"]["points"].erase(1); },
         "t: the model must begin with the points ID and L"},
        {"duplicate symbol",
         [](Json& d) {
             d["group"]["points"][2]["symbols"] =
                 Json::parse(R"([{"name": "A", "value": 1}, {"name": "B", "value": 1}])");
         },
         "t.N: duplicate symbol value 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json d = base();
        c.change(d);
        EXPECT_NE(mdef::validate_model_def(d).find(c.error), std::string::npos)
            << mdef::validate_model_def(d);
    }
    Json bad = base();
    bad["group"]["points"][2]["acess"] = "RW";
    EXPECT_NE(check_model_def_schema(bad), "");
}

TEST(ModelFiles, NamesAndWritesDefinitionFiles) {
    EXPECT_EQ(mdef::model_filename_to_id("model_701.json"), 701);
    EXPECT_EQ(mdef::model_filename_to_id("/x/models/json/model_1.json"), 1);
    EXPECT_FALSE(mdef::model_filename_to_id("schema.json"));
    EXPECT_FALSE(mdef::model_filename_to_id("model_701.xml"));
    EXPECT_FALSE(mdef::model_filename_to_id("model_99999.json"));
    kovadash_test::TempDir dir;
    Json def{{"id", 42}, {"group", {{"name", "x"}}}};
    auto path = mdef::to_json_file(def, dir.path());
    EXPECT_EQ(path.filename(), "model_42.json");
    EXPECT_EQ(dash::json_parse(dash::read_file(path)), def);
    EXPECT_THROW(mdef::to_json_file(Json{{"group", {}}}, dir.path()), KorvaneError);
}

}  // namespace
}  // namespace korvane2
