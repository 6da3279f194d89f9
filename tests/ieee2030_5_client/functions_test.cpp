// The IEEE 1547 functions over IEEE 2030.5: the conversions between default-control elements and
// parameter dictionaries (tables), and the set and get operations against a server that stores
// what it is sent (a python3 ssl peer).
#include "ieee2030_5/client/der_functions.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "ieee2030_5/model/identity.hpp"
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

/// A simulation recording what the functions hand it.
class RecordingSim : public DerSimulation {
public:
    std::vector<std::pair<std::string, Json>> applied;
    std::optional<Measurements> ac_measurements() override { return std::nullopt; }
    Measurements static_measurements() override { return {}; }
    std::optional<double> power_factor() override { return std::nullopt; }
    void set_const_pf(const Json&) override {}
    void apply(const std::string& entry, const Json& params, bool present) override {
        std::lock_guard lock(mutex_);
        applied.emplace_back(entry, Json{{"params", params}, {"present", present}});
    }

private:
    std::mutex mutex_;
};

void put_resource(const std::filesystem::path& store, const std::string& path, const Json& dict) {
    auto e = ieee2030_5::create_element_from_dict(dict);
    std::string name = path.substr(1);
    for (auto& c : name)
        if (c == '/') c = '%';
    std::ofstream(store / name) << e->to_xml_str(ieee2030_5::namespace_root_attributes());
}

Json link(const std::string& href) { return {{"href", href}}; }
Json list_link(const std::string& href) { return {{"href", href}, {"all", 1}}; }

