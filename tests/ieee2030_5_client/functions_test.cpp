// The IEEE 1547 functions over IEEE 2030.5: the conversions between default-control elements and
// parameter dictionaries (tables), and the set and get operations against a server that stores
// what it is sent (a python3 ssl peer).
#include "ieee2030_5/client/der_functions.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "ieee2030_5_client/client_support.hpp"
#include "ieee2030_5_server/net_support.hpp"

namespace {

using namespace ieee2030_5::client;
namespace fn = ieee2030_5::client::functions;
using dash::Json;
using kovadash_test::lab_pki;
using namespace std::chrono_literals;

Json base_of(const Json& body) { return body["DefaultDERControl"]["DERControlBase"]; }
Json no_curve(const std::string& p) {
    ADD_FAILURE() << "unexpected curve read " << p;
    return Json::object();
}

TEST(DerFunctions, ExactScaling) {
    struct Case {
        double v;
        int power;
        long long want;
    } cases[] = {{0.57, 2, 57}, {0.036, 3, 36}, {1.2, 4, 12000}, {13.0, 2, 1300},
                 {0.16, 2, 16}, {-0.44, 2, -44}, {1e-7, 2, 0}, {123.456, -1, 12}};
    for (const auto& c : cases) EXPECT_EQ(fn::exact(c.v, c.power), c.want) << c.v;
    EXPECT_THROW(fn::exact(std::nan(""), 2), ClientError);
}

TEST(DerFunctions, Bitmaps) {
    // modesSupported with bits 2, 5 and 23.
    const Json modes = fn::supported_modes(Json("00800024"));
    for (const auto& [k, v] : modes.items())
        EXPECT_EQ(v.get<bool>(), k == "fixed_pf" || k == "volt_var") << k;
    EXPECT_EQ(modes.size(), 11u);
    // Alarm bits 1 and 3; no bit set gives every alarm false.
    const Json alarms = fn::alarms(Json("0000000A"));
    for (const auto& [k, v] : alarms.items())
        EXPECT_EQ(v.get<bool>(), k == "mn_alm_over_volt" || k == "mn_alm_over_freq") << k;
    const Json none = fn::alarms(Json("00000000"));
    for (const auto& [k, v] : none.items()) EXPECT_FALSE(v.get<bool>()) << k;
    // Connected is bit 0 of the connection status.
    EXPECT_TRUE(fn::connected(Json("01")));
    EXPECT_TRUE(fn::connected(Json(3)));
    EXPECT_FALSE(fn::connected(Json("00")));
    EXPECT_FALSE(fn::connected(Json("02")));
    EXPECT_THROW(fn::supported_modes(Json("zz")), ClientError);
}

TEST(DerFunctions, GetConversions) {
    const Json droop = {{"DERControlBase",
                         {{"opModFreqDroop",
                           {{"dBOF", 36}, {"dBUF", 36}, {"kOF", 40}, {"kUF", 40}, {"openLoopTms", 500}}}}}};
    EXPECT_EQ(*fn::get_params("pf", droop, no_curve),
              Json({{"pf_dbof", 0.036}, {"pf_dbuf", 0.036}, {"pf_kof", 0.04}, {"pf_kuf", 0.04},
                    {"pf_olrt", 500}, {"pf_mode_enable", true}}));
    const Json empty = {{"DERControlBase", Json::object()}};
    EXPECT_EQ(*fn::get_params("pf", empty, no_curve), Json({{"pf", nullptr}, {"pf_mode_enable", false}}));
    EXPECT_EQ(*fn::get_params("qv", empty, no_curve), Json({{"qv", nullptr}, {"qv_mode_enable", false}}));
    EXPECT_EQ(*fn::get_params("p_lim", empty, no_curve),
              Json({{"p_lim_w", nullptr}, {"p_lim_mode_enable", false}}));
    EXPECT_FALSE(fn::get_params("ov", empty, no_curve).has_value());
    EXPECT_EQ(*fn::get_params("const_q", {{"DERControlBase", {{"opModFixedVar", {{"value", -44}, {"refType", 2}}}}}},
                              no_curve),
              Json({{"const_q", -0.44}, {"const_q_mode_excitation", "abs"}, {"const_q_mode_enable", true}}));
    // A trip curve is read at its link and scaled per axis.
    const Json trip = {{"DERControlBase", {{"opModHVRTMustTrip", {{"href", "/c"}}}}}};
    auto curve = [](const std::string& p) {
        EXPECT_EQ(p, "/c");
        return Json{{"CurveData", {{{"xvalue", 16}, {"yvalue", 12000}}, {{"xvalue", 1300}, {"yvalue", 11000}}}}};
    };
    EXPECT_EQ(*fn::get_params("ov", trip, curve),
              Json({{"ov_trip_t_pts", {0.16, 13.0}}, {"ov_trip_v_pts", {1.2, 1.1}}}));
    // Enter service: scaled when service is permitted, as read when not.
    const Json es = {{"DERControlBase", {{"opModEnergize", true}}},
                     {"setESHighVolt", 1050}, {"setESLowVolt", 917}, {"setESHighFreq", 6010},
                     {"setESLowFreq", 5950}, {"setESDelay", 300}, {"setESRampTms", 30}};
    const Json got = *fn::get_params("es", es, no_curve);
    EXPECT_EQ(got["es_v_high"], 1.05);
    EXPECT_EQ(got["es_f_low"], 59.5);
    EXPECT_EQ(got["es_delay"], 300);
    EXPECT_TRUE(got["es_randomized_delay"].is_null());
}

TEST(DerFunctions, SetBodies) {
    const std::string d = "/dev/7/edev/1/fsa/1/derp/1/dderc", c = "/dev/7/edev/1/fsa/1/derp/1/dc/1";
    // Trip curve: the control links the curve; the list holds the exact points.
    Json body = fn::default_control_body(
        "ov", Json{{"ov_trip_t_pts", {0.16, 13.0, 0.57}}, {"ov_trip_v_pts", {1.2, 1.1}}}, d, c);
    EXPECT_EQ(base_of(body), Json({{"opModConnect", true}, {"opModEnergize", true},
                                   {"opModHVRTMustTrip", {{"href", c}}}}));
    EXPECT_EQ(body["DefaultDERControl"]["mRID"], "13000019");
    const Json list = fn::curve_list_body(
        "ov", Json{{"ov_trip_t_pts", {0.16, 13.0, 0.57}}, {"ov_trip_v_pts", {1.2, 1.1}}}, c);
    const Json& curve = list["DERCurveList"]["DERCurve"][0];
    EXPECT_EQ(list["DERCurveList"]["href"], "/dev/7/edev/1/fsa/1/derp/1/dc");
    EXPECT_EQ(curve["CurveData"], Json::parse(R"([{"xvalue":16,"yvalue":12000},{"xvalue":1300,"yvalue":11000}])"));
    EXPECT_EQ(curve["curveType"], 5);
    EXPECT_FALSE(curve.contains("vRef"));
    EXPECT_EQ(fn::curve_list_body("of", Json{{"of_trip_t_pts", {1}}, {"of_trip_f_pts", {61.2}}}, c)
                  ["DERCurveList"]["DERCurve"][0]["vRef"],
              0);
    // Droop, reactive power, enter service, connection, power limit.
    body = fn::default_control_body("pf", Json{{"pf_dbof", 0.036}, {"pf_dbuf", 0.036}, {"pf_kof", 0.04},
                                               {"pf_kuf", 0.05}, {"pf_olrt", 5.9}},
                                    d, c);
    EXPECT_EQ(base_of(body)["opModFreqDroop"],
              Json({{"dBOF", 36}, {"dBUF", 36}, {"kOF", 40}, {"kUF", 50}, {"openLoopTms", 5}}));
    body = fn::default_control_body("const_q", Json{{"const_q", 0.44}, {"const_q_mode_excitation", "abs"}}, d, c);
    EXPECT_EQ(base_of(body)["opModFixedVar"], Json({{"value", -44}, {"refType", 2}}));
    body = fn::default_control_body("const_q", Json{{"const_q_mode_enable", false}, {"const_q", 0.44}}, d, c);
    EXPECT_FALSE(base_of(body).contains("opModFixedVar"));
    body = fn::default_control_body("es", Json{{"es_permit_service", false}}, d, c);
    EXPECT_EQ(base_of(body)["opModEnergize"], false);
    for (const auto& [k, v] : body["DefaultDERControl"].items()) EXPECT_NE(k.rfind("setES", 0), 0u) << k;
    body = fn::default_control_body("conn", Json{{"conn", false}}, d, c);
    EXPECT_EQ(base_of(body), Json({{"opModConnect", false}, {"opModEnergize", false}}));
    // The power limit round-trips: per unit -> hundredths of a percent -> per unit.
    body = fn::default_control_body("p_lim", Json{{"p_lim_w", 0.57}}, d, c);
    EXPECT_EQ(base_of(body)["opModMaxLimW"], 5700);
    EXPECT_EQ(fn::get_params("p_lim", body["DefaultDERControl"], no_curve)->at("p_lim_w"), 0.57);
    EXPECT_EQ(fn::set_result("p_lim", body["DefaultDERControl"], no_curve)->at("p_lim_w"), 0.57);
    // Every body is a valid resource.
    for (const char* f : {"ov", "uv", "ov_mc", "uv_mc", "of", "uf", "p_lim", "pf", "const_q", "es", "conn"})
        EXPECT_NO_THROW(ieee2030_5::create_element_from_dict(
            fn::default_control_body(f, std::nullopt, d, c)))
            << f;
    EXPECT_NO_THROW(ieee2030_5::create_element_from_dict(list));
}

TEST(DerFunctions, SetReadBacks) {
    // The droop's read-back keeps three places; reactive power reads back its sign.
    const Json droop = {{"DERControlBase",
                         {{"opModFreqDroop",
                           {{"dBOF", 36}, {"dBUF", 36}, {"kOF", 40}, {"kUF", 40}, {"openLoopTms", 5}}}}}};
    EXPECT_EQ(fn::set_result("pf", droop, no_curve)->at("pf_dbof"), 0.036);
    const Json q = {{"DERControlBase", {{"opModFixedVar", {{"value", -44}, {"refType", 2}}}}}};
    EXPECT_EQ(*fn::set_result("const_q", q, no_curve),
              Json({{"const_q", -0.44}, {"const_q_mode_excitation", "abs"}}));
    EXPECT_FALSE(fn::set_result("ov", Json{{"DERControlBase", Json::object()}}, no_curve).has_value());
}

}  // namespace
