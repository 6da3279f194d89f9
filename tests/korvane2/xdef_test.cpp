// The XML definition form: file names, every program definition through the form and back, a
// hand-written sample, and documents built to hurt the reader.
#include "korvane2/xdef.hpp"

#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "korvane2/error.hpp"
#include "korvane2/mdef.hpp"
#include "support.hpp"
#include "support/temp_home.hpp"
#include "xdef_writer.hpp"

namespace korvane2 {
namespace {

using test::plain;

namespace fs = std::filesystem;
using dash::Json;

TEST(Xdef, FileNameGivesTheModelId) {
    const std::vector<std::pair<std::string, std::optional<int>>> cases = {
        {"xdef_701.xml", 701},    {"model_1.xml", 1},      {"/a/b/xdef_65535.xml", 65535},
        {"xdef_65536.xml", {}},   {"xdef_701.json", {}},   {"model_701.json", {}},
        {"xdef_.xml", {}},        {"xdef_7a.xml", {}},     {"my_xdef_701.xml", {}},
        {"xdef_701.xml.bak", {}}, {"xdef_123456.xml", {}},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(xdef::model_filename_to_id(name), id) << name;
}

TEST(Xdef, EveryProgramDefinitionRoundTrips) {
    kovadash_test::TempDir dir("kd-xdef");
    int n = 0;
    for (const char* folder : {"models/json", "dureza_models/json"}) {
        for (const auto& e : fs::directory_iterator(test::source_dir() / folder)) {
            if (!mdef::model_filename_to_id(e.path().string())) continue;
            Json def = dash::json_parse(dash::read_file(e.path()));
            const fs::path file =
                dir.path() / ("xdef_" + std::to_string(def["id"].get<int>()) + ".xml");
            dash::write_file_atomic(file, test::to_xdef_text(def));
            EXPECT_EQ(plain(xdef::from_xdef_file(file)), plain(def)) << e.path();
            ++n;
        }
    }
    EXPECT_GE(n, 17);
}

TEST(Xdef, ReadsTheHandWrittenSample) {
    Json def = xdef::from_xdef_file(test::source_dir() / "tests/korvane2/data/xdef_64001.xml");
    EXPECT_EQ(mdef::validate_model_def(def), "");
    EXPECT_EQ(check_model_def_schema(def), "");
    EXPECT_EQ(def["id"], 64001);
    const Json& g = def["group"];
    EXPECT_EQ(g["points"][0]["value"], 64001);
    EXPECT_EQ(g["points"][4], Json::parse(R"({"name": "Serial", "type": "string", "size": 4,
                                              "value": "0012", "label": "Serial & lot"})"));
    EXPECT_EQ(plain(g["points"][5]), nlohmann::json::parse(R"({"name": "Mode", "type": "enum16",
        "access": "RW", "comments": ["Off leaves the curve stored."],
        "symbols": [{"name": "OFF", "value": 0, "label": "Off"},
                    {"name": "ON", "value": 1, "label": "On"}]})"));
    const Json& pt = g["groups"][0];
    EXPECT_EQ(pt["count"], "NPt");
    EXPECT_EQ(pt["points"][0]["desc"], "Voltage of\nthe point");
    EXPECT_EQ(pt["points"][1]["sf"], -2);
    EXPECT_EQ(pt["points"][2]["value"], 0.25);
    EXPECT_FALSE(pt.contains("groups"));
}

TEST(Xdef, RefusesHostileAndMalformedDocuments) {
    std::string deep = "<model id='5'><group name='M'>";
    for (int i = 0; i < 40; ++i) deep += "<group name='G'>";
    for (int i = 0; i < 40; ++i) deep += "</group>";
    deep += "</group></model>";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<?xml version='1.0'?><!DOCTYPE lol [<!ENTITY a 'aaaaaaaa'><!ENTITY b '&a;&a;&a;&a;'>]>"
         "<model id='5'><group name='&b;'/></model>",
         "DOCTYPE"},
        {"<!DOCTYPE model SYSTEM 'file:///etc/passwd'><model id='5'><group name='M'/></model>",
         "DOCTYPE"},
        {"<model id='5'><group name='M'>", "broken XML"},
        {"", "broken XML"},
        {"<!-- only a comment -->", "broken XML"},
        {"<models id='5'><group name='M'/></models>", "root element must be model"},
        {"<model><group name='M'/></model>", "no id"},
        {"<model id='x5'><group name='M'/></model>", "whole number from 1 to 65534"},
        {"<model id='70000'><group name='M'/></model>", "whole number from 1 to 65534"},
        {"<model id='5' name='M'><group name='M'/></model>", "unknown attribute name of model"},
        {"<model id='5'/>", "exactly one group"},
        {"<model id='5'><group name='M'/><group name='N'/></model>", "exactly one group"},
        {"<model id='5'><point name='P' type='int16'/></model>", "exactly one group"},
        {"<model id='5'><group name='M'><pt name='P'/></group></model>", "unknown element pt"},
        {"<model id='5'><group name='M' colour='red'/></model>", "unknown attribute colour"},
        {"<model id='5'><group name='M'>loose text</group></model>", "text outside"},
        {"<model id='5'><group type='group'/></model>", "without a name"},
        {"<model id='5'><group name='M'><point name='S' type='string' size='four'/></group>"
         "</model>",
         "size must be a whole number"},
        {"<model id='5'><group name='M'><point name='E' type='enum16'><symbol name='A'/></point>"
         "</group></model>",
         "symbol needs a whole value"},
        {"<model id='5'><group name='M'><point name='E' type='enum16'><symbol name='A' value='1'>"
         "<x/></symbol></point></group></model>",
         "symbol holds no elements"},
        {"<model id='5'><group name='M'><comment a='1'>c</comment></group></model>",
         "unknown attribute a of comment"},
        {deep, "nest too deep"},
    };
    for (const auto& [text, message] : cases) {
        try {
            Json got = xdef::from_xdef_text(text, "test.xml");
            ADD_FAILURE() << text << " read as " << got.dump();
        } catch (const KorvaneError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos)
                << text << ": " << e.what();
        }
    }
}

TEST(Xdef, RefusesMissingAndOversizedFiles) {
    kovadash_test::TempDir dir("kd-xdef");
    EXPECT_THROW(xdef::from_xdef_file(dir.path() / "xdef_1.xml"), KorvaneError);
    EXPECT_THROW(xdef::from_xdef_file(dir.path()), KorvaneError);  // a folder
    const std::string big = "<model id='5'><group name='M'>" +
                            std::string(xdef::XDEF_MAX_BYTES, ' ') + "</group></model>";
    dash::write_file_atomic(dir.path() / "xdef_5.xml", big);
    try {
        xdef::from_xdef_file(dir.path() / "xdef_5.xml");
        ADD_FAILURE() << "an oversized file was read";
    } catch (const KorvaneError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than"), std::string::npos) << e.what();
    }
    EXPECT_THROW(xdef::from_xdef_text(big), KorvaneError);
}

}  // namespace
}  // namespace korvane2