TEST(DerFunctions, AgainstAServerThatStoresWhatItIsSent) {
    kovadash_test::TempDir store;
    const auto id = ieee2030_5::cert_file_to_fdi((lab_pki / "client.pem").string());
    kovadash_test::RecordingLog log;
    RecordingSim sim;
    DerClientOptions o;
    o.csip_cert = (lab_pki / "client.pem").string();
    o.csip_key = (lab_pki / "client.key").string();
    o.csip_root_cert = (lab_pki / "root.pem").string();
    o.poll_period = 60s;
    o.post_period = 60s;
    o.timeout = 5000ms;
    const std::string S = std::to_string(id.sfdi);
    const std::string dderc = "/dev/" + S + "/edev/1/fsa/1/derp/1/dderc";
    const std::string curve = "/dev/" + S + "/edev/1/fsa/1/derp/1/dc/1";
    const auto& st = store.path();
    put_resource(st, "/dcap", {{"DeviceCapability", {{"href", "/dcap"},
                                                     {"EndDeviceListLink", list_link("/edev")},
                                                     {"UsagePointListLink", list_link("/upt")}}}});
    put_resource(st, "/edev",
                 {{"EndDeviceList",
                   {{"href", "/edev"}, {"all", 1}, {"results", 1},
                    {"EndDevice", {{{"href", "/edev/1"}, {"sFDI", id.sfdi}, {"lFDI", id.lfdi},
                                    {"changedTime", 0},
                                    {"RegistrationLink", link("/rg")},
                                    {"DeviceInformationLink", link("/di")},
                                    {"DERListLink", list_link("/der")},
                                    {"FunctionSetAssignmentsListLink", list_link("/fsa")}}}}}}});
    put_resource(st, "/rg", {{"Registration", {{"href", "/rg"}, {"dateTimeRegistered", 0}, {"pIN", 111115}}}});
    put_resource(st, "/fsa",
                 {{"FunctionSetAssignmentsList",
                   {{"href", "/fsa"}, {"all", 1}, {"results", 1},
                    {"FunctionSetAssignments", {{{"href", "/fsa/1"}, {"mRID", "AA"}, {"description", "FSA"},
                                                 {"TimeLink", link("/tm")},
                                                 {"DERProgramListLink", list_link("/derp")}}}}}}});
    put_resource(st, "/tm", {{"Time", {{"href", "/tm"}, {"currentTime", 0}, {"dstEndTime", 0},
                                       {"dstOffset", 0}, {"dstStartTime", 0}, {"quality", 7},
                                       {"tzOffset", 0}}}});
    put_resource(st, "/derp",
                 {{"DERProgramList",
                   {{"href", "/derp"}, {"all", 1}, {"results", 1},
                    {"DERProgram", {{{"href", "/derp/1"}, {"mRID", "BB"}, {"description", "P1"},
                                     {"primacy", 1}, {"DefaultDERControlLink", link(dderc)}}}}}}});
    put_resource(st, dderc, fn::default_control_body("conn", std::nullopt, dderc, curve));
    put_resource(st, "/di", {{"DeviceInformation", {{"href", "/di"}, {"mfID", 37}, {"mfModel", "M1"},
                                                    {"mfSerNum", "SN7"}, {"mfHwVer", "H2"},
                                                    {"swVer", "S3"}}}});
    put_resource(st, "/der", {{"DERList", {{"href", "/der"}, {"all", 1}, {"results", 1},
                                           {"DER", {{{"href", "/der/1"},
                                                     {"DERCapabilityLink", link("/cap")},
                                                     {"DERSettingsLink", link("/set")},
                                                     {"DERStatusLink", link("/st")}}}}}}});
    put_resource(st, "/cap", {{"DERCapability", {{"href", "/cap"}, {"modesSupported", 0x800024},
                                                 {"type", 83},
                                                 {"rtgMaxW", {{"value", 5000}, {"multiplier", 0}}},
                                                 {"rtgVNom", {{"value", 240}, {"multiplier", 0}}},
                                                 {"rtgOverExcitedPF", {{"displacement", 90}, {"multiplier", -2}}}}}});
    put_resource(st, "/set", {{"DERSettings", {{"href", "/set"}, {"updatedTime", 0},
                                               {"setMaxW", {{"value", 40}, {"multiplier", 2}}},
                                               {"setMinPFOverExcited", {{"displacement", 853}, {"multiplier", -3}}}}}});
    put_resource(st, "/st", {{"DERStatus", {{"href", "/st"}, {"readingTime", 0}, {"alarmStatus", 0xA},
                                            {"genConnectStatus", {{"dateTime", 0}, {"value", 1}}},
                                            {"operationalModeStatus", {{"dateTime", 0}, {"value", 2}}}}}});
    put_resource(st, "/upt", {{"UsagePointList", {{"href", "/upt"}, {"all", 1}, {"results", 1},
                                                  {"UsagePoint", {{{"href", "/upt/1"}, {"roleFlags", 1},
                                                                   {"serviceCategoryKind", 0}, {"status", 1},
                                                                   {"MeterReadingListLink", list_link("/upt/1/mr")}}}}}}});
    put_resource(st, "/upt/1", {{"UsagePoint", {{"href", "/upt/1"}, {"roleFlags", 1},
                                                {"serviceCategoryKind", 0}, {"status", 1},
                                                {"MeterReadingListLink", list_link("/upt/1/mr")}}}});
    put_resource(st, "/upt/1/mr", {{"MeterReadingList", {{"href", "/upt/1/mr"}, {"all", 1}, {"results", 1},
                                                         {"MeterReading", {{{"href", "/upt/1/mr/1"},
                                                                            {"description", "Meter reading for Real Power(W)"},
                                                                            {"ReadingLink", link("/r1")},
                                                                            {"ReadingTypeLink", link("/rt1")}}}}}}});
    put_resource(st, "/r1", {{"Reading", {{"href", "/r1"}, {"value", 4500}}}});
    put_resource(st, "/rt1", {{"ReadingType", {{"href", "/rt1"}, {"powerOfTenMultiplier", 0}}}});

    kovadash_test::CannedPeer peer(true, st);
    o.port = peer.port();
    DerClient der(sim, o, log);
    DerFunctions f(der);

    // Reads of the DER's description and state.
    const Json np = f.set_nameplate();
    ASSERT_TRUE(np.contains("np_p_max") && np.contains("np_supported_modes")) << np.dump() << log.text();
    EXPECT_EQ(np["np_p_max"], 5.0) << np.dump();
    EXPECT_EQ(np["np_ac_v_nom"], 240.0);
    EXPECT_EQ(np["np_model"], "M1");
    EXPECT_TRUE(np["np_supported_modes"]["volt_var"].get<bool>());
    EXPECT_FALSE(np["np_supported_modes"]["max_w"].get<bool>());
    const Json set = f.get_settings();
    ASSERT_TRUE(set.contains("np_p_max")) << set.dump() << log.text();
    EXPECT_EQ(set["np_p_max"], 4.0) << set.dump();
    EXPECT_EQ(set["np_over_pf"], 0.85);
    const Json mon = f.set_monitoring(id.lfdi, id.sfdi);
    ASSERT_TRUE(mon.contains("mn_alrm") && mon.contains("mn_w")) << mon.dump() << log.text();
    EXPECT_EQ(mon["mn_st"], true) << mon.dump();
    EXPECT_EQ(mon["mn_conn"], true);
    EXPECT_EQ(mon["mn_alrm"]["mn_alm_over_volt"], true);
    EXPECT_EQ(mon["mn_alrm"]["mn_alm_over_cur"], false);
    EXPECT_EQ(mon["mn_w"], 4.5);

    // Each set replaces the whole default control; the curve path holds the last curve.
    EXPECT_EQ(*f.set("ov", Json{{"ov_trip_t_pts", {0.16, 13.0}}, {"ov_trip_v_pts", {1.2, 1.1}}}),
              Json({{"ov_trip_t_pts", {0.16, 13.0}}, {"ov_trip_v_pts", {1.2, 1.1}}}));
    EXPECT_EQ(*f.set("uv", Json{{"uv_trip_t_pts", {2.0, 21.0}}, {"uv_trip_v_pts", {0.45, 0.7}}}),
              Json({{"uv_trip_t_pts", {2.0, 21.0}}, {"uv_trip_v_pts", {0.45, 0.7}}}));
    auto stored = [&](const std::string& path) {
        kovadash_test::RecordingLog quiet;
        ClientOptions co = der.client_options();
        Client c(co, quiet);
        auto r = c.get(path);
        return r.element() ? r.element()->to_dict() : Json();
    };
    const Json base = stored(dderc)["DERControlBase"];
    EXPECT_TRUE(base.contains("opModLVRTMustTrip") && !base["opModLVRTMustTrip"].is_null()) << base.dump();
    EXPECT_TRUE(!base.contains("opModHVRTMustTrip") || base["opModHVRTMustTrip"].is_null()) << base.dump();
    EXPECT_EQ(stored(curve)["curveType"], 10);

    // The power limit: set, then get from the stored control, agree; the get reaches the
    // simulation's entry point with the element present.
    EXPECT_EQ(f.set("p_lim", Json{{"p_lim_w", 0.57}})->at("p_lim_w"), 0.57);
    const auto got = f.get("p_lim", stored(dderc));
    EXPECT_EQ(got->at("p_lim_w"), 0.57);
    ASSERT_FALSE(sim.applied.empty());
    EXPECT_EQ(sim.applied.back().first, "set_p_lim");
    EXPECT_EQ(sim.applied.back().second["present"], true);
    // Without parameters nothing is written: the read-back only.
    EXPECT_EQ(f.set("p_lim", std::nullopt)->at("p_lim_w"), 0.57);
    EXPECT_EQ(f.get_conn(), Json({{"conn", true}}));
    EXPECT_THROW(f.set("qv", Json::object()), ClientError);
    der.stop();
}

}  // namespace
