#include "dashboard/dureza/durezax/config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "der_fixture.hpp"
#include "support/temp_home.hpp"

namespace dash::dureza {
namespace {

Json& model_of(Json& cfg, int id) {
    for (auto& m : cfg["models"])
        if (m["ID"] == id) return m;
    throw std::runtime_error("no model");
}

TEST(Config, BuiltInsMatchTheirDefinitions) {
    for (const char* type : {"PV", "PV-3Phase", "PV-2Phase", "PV-1Phase"}) {
        const Json* c = builtin_config(type);
        ASSERT_NE(c, nullptr) << type;
        EXPECT_NO_THROW(validate_config(*c)) << type;
        EXPECT_EQ((*c)["models"].size(), 17u);
    }
    EXPECT_EQ(builtin_config("Batt"), nullptr);
    Json single = ieee1547_single_phase();
    EXPECT_EQ(model_of(single, 701)["ACType"], 0);
    EXPECT_TRUE(model_of(single, 701)["VL2"].is_null());
    EXPECT_EQ(model_of(single, 706)["Crv"].size(), 2u);
    Json split = ieee1547_split_phase();
    EXPECT_FALSE(model_of(split, 711)["Ctl"][0].contains("PMin"));
}

TEST(Config, MismatchesAreClearErrors) {
    struct Case {
        const char* why;
        std::function<void(Json&)> edit;
        const char* message_part;
    } cases[] = {
        {"unknown point", [](Json& c) { model_of(c, 704)["WMaxLimPcts"] = 1; }, "WMaxLimPcts"},
        {"value too large", [](Json& c) { model_of(c, 1)["DA"] = 70000; }, "DA"},
        {"text for a number", [](Json& c) { model_of(c, 702)["WMax"] = "x"; }, "WMax"},
        {"string too long", [](Json& c) { model_of(c, 1)["Mn"] = std::string(40, 'x'); }, "Mn"},
        {"group not a list", [](Json& c) { model_of(c, 705)["Crv"] = Json::object(); }, "Crv"},
        {"more entries than the count", [](Json& c) { model_of(c, 705)["NCrv"] = 2; }, "Crv"},
        {"single group not an object", [](Json& c) { model_of(c, 704)["PFWInj"] = 1; }, "PFWInj"},
        {"unknown model",
         [](Json& c) {
             c["models"].push_back({{"ID", 64999}});
         },
         "64999"},
        {"no id",
         [](Json& c) {
             c["models"].push_back({{"L", 3}});
         },
         "ID"},
        {"bad port", [](Json& c) { c["port"] = 0; }, "port"},
        {"no models", [](Json& c) { c["models"] = Json::array(); }, "models"},
    };
    for (const auto& c : cases) {
        Json cfg = ieee1547_three_phase();
        c.edit(cfg);
        try {
            validate_config(cfg);
            ADD_FAILURE() << c.why;
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
                << c.why << ": " << e.what();
        }
    }
}

TEST(Config, FilesAreReadAndChecked) {
    kovadash_test::TempDir dir;
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir.path() / name) << text;
        return dir.path() / name;
    };
    Json cfg = ieee1547_three_phase();
    cfg["port"] = 1502;
    EXPECT_EQ(load_config_file(write("ok.json", cfg.dump()))["port"], 1502);
    EXPECT_THROW(load_config_file(write("bad.json", "{\"models\": [")), ConfigError);
    EXPECT_THROW(load_config_file(dir.path() / "missing.json"), ConfigError);
    EXPECT_THROW(
        load_config_file(write("deep.json", std::string(1000, '[') + std::string(1000, ']'))),
        ConfigError);
}

}  // namespace
}  // namespace dash::dureza
