// The carried model schema judged by our validator and by python3-jsonschema: every shipped
// definition and a table of altered ones must get the same verdict from both.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <sstream>

#include "conv_support.hpp"
#include "dashboard/kovalib/gen_models.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace conv_test;
namespace gm = dash::kovalib::gen_models;

struct Alteration {
    const char* name;
    int model_id;
    bool valid;
    std::function<void(Json&)> change;
};

Json& first_point(Json& def) { return def["group"]["points"][0]; }
Json& enum_point(Json& def) {
    for (auto& p : def["group"]["points"])
        if (p.contains("symbols")) return p;
    throw std::runtime_error("no point with symbols");
}
Json& first_group(Json& def) { return def["group"]["groups"][0]; }

const std::vector<Alteration>& alterations() {
    static const std::vector<Alteration> table = {
        {"no_id", 1, false, [](Json& d) { d.erase("id"); }},
        {"id_zero", 1, false, [](Json& d) { d["id"] = 0; }},
        {"id_text", 1, false, [](Json& d) { d["id"] = "1"; }},
        {"id_too_big", 1, false, [](Json& d) { d["id"] = 70000; }},
        {"no_group", 1, false, [](Json& d) { d.erase("group"); }},
        {"extra_top_key", 1, true, [](Json& d) { d["notes"] = "kept"; }},
        {"group_type", 1, false, [](Json& d) { d["group"]["type"] = "grp"; }},
        {"group_name_empty", 1, false, [](Json& d) { d["group"]["name"] = ""; }},
        {"points_not_list", 1, false, [](Json& d) { d["group"]["points"] = Json::object(); }},
        {"point_type", 1, false, [](Json& d) { first_point(d)["type"] = "float128"; }},
        {"point_access", 1, false, [](Json& d) { first_point(d)["access"] = "W"; }},
        {"point_static", 1, false, [](Json& d) { first_point(d)["static"] = "X"; }},
        {"point_mandatory", 1, false, [](Json& d) { first_point(d)["mandatory"] = "Y"; }},
        {"point_size_zero", 1, false, [](Json& d) { first_point(d)["size"] = 0; }},
        {"point_sf_real", 1, false, [](Json& d) { first_point(d)["sf"] = 1.5; }},
        {"point_sf_name", 1, true, [](Json& d) { first_point(d)["sf"] = "W_SF"; }},
        {"point_extra_key", 1, false, [](Json& d) { first_point(d)["unit"] = "V"; }},
        {"point_value_object", 1, false, [](Json& d) { first_point(d)["value"] = Json::object(); }},
        {"point_value_null", 1, true, [](Json& d) { first_point(d)["value"] = nullptr; }},
        {"comments_numbers", 1, false,
         [](Json& d) {
             first_point(d)["comments"] = {1, 2};
         }},
        {"symbol_no_value", 701, false,
         [](Json& d) { enum_point(d)["symbols"][0].erase("value"); }},
        {"symbol_value_text", 701, false,
         [](Json& d) { enum_point(d)["symbols"][0]["value"] = "1"; }},
        {"symbol_extra_key", 701, false, [](Json& d) { enum_point(d)["symbols"][0]["x"] = 1; }},
        {"group_count_negative", 705, false, [](Json& d) { first_group(d)["count"] = -1; }},
        {"group_count_name", 705, true, [](Json& d) { first_group(d)["count"] = "NCrv"; }},
        {"group_extra_key", 705, false, [](Json& d) { first_group(d)["sf"] = "x"; }},
    };
    return table;
}

TEST(ModelSchemaFile, SecondValidatorGivesTheSameVerdicts) {
    kovadash_test::TempDir dir("conv-schema");
    const fs::path cases = dir.path() / "cases";
    fs::create_directories(cases);
    std::map<std::string, bool> ours;
    const gm::ModelSchema schema(source_dir());
    auto add = [&](const std::string& name, const Json& def) {
        write_text(cases / name, dash::json_dumps(def));
        ours[name] = schema.check(def).empty();
    };
    for (const auto& f : shipped_definition_files()) {
        add(f.filename().string(), dash::json_parse(dash::read_file(f)));
        EXPECT_TRUE(ours[f.filename().string()]) << f;
    }
    for (const auto& a : alterations()) {
        Json def = shipped(a.model_id);
        a.change(def);
        add(std::string(a.name) + ".json", def);
        EXPECT_EQ(ours[std::string(a.name) + ".json"], a.valid) << a.name;
    }

    const fs::path out = dir.path() / "verdicts.txt";
    const std::string cmd = "/usr/bin/python3 '" +
                            (source_dir() / "tests/kovalib_conv/check_schema.py").string() + "' '" +
                            gm::model_schema_path(source_dir()).string() + "' '" + cases.string() +
                            "' '" + out.string() + "'";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
    std::istringstream lines(dash::read_file(out));
    std::string name, verdict;
    std::size_t seen = 0;
    while (lines >> name >> verdict) {
        ++seen;
        ASSERT_TRUE(ours.count(name)) << name;
        EXPECT_EQ(verdict == "valid", ours[name]) << name << ": jsonschema says " << verdict;
    }
    EXPECT_EQ(seen, ours.size());
}

}  // namespace
