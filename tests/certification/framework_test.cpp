#include "certification/framework.hpp"

#include <cmath>
#include <limits>

#include "certification/tables.hpp"
#include "fixture.hpp"

namespace {

using cert_test::CertFixture;
using dash::Json;

TEST(DataMsg, RendersEveryRowAndFallsBackForShortOrBadFrames) {
    struct Case {
        const char* hex;
        const char* dir;
        const char* line;
    };
    const Case cases[] = {
        // Modbus TCP
        {"00010000000601039C40000A", "req", "Read req: 40000  10 - 000100000006 01 03 9C40 000A"},
        {"000100000006010300000001", "req", "Read req:     0   1 - 000100000006 01 03 0000 0001"},
        {"000100000006010300000001", "req", "Read req:     0   1 - 000100000006 01 03 0000 0001"},
        {"00010000000701039C40000A", "req", "Unknown: 00010000000701039C40000A"},
        {"00010000000701030400010002", "rsp", "Read rsp:   4 - 000100000007 01 03 04 00010002"},
        {"00020000000601109C400002", "rsp", "Write rsp: 40000   2 - 000200000006 01 10 9C40 0002"},
        {"00030000000B01109C400002040005000600", "rsp",  // length 11 of 12: RTU, function 3
         "Read rsp:   0 - 00 03 00 00000B01109C40000204000500 0600"},
        {"00030000000B01109C4000020400050006", "req",
         "Write req: 40000   2 - 00030000000B 01 10 9C40 0002 04 00050006"},
        {"00040000000601069C410007", "req", "Write req: 40001 - 000400000006 01 06 9C41 0007"},
        {"00040000000601069C410007", "rsp", "Write rsp: 40001 - 000400000006 01 06 9C41 0007"},
        {"000500000003018302", "rsp", "Read exception: 2 - 000500000003 01 83 02"},
        {"000600000003019003", "rsp", "Write exception: 3 - 000600000003 01 90 03"},
        {"000700000003018602", "rsp", "Unknown: 000700000003018602"},
        {"0001000000020103", "rsp", "Unknown: 0001000000020103"},  // read answer without its count
        // Modbus RTU
        {"01030200017984", "rsp", "Read rsp:   2 - 01 03 02 0001 7984"},
        {"01039c40000ae84d", "req", "Read req: 40000  10 - 01 03 9C40 000A E84D"},
        {"01109C400002ABCD", "rsp", "Write rsp: 40000   2 - 01 10 9C40 0002 ABCD"},
        {"01109C4000010200 05ABCD", "req", "Unknown: 01109C4000010200 05ABCD"},
        {"01109C40000102000 5ABCD", "req", "Unknown: 01109C40000102000 5ABCD"},
        {"01109C400001020005ABCD", "req", "Write req: 40000   1 - 01 10 9C40 0001 02 0005 ABCD"},
        {"01069C410007ABCD", "rsp", "Write rsp: 40001 - 01 06 9C41 0007"},
        {"01069C410007AB", "rsp", "Unknown: 01069C410007AB"},
        {"018302C0F1", "rsp", "Read exception: 2 - 01 83 02 C0F1"},
        {"019002C0F1", "rsp", "Write exception: 2 - 01 90 02 C0F1"},
        {"018603ABCD", "rsp", "Write exception: 3 - 01 86 03 ABCD"},
        {"01830", "rsp", "Unknown: 01830"},
        {"0183", "rsp", "Unknown: 0183"},
        {"01", "rsp", "Unknown: 01"},
        {"", "rsp", "Unknown: "},
        {"zz", "rsp", "Unknown: zz"},
        {"0a\n", "rsp", "Unknown: 0a\\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(cert::data_msg(c.hex, c.dir), c.line) << c.hex;
}

TEST(Values, PvalueRoundsInDecimalHalvesToEven) {
    struct Case {
        double v;
        std::optional<int> sf;
        long long raw;
    };
    const Case cases[] = {{0.95, -2, 95},   {96.7, -1, 967},  {5.9, 0, 5},       {-5.9, std::nullopt, -5},
                          {0.125, -2, 12},  {255, 1, 26},     {265, 1, 26},      {0.135, -2, 14},
                          {0.95, -3, 950},  {-0.1, -3, -100}, {1.1, -3, 1100},   {0.036, -3, 36},
                          {0.6, -4, 6000},  {0.05, -7, 500000}, {-0.125, -2, -12}, {1e-9, -9, 1}};
    for (const auto& c : cases) EXPECT_EQ(cert::pvalue(c.v, c.sf), c.raw) << c.v;
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e30})
        EXPECT_THROW(cert::pvalue(bad, -2), cert::ValueError) << bad;
    EXPECT_THROW(cert::pvalue(1e30, std::nullopt), cert::ValueError);
    // A scale factor no model can hold is refused before any rounding (the fuzzer's 4 GB case).
    for (int bad_sf : {std::numeric_limits<int>::min(), -2147483000, 101, -101})
        EXPECT_THROW(cert::pvalue(0.5, bad_sf), cert::ValueError) << bad_sf;
    EXPECT_EQ(cert::scaled(950, -3), 0.95);
    EXPECT_EQ(cert::scaled(967, -1), 96.7);
    EXPECT_EQ(cert::scaled(26, 1), 260.0);
}

TEST(Values, GetPvalueGivesNullForCellsThatHoldNoNumber) {
    const Json d = {{"min", ""}, {"max", "abc"}, {"value", 5.5}, {"n", nullptr}, {"nan", std::nan("")},
                    {"big", 1e300}};
    for (const char* k : {"min", "max", "n", "nan", "missing"}) {
        EXPECT_TRUE(cert::get_pvalue(d, k, -2).is_null()) << k;
        EXPECT_TRUE(cert::get_pvalue(d, k, std::nullopt).is_null()) << k;
    }
    EXPECT_EQ(cert::get_pvalue(d, "value", -1), Json(55));
    EXPECT_EQ(cert::get_pvalue(d, "value", 0), Json(5.5));
    EXPECT_EQ(cert::get_pvalue(d, "value", std::nullopt), Json(5.5));
    EXPECT_TRUE(cert::get_pvalue(d, "big", -2).is_null());
}

struct LogTest : CertFixture {
    void SetUp() override {
        CertFixture::SetUp();
        cxt = std::make_unique<dash::script_cxt::ScriptCxt>(nullptr, entry, rec, nullptr);
    }
};

TEST_F(LogTest, CheckRangeComparesOnlyIntegers) {
    cert::Log log(cxt.get());
    cert::check_range("P", 5, 10, 0, log, cxt.get());
    ASSERT_EQ(log.errors.size(), 2u);
    EXPECT_EQ(log.errors[0], "Point value range error - point: P  value: 5  min: 10  max: 0");
    cert::Log log2(cxt.get());
    cert::check_range("P", 5.5, 10, 0, log2, cxt.get());
    EXPECT_TRUE(log2.errors.empty());
    EXPECT_TRUE(has_line(" --> P value range check passed - unscaled value 5.5 in [10, 0]", "D"));
    cert::check_range("U", Json(18446744073709551615ULL), 0, Json(18446744073709551614ULL), log2, nullptr);
    EXPECT_EQ(log2.errors.size(), 1u);
    cert::check_range("V", 7, nullptr, "", log2, cxt.get());
    EXPECT_EQ(log2.errors.size(), 1u);
}

TEST_F(LogTest, SummaryAndTraceLines) {
    cert::Log empty(cxt.get());
    empty.summary();
    EXPECT_TRUE(has_line("Errors = 0", "I"));
    cert::Log three(cxt.get());
    for (int i = 0; i < 3; ++i) three.error("e");
    three.summary();
    EXPECT_TRUE(has_line("Errors = 3\n", "E"));

    cert::trace_log_func("> 000100000006010300000001");  // no trace context: ignored
    const auto before = log().size();
    cert::set_trace_cxt(cxt.get());
    cert::trace_log_func("> 000100000006010300000001");
    cert::trace_log_func("< 01030200017984");
    for (const char* ignored : {"", ">", "> ", "x 0103", "ab"}) cert::trace_log_func(ignored);
    const Json l = log();
    ASSERT_EQ(l.size(), before + 2);
    EXPECT_EQ(l[before]["level"], "<");
    EXPECT_EQ(l[before]["type"], "req");
    EXPECT_EQ(l[before]["msg"], "Read req:     0   1 - 000100000006 01 03 0000 0001");
    EXPECT_EQ(l[before + 1]["level"], ">");
    EXPECT_EQ(l[before + 1]["msg"], "Read rsp:   2 - 01 03 02 0001 7984");
    dash::results::set_result_stopped(rec, true);
    EXPECT_THROW(cert::trace_log_func("< 01030200017984"), dash::script_cxt::ScriptStopped);
}

TEST(Text, DeviceStringsHaveTheirControlCharactersEscaped) {
    EXPECT_EQ(cert::tf(Json("a\nb\x01")), "a\\nb\\x01");
    EXPECT_EQ(cert::tf(Json::array({"x\ty", 1})), "['x\\ty', 1]");
    EXPECT_EQ(cert::fmt("%s = %s", {"a", "b"}), "a = b");
    EXPECT_EQ(cert::f2(5), "5.00");
    EXPECT_EQ(cert::d0(-3.7), "-3");
}

TEST(Tables, MandatoryPointsSfReqsAndRejectionRanges) {
    std::size_t total = 0;
    for (const auto& [id, paths] : cert::MANDATORY_POINTS()) total += paths.size();
    EXPECT_EQ(total, 296u);
    const auto& m705 = cert::MANDATORY_POINTS().at(705);
    EXPECT_EQ(m705[8], "Crv[0].ActPt");
    EXPECT_EQ(m705[16], "Crv[1].ActPt");
    EXPECT_EQ(m705.back(), "Crv[1].Pt[3].Var");
    EXPECT_EQ(cert::MANDATORY_POINTS().at(709)[5], "Hz_SF");
    EXPECT_EQ(cert::MANDATORY_POINTS().at(710).back(), "Crv[1].MustTrip.Pt[4].Tms");
    const auto& m704 = cert::MANDATORY_POINTS().at(704);
    for (const char* sf : {"VarSetPct_SF", "WMaxLimPct_SF"}) {
        EXPECT_NE(std::find(m704.begin(), m704.end(), sf), m704.end());
        EXPECT_TRUE(cert::SF_REQS().at(704).count(sf));
    }
    auto in = [](const cert::SfBound& b, int e) { return (!b.min || e >= *b.min) && (!b.max || e <= *b.max); };
    const auto& s701 = cert::SF_REQS().at(701);
    EXPECT_TRUE(in(s701.at("Hz_SF"), -2));
    EXPECT_FALSE(in(s701.at("Hz_SF"), -1));
    EXPECT_TRUE(in(s701.at("PF_SF"), -3));
    EXPECT_FALSE(in(s701.at("PF_SF"), -4));
    EXPECT_FALSE(s701.at("W_SF").min || s701.at("W_SF").max);
    const auto& da = cert::REJECTION_RANGES().at(1).at("DA");
    EXPECT_FALSE(da.min);
    EXPECT_EQ(da.max, 248);
    EXPECT_FALSE(cert::READONLY().count(713));
    EXPECT_FALSE(cert::REJECTION_RANGES().count(713));
    EXPECT_TRUE(cert::SF_REQS().count(714));
    EXPECT_FALSE(cert::MANDATORY_POINTS().count(714));
    EXPECT_EQ(cert::READONLY().at(705).size(), 15u);
    EXPECT_EQ(cert::READONLY().at(709)[3].path, "MustTrip.Pt[2].Hz");
}

TEST_F(CertFixture, ResolverWalksNestedRepeatsFromZero) {
    auto& d = use_device(cert_test::device_record({1, 707, 705}));
    korvane2::Model& m = d.model(707);
    EXPECT_EQ(cert::resolve_path(m, "Crv[1].MustTrip.Pt[4].Tms").path(), "Crv.2.MustTrip.Pt.5.Tms");
    EXPECT_EQ(cert::resolve_path(m, "Crv[0].ReadOnly").path(), "Crv.1.ReadOnly");
    EXPECT_EQ(cert::resolve_path(m, "Ena").name(), "Ena");
    EXPECT_EQ(cert::resolve_group(m, "Crv[1].MustTrip").path(), "Crv.2.MustTrip");
    for (const char* bad : {"Crv[2].ReadOnly", "Crv[0].Nope", "Crv[x].ReadOnly", "Nope.V", "Crv[0]", "Crv[0]..V",
                            "Crv[-1].ReadOnly"})
        EXPECT_THROW(cert::resolve_path(m, bad), cert::PathError) << bad;
    try {
        cert::resolve_path(d.model(705), "Crv[0].Pt[4].V");
        FAIL();
    } catch (const cert::PathError& e) {
        EXPECT_NE(std::string(e.what()).find("out of range"), std::string::npos);
    }
}

}  // namespace
