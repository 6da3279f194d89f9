#include "base/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using dash::Json;

TEST(QuotedText, EscapesOnlyWhatNeedsIt) {
    struct Case { std::string in; const char* out; } cases[] = {
        {"", "''"},
        {"plain text", "'plain text'"},
        {"it's", "\"it's\""},                       // a single quote alone: double quotes
        {"'\"", "'\\'\"'"},                          // both: single quotes, the single escaped
        {"\\a\nb\tc\r", "'\\\\a\\nb\\tc\\r'"},
        {std::string("\x01x\x7f", 3), "'\\x01x\\x7f'"},
        {"\xc3\xa9t\xc3\xa9", "'\xc3\xa9t\xc3\xa9'"},    // bytes above 0x7f pass
        {"\nstart and end\n", "'\\nstart and end\\n'"},
    };
    for (const auto& c : cases) EXPECT_EQ(dash::quoted_text(c.in), c.out) << c.in;
}

TEST(FormatReal, MatchesShortestReprRule) {
    struct Case { double v; const char* text; } cases[] = {
        {5.0, "5.0"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e-05, "1e-05"}, {0.0001, "0.0001"},
        {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1.5e16, "1.5e+16"},
        {123456.789, "123456.789"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {1e-300, "1e-300"},
        {2.5e-07, "2.5e-07"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.30000000000000004, "0.30000000000000004"}, {100.0, "100.0"},
        {1766795811.123456, "1766795811.123456"}, {1766795811.5, "1766795811.5"},
        {9007199254740993.0, "9007199254740992.0"}, {1234567890123456.7, "1234567890123456.8"},
        {-0.00012345678901234567, "-0.00012345678901234567"},
        {9.9999999999999e-05, "9.9999999999999e-05"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
    };
    for (const auto& c : cases) EXPECT_EQ(dash::format_real(c.v), c.text) << c.text;
    EXPECT_EQ(dash::format_real(std::nan("")), "NaN");
}

TEST(JsonDumps, OneLineWithBlanksAndAsciiEscapes) {
    Json j = Json::object();
    j["z"] = 1;
    j["a"] = Json::array({1.0, "caf\xc3\xa9", true, nullptr});
    j["q"] = "say \"hi\"\n\t\\";
    j["emoji"] = "\xf0\x9f\x98\x80";
    j["e"] = Json::object();
    j["l"] = Json::array();
    EXPECT_EQ(dash::json_dumps(j),
              R"({"z": 1, "a": [1.0, "caf\u00e9", true, null], "q": "say \"hi\"\n\t\\", )"
              R"("emoji": "\ud83d\ude00", "e": {}, "l": []})");
}

TEST(JsonDumps, IndentTwoDocument) {
    Json j = Json::object();
    j["name"] = "s";
    j["cmds"] = Json::array({Json{{"op", "wait"}, {"t", 1.5}}});
    j["e"] = Json::array();
    EXPECT_EQ(dash::json_dumps_indent(j),
              "{\n  \"name\": \"s\",\n  \"cmds\": [\n    {\n      \"op\": \"wait\",\n"
              "      \"t\": 1.5\n    }\n  ],\n  \"e\": []\n}");
}

TEST(JsonDumps, ControlCharactersAndInvalidUtf8) {
    EXPECT_EQ(dash::json_dumps(Json(std::string("\x01\x7f", 2))), "\"\\u0001\x7f\"");
    EXPECT_EQ(dash::json_dumps(Json(std::string("a\xff" "b"))), "\"a\\ufffdb\"");
}

TEST(JsonParse, ReadsBackNonFiniteReals) {
    Json j = dash::json_parse(R"({"a": NaN, "b": [Infinity, -Infinity], "s": "NaN"})");
    EXPECT_TRUE(std::isnan(j["a"].get<double>()));
    EXPECT_EQ(j["b"][0].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(j["b"][1].get<double>(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(j["s"], "NaN");
    EXPECT_THROW(dash::json_parse("{bad"), Json::parse_error);
}

TEST(TextForm, RendersValuesLikeLogTexts) {
    struct Case { Json v; const char* text; } cases[] = {
        {Json("plain 'text'"), "plain 'text'"},
        {Json(nullptr), "None"},
        {Json(true), "True"},
        {Json(false), "False"},
        {Json(42), "42"},
        {Json(5.0), "5.0"},
        {Json(1e-05), "1e-05"},
        {Json(1e16), "1e+16"},
        {Json::array({1, "a", nullptr, 2.5}), "[1, 'a', None, 2.5]"},
        {Json{{"k", "v"}, {"n", Json::array()}}, "{'k': 'v', 'n': []}"},
        {Json::array({"it's"}), "[\"it's\"]"},
        {Json::array({"both ' and \""}), "['both \\' and \"']"},
        {Json::array({"a\\b\nc\td"}), "['a\\\\b\\nc\\td']"},
    };
    for (const auto& c : cases) EXPECT_EQ(dash::text_form(c.v), c.text) << c.text;
}

TEST(JsonParse, RefusesNestingBeyondTheLimit) {
    auto nested = [](int depth, const std::string& open, const std::string& close,
                     const std::string& inner = "1") {
        std::string s;
        for (int i = 0; i < depth; ++i) s += open;
        s += inner;
        for (int i = 0; i < depth; ++i) s += close;
        return s;
    };
    // Exactly at the limit reads; one more level (and a stack-breaking depth) is a parse error.
    EXPECT_NO_THROW(dash::json_parse(nested(dash::kMaxJsonDepth, "[", "]")));
    EXPECT_THROW(dash::json_parse(nested(dash::kMaxJsonDepth + 1, "[", "]")),
                 nlohmann::json::parse_error);
    EXPECT_THROW(dash::json_parse(nested(30000, "{\"a\":", "}")), nlohmann::json::parse_error);
    // The NaN path applies the same limit.
    EXPECT_THROW(dash::json_parse(nested(30000, "[", "]", "NaN")), nlohmann::json::parse_error);
    EXPECT_NO_THROW(dash::json_parse("[NaN, {\"a\": [Infinity]}]"));
}
