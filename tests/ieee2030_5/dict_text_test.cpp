#include "ieee2030_5/model/dict_text.hpp"

#include "ieee2030_5/model/element.hpp"
#include "ieee2030_5/model/errors.hpp"

#include <gtest/gtest.h>

namespace ieee2030_5 {
namespace {

using dash::Json;

TEST(DictText, WritesValuesInLiteralNotation) {
    const std::pair<Json, const char*> cases[] = {
        {nullptr, "None"}, {true, "True"}, {false, "False"}, {5, "5"}, {-3, "-3"},
        {18446744073709551615ULL, "18446744073709551615"}, {0.5, "0.5"}, {5.0, "5.0"}, {1e-05, "1e-05"},
        {"a'b\\c\nd\re", "'a\\'b\\\\c\\nd\\re'"}, {"\"q\"", "'\"q\"'"},
        {Json::parse(R"([1, "x", null])"), "[1, 'x', None]"}, {Json::parse(R"({"k": [true]})"), "{'k': [True]}"}};
    for (const auto& [v, text] : cases) EXPECT_EQ(dict_text(v), text) << v.dump();
}

TEST(DictText, ReaderGivesBackWhatTheWriterWrote) {
    const Json values[] = {
        Json::parse(R"({"a": 1, "b": [1, 2.5, -7, "x"], "c": {"d": null, "e": true, "f": false}})"),
        Json("it's a \\ test\nwith\rbreaks and \"quotes\" and \u00e9"),
        Json::parse("[]"), Json::parse("{}"), Json(-9223372036854775807LL), Json(18446744073709551615ULL),
        Json(1e+16), Json(-0.001)};
    for (const auto& v : values) EXPECT_EQ(parse_dict_literal(dict_text(v)), v) << dict_text(v);
}

TEST(DictText, ReaderAcceptsPythonLiteralForms) {
    EXPECT_EQ(parse_dict_literal(" { 'a' : [ 1 , 2 , ] , \"b\": 'x\\ty\\x41\\u00e9', } "),
              Json::parse(R"({"a": [1, 2], "b": "x\tyA\u00e9"})"));
    EXPECT_EQ(parse_dict_literal("+5"), 5);
    EXPECT_EQ(parse_dict_literal("1E3"), 1000.0);
}

TEST(DictText, ReaderRefusesEverythingElse) {
    const char* bad[] = {"", "{", "[1, 2", "'open", "{'a' 1}", "{1: 2}", "foo", "__import__('os')",
                         "None None", "{'a': 1}}", "1.2.3", "Truee", "99999999999999999999999", "'a\nb'",
                         "(1, 2)", "{'a': lambda: 1}"};
    for (const char* text : bad) EXPECT_THROW(parse_dict_literal(text), ValueError) << text;
    std::string deep(max_dict_literal_depth + 2, '[');
    deep += std::string(max_dict_literal_depth + 2, ']');
    EXPECT_THROW(parse_dict_literal(deep), ValueError);
}

TEST(DictText, ElementDictTextReadsBackAsItsDictionary) {
    auto mup = create_element_from_dict(Json::parse(R"({"MirrorUsagePoint": {
        "href": "/mup/1", "mRID": "00005B4EB2130000006E00009182", "description": "it's \"mine\"\n",
        "deviceLFDI": "ab", "postRate": 5,
        "MirrorMeterReading": [{"mRID": "01", "ReadingType": {"uom": 38, "powerOfTenMultiplier": -3},
                                "MirrorReadingSet": [{"href": "/s", "Reading": [{"value": 12}]}]}]}})"));
    EXPECT_EQ(parse_dict_literal(mup->to_dict_str()), mup->to_dict());
}

}  // namespace
}  // namespace ieee2030_5
