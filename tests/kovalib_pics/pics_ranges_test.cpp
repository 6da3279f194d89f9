#include "dashboard/kovalib/pics_ranges.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <type_traits>

#include "dashboard/kovalib/device.hpp"
#include "dashboard/kovalib/pics_reader.hpp"
#include "dashboard/kovalib/pics_script.hpp"
#include "dashboard/core/target_defs.hpp"
#include "korvane2/model_defs.hpp"
#include "pics_support.hpp"
#include "support/temp_home.hpp"

namespace {

using pics_test::source_dir;

// Target definitions and workbooks fail with the one PICS failure class.
static_assert(std::is_same_v<dash::PICSError, dash::kovalib::PICSError>);

namespace P = dash::kovalib::pics;
using dash::Json;
using dash::kovalib::FileClient;
namespace fs = std::filesystem;

class Ranges : public ::testing::Test {
protected:
    void SetUp() override {
        korvane2::set_model_defs_path({source_dir() / "models", source_dir() / "dureza_models"});
    }
    Json table_of(korvane2::Device& dev) {
        Json t;
        P::set_model_min_max_default(dev, t);
        return t;
    }
    static Json rng(Json lo, Json hi) { return Json{{"min", lo}, {"max", hi}}; }
    kovadash_test::TempDir dir{"ranges"};
};

TEST_F(Ranges, ThreePhaseDeviceGetsRatingsAndProfile) {
    FileClient dev{source_dir() / "test/devices/device_1547_three_phase.json"};
    const Json t = table_of(dev);
    // Every model of the device has a profile; each carries its own ID.
    for (int id : {1, 701, 702, 703, 704, 705, 706, 707, 708, 709, 710, 711, 712, 713, 714})
        EXPECT_EQ(t.at(std::to_string(id)).at("ID"), rng(id, id)) << id;
    EXPECT_EQ(t["1"]["DA"], rng(0, 247));
    // 702: the ratings are scaled values (V_SF -1, PF_SF -3).
    const Json& m702 = t["702"];
    // A maximum-power setting starts at its least value above 0 (W_SF 0, VA_SF 0).
    EXPECT_EQ(m702["WMax"], rng(1, 10000));
    EXPECT_EQ(m702["VAMax"], rng(1, 10000));
    EXPECT_EQ(m702["WMaxOvrExt"], rng(0, 10000));
    EXPECT_EQ(m702["WDisChaRteMax"], rng(0, 10000));
    EXPECT_EQ(m702["VADisChaRteMax"], rng(0, 10000));
    EXPECT_DOUBLE_EQ(m702["VNom"]["min"].get<double>(), 384.0);
    EXPECT_DOUBLE_EQ(m702["VMin"]["max"].get<double>(), 576.0);
    EXPECT_DOUBLE_EQ(m702["AMax"]["max"].get<double>(), 5.0);
    EXPECT_DOUBLE_EQ(m702["PFOvrExt"]["min"].get<double>(), 0.85);
    EXPECT_EQ(m702["PFOvrExt"]["max"], 1);
    EXPECT_DOUBLE_EQ(m702["WUndExtPF"]["min"].get<double>(), 0.8);
    EXPECT_EQ(m702["VarMaxAbs"], rng(0, 4400));
    EXPECT_EQ(m702["IntIslandCat"], rng(0, 0));
    // 704: WSet up to the rating, VarSet and its reversion between the two var ratings.
    const Json& m704 = t["704"];
    EXPECT_EQ(m704["WSet"], rng(0, 10000));
    EXPECT_EQ(m704["WSetRvrt"], rng(0, 10000));
    EXPECT_EQ(m704["VarSet"], rng(-4400, 4400));
    EXPECT_EQ(m704["VarSetRvrt"], rng(-4400, 4400));
    EXPECT_EQ(m704["WMaxLimPctRvrtTms"], rng(0, 86400));
    EXPECT_EQ(m704["PFWAbsRvrt.PF"], rng(0.85, 1));
    // Curves become instance-1 paths, point n of a list giving path number n.
    EXPECT_EQ(t["705"]["Crv.1.VRefAutoTms"], rng(300, 5000));
    EXPECT_EQ(t["705"]["Crv.1.Pt.2.V"], rng(97, 100));
    EXPECT_EQ(t["705"]["Crv.1.Pt.4.Var"], rng(-100, 0));
    EXPECT_FALSE(t["705"].contains("Crv"));
    EXPECT_EQ(t["706"]["Crv.1.Pt.1.W"], rng(100, 100));
    EXPECT_EQ(t["706"]["Crv.1.RspTms"], rng(0.5, 60));
    EXPECT_EQ(t["707"]["Crv.1.MustTrip.Pt.5.Tms"], rng(50, 55));  // AbnOpCatRtg 2: profile
    EXPECT_EQ(t["708"]["Crv.1.MustTrip.Pt.1.Tms"], rng(0.16, 0.16));
    EXPECT_EQ(t["709"]["Crv.1.MustTrip.Pt.2.Hz"], rng(50, 57));
    EXPECT_EQ(t["710"]["Crv.1.MustTrip.Pt.2.Hz"], rng(61.8, 66));
    EXPECT_EQ(t["710"]["Crv.1.MustTrip.Pt.3.Tms"], rng(180, 1000));
    EXPECT_EQ(t["711"]["Ctl.1.KOf"], rng(0.02, 0.05));
    EXPECT_EQ(t["711"]["Ctl.1.PMin"], rng(-100, 100));
    // 712's first three watt points keep min above max, as the profile lists them.
    EXPECT_EQ(t["712"]["Crv.1.Pt.1.W"], rng(-50, -100));
    EXPECT_EQ(t["712"]["Crv.1.Pt.3.W"], rng(0, -70));
    EXPECT_EQ(t["712"]["Crv.1.Pt.6.W"], rng(50, 100));
    EXPECT_EQ(t["712"]["Crv.1.Pt.6.Var"], rng(-100, 100));
    EXPECT_EQ(t["713"].size(), 1u);
}

TEST_F(Ranges, PerformanceCategoriesNarrowTheCurves) {
    struct Case {
        int nor, abn;
        Json v2_705, tms1_707, tms5_707, kof_711, rsp_711;
    };
    const Case cases[] = {
        {1, 2, rng(97, 100), rng(2, 21), rng(50, 55), rng(0.02, 0.05), rng(0.2, 10)},
        {0, 2, rng(100, 100), rng(2, 21), rng(50, 55), rng(0.02, 0.05), rng(0.2, 10)},
        {1, 1, rng(97, 100), rng(0.16, 2), rng(21, 26), rng(0.03, 0.05), rng(1, 10)},
        {2, 0, rng(97, 100), rng(0.16, 2), rng(21, 26), rng(0.03, 0.05), rng(1, 10)},
        {2, 3, rng(97, 100), rng(2, 21), rng(50, 55), rng(0.02, 0.05), rng(0.2, 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("NorOpCatRtg " + std::to_string(c.nor) + " AbnOpCatRtg " +
                     std::to_string(c.abn));
        FileClient dev{source_dir() / "test/devices/device_1547_three_phase.json"};
        dev.model(702).point("NorOpCatRtg").store(c.nor);
        dev.model(702).point("AbnOpCatRtg").store(c.abn);
        const Json t = table_of(dev);
        EXPECT_EQ(t["705"]["Crv.1.Pt.2.V"], c.v2_705);
        EXPECT_EQ(t["705"]["Crv.1.Pt.3.V"], c.nor == 0 ? rng(100, 100) : rng(100, 103));
        EXPECT_EQ(t["707"]["Crv.1.MustTrip.Pt.1.Tms"], c.tms1_707);
        EXPECT_EQ(t["707"]["Crv.1.MustTrip.Pt.5.Tms"], c.tms5_707);
        EXPECT_EQ(t["708"]["Crv.1.MustTrip.Pt.5.Tms"], rng(14, 15));  // 708 keeps its times
        EXPECT_EQ(t["711"]["Ctl.1.KOf"], c.kof_711);
        EXPECT_EQ(t["711"]["Ctl.1.KUf"], c.kof_711);
        EXPECT_EQ(t["711"]["Ctl.1.RspTms"], c.rsp_711);
    }
}

TEST_F(Ranges, WithoutModel702OrRatingsTheProfileStays) {
    const fs::path f = dir.path() / "dev.json";
    std::ofstream(f) << R"({"models": [{"ID": 1}, {"ID": 704}, {"ID": 705}, {"ID": 64999, "L": 2}]})";
    FileClient dev{f};
    const Json t = table_of(dev);
    EXPECT_EQ(t.size(), 3u);  // 64999 has no profile
    EXPECT_EQ(t["704"]["WSet"], rng(0, 0));
    EXPECT_EQ(t["704"]["VarSet"], rng(0, 0));
    EXPECT_EQ(t["704"]["VarSetRvrt"], rng(0, nullptr));
    EXPECT_EQ(t["705"]["Crv.1.Pt.1.V"], rng(77, 98));

    // A 702 whose ratings are not implemented leaves the profile's ranges too.
    FileClient dev2{source_dir() / "test/devices/device_1547_three_phase.json"};
    for (const char* p : {"WMaxRtg", "VarMaxInjRtg", "VarMaxAbsRtg", "PFOvrExtRtg"})
        dev2.model(702).point(p).store(nullptr);
    const Json t2 = table_of(dev2);
    EXPECT_EQ(t2["702"]["WMax"], rng(0, 0));
    EXPECT_FALSE(t2["702"].contains("PFOvrExt"));
    EXPECT_DOUBLE_EQ(t2["702"]["PFUndExt"]["min"].get<double>(), 0.85);
    EXPECT_EQ(t2["704"]["WSet"], rng(0, 0));
    EXPECT_EQ(t2["704"]["VarSetRvrt"], rng(0, nullptr));
}

TEST_F(Ranges, ProfileLookupAndParameterMap) {
    EXPECT_TRUE(P::get_model_profile(9999).is_null());
    EXPECT_TRUE(P::get_model_profile(2).is_null());
    EXPECT_EQ(P::get_model_profile(703)["ESHzLo"], rng(59, 59.9));
    EXPECT_EQ(P::get_model_profile(713), Json({{"ID", rng(713, 713)}}));
    EXPECT_EQ(P::get_model_profile(709)["Crv"]["MustTrip"]["Pt"]["Tms"].size(), 5u);
    EXPECT_EQ(P::MODELS_PARAM_MAP.size(), 10u);
    FileClient dev{source_dir() / "test/devices/device_1547_three_phase.json"};
    for (const auto& [param, point] : P::MODELS_PARAM_MAP)
        EXPECT_NE(dev.model(702).find_point(point), nullptr) << param;
}

// The lab project's scripts: plain or marked, both forms of the command-script storage.
TEST_F(Ranges, ProjectScriptsReadInBothForms) {
    namespace S = dash::kovalib::pics_script;
    const Json script{{"name", "Targets"}, {"commands", Json::array({"a", "\xc3\xa9"})}};
    const fs::path marked = dir.path() / "Targets.cmds";
    S::dump_file(script, marked);
    EXPECT_EQ(S::load_file(marked), script);
    std::string bytes;
    {
        std::ifstream in(marked, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), std::string("\x17\x13"));

    auto write = [&](const std::string& name, const std::string& content) {
        const fs::path f = dir.path() / name;
        std::ofstream(f, std::ios::binary) << content;
        return f;
    };
    // A plain script holding UTF-8 reads as latin-1: one letter becomes two characters.
    EXPECT_EQ(S::load_file(write("utf8.cmds", "{\"n\": \"\xc3\xa9\"}"))["n"],
              "\xc3\x83\xc2\xa9");
    EXPECT_TRUE(S::load_file(write("other.cmds", "\x17\x01garbage")).is_null());
    for (const std::string bad : {"\xef\xbb\xbf{}", " {}", "", "[1]"}) {
        try {
            S::load_file(write("bad.cmds", bad));
            ADD_FAILURE() << "no failure for " << bad;
        } catch (const S::MarkedFormError& e) {
            EXPECT_STREQ(e.what(), "Invalid file format");
        }
    }
    EXPECT_THROW(S::load_file(write("syntax.cmds", "{\"a\": ")), std::exception);
}

}  // namespace
