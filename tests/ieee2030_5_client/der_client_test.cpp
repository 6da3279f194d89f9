// The client-side DER against the test server in process (lab PKI, ephemeral port, fast
// periods), with a fake AC simulation that records every power factor it is given.
#include "ieee2030_5/client/der_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <mutex>

#include "ieee2030_5_client/client_support.hpp"
#include "ieee2030_5_server/net_support.hpp"

namespace {

using namespace ieee2030_5::client;
using namespace std::chrono_literals;
using kovadash_test::lab_pki;
using kovadash_test::RecordingLog;

class FakeSim : public DerSimulation {
public:
    std::optional<Measurements> ac;
    Measurements model701{1, 2, 3, 4, 5, 6, 7};
    std::optional<double> pf;
    bool refuse = false;

    std::optional<Measurements> ac_measurements() override { return ac; }
    Measurements static_measurements() override { return model701; }
    std::optional<double> power_factor() override { return pf; }
    void set_const_pf(const dash::Json& const_pf) override {
        if (refuse)
            throw std::runtime_error("no AC simulation");
        std::lock_guard lock(lock_);
        applied_.push_back(const_pf);
        changed_.notify_all();
    }
    /// Waits until a call satisfies `pred`.
    bool wait_for(const std::function<bool(const dash::Json&)>& pred,
                  std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, bound, [&] {
            return std::any_of(applied_.begin(), applied_.end(), pred);
        });
    }
    std::size_t calls() {
        std::lock_guard lock(lock_);
        return applied_.size();
    }
    bool wait_calls(std::size_t n, std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, bound, [&] { return applied_.size() >= n; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<dash::Json> applied_;
};

DerClientOptions lab_der_options(unsigned short port) {
    DerClientOptions o;
    o.port = port;
    o.csip_cert = (lab_pki / "client.pem").string();
    o.csip_key = (lab_pki / "client.key").string();
    o.csip_root_cert = (lab_pki / "root.pem").string();
    o.poll_period = 150ms;
    o.post_period = 100ms;
    o.timeout = 2000ms;
    return o;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

const dash::Json INJ_09 = {{"inj", {{"pf", 0.9}, {"excitation", true}, {"mode", true}}},
                           {"abs", {{"mode", false}}}};

TEST(DerClient, FollowsTheDefaultControlAndPostsReadings) {
    kovadash_test::LiveServer live;
    FakeSim sim;
    sim.ac = DerSimulation::Measurements{12.3456, 240, 60, -0.75, 100, 5, 6};
    sim.pf = 0.9;
    RecordingLog log;
    DerClient der(sim, lab_der_options(live.port()), log);

    // Discovery, the first cycles, then polling goes on; the read-back finds what was posted.
    ASSERT_TRUE(sim.wait_calls(3)) << log.text();
    EXPECT_TRUE(sim.wait_for([](const dash::Json& j) { return j == INJ_09; }));
    EXPECT_TRUE(der.polling());
    const auto served = live.server().served_identity();
    EXPECT_EQ(served.sfdi, der.identity().sfdi);
    EXPECT_EQ(served.lfdi, der.identity().lfdi);
    EXPECT_TRUE(log.contains("I Reg Link: /edev/1/rg")) << log.text();
    // Only the first poll, which comes before the first post, can find the list empty.
    const auto read_back = [&] {
        for (int i = 0; i < 1000 && !log.contains(R"x("Meter reading for Current(A-PhsAB)":12345)x"); ++i)
            std::this_thread::sleep_for(20ms);
        return log.contains(R"x("Meter reading for Current(A-PhsAB)":12345)x");
    };
    EXPECT_TRUE(read_back()) << log.text();
    EXPECT_TRUE(log.contains(R"x("Meter reading for Power Factor(PF)":900)x")) << log.text();
    EXPECT_LE(log.count("Unable to read back the readings"), 1u) << log.text();
    EXPECT_FALSE(log.contains("284730")) << "the PIN is never logged";

    // The server's log holds the requests in order: discovery, then the cycles.
    const auto rows = live.sqlite_rows("level = '<'");
    const auto dcap = rows.find("/dcap?s=0&l=10");
    const auto edev = rows.find("/edev?s=0&l=10");
    const auto rg = rows.find("/edev/1/rg?s=0&l=10");
    ASSERT_NE(dcap, std::string::npos) << rows;
    EXPECT_LT(dcap, edev);
    EXPECT_LT(edev, rg);
    EXPECT_NE(rows.find("/edev/1/fsa/1/derp/1/dderc?s=0&l=10"), std::string::npos);

    // A new default control reaches the next cycle.
    // The test server takes a resource as JSON {class: fields} at its own path.
    const dash::Json dderc{
        {"DefaultDERControl",
         {{"href", "/edev/1/fsa/1/derp/1/dderc"},
          {"mRID", "13000019"},
          {"description", "Default DER Control"},
          {"version", 1},
          {"DERControlBase",
           {{"opModFixedPFAbsorbW",
             {{"displacement", 95}, {"excitation", false}, {"multiplier", -2}}}}}}}};
    der.rest_client().put_text(dderc.dump(), "/edev/1/fsa/1/derp/1/dderc", JSON_TYPE);
    const dash::Json abs_095 = {{"inj", {{"mode", false}}},
                                {"abs", {{"pf", 0.95}, {"excitation", false}, {"mode", true}}}};
    EXPECT_TRUE(sim.wait_for([&](const dash::Json& j) { return j == abs_095; })) << log.text();

    // Posts went on every cycle; none after the stop.
    der.stop();
    const auto posts = count(live.sqlite_rows("level = '<'"), "/config/rsc/mup");
    EXPECT_GE(posts, 2u);
    const auto calls = sim.calls();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(count(live.sqlite_rows("level = '<'"), "/config/rsc/mup"), posts);
    EXPECT_EQ(sim.calls(), calls);
}

TEST(DerClient, PostsResumeAfterTheServerRestarts) {
    FakeSim sim;
    sim.ac = DerSimulation::Measurements{1, 240, 60, 1000, 0, 0, 0};
    sim.pf = 1.0;
    RecordingLog log;
    auto live = std::make_unique<kovadash_test::LiveServer>();
    const unsigned short port = live->port();
    DerClient der(sim, lab_der_options(port), log);
    ASSERT_TRUE(sim.wait_calls(1)) << log.text();

    // The server goes away: the posts warn and go on trying.
    live.reset();
    const std::string down = "IEEE 2030.5 server is down. No monitoring data sent. Will retry next iteration...";
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (log.count(down) < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_GE(log.count(down), 2u) << log.text();

    // Back on the same port: readings arrive again.
    live = std::make_unique<kovadash_test::LiveServer>(1500ms, port);
    const auto until2 = std::chrono::steady_clock::now() + 10s;
    std::size_t posts = 0;
    while (posts == 0 && std::chrono::steady_clock::now() < until2) {
        std::this_thread::sleep_for(50ms);
        posts = count(live->sqlite_rows("level = '<'"), "/config/rsc/mup");
    }
    EXPECT_GE(posts, 1u) << log.text();
    der.stop();
}

TEST(DerClient, PostedReadingsHoldTheScaledValues) {
    kovadash_test::LiveServer live;
    FakeSim sim;
    sim.ac = DerSimulation::Measurements{12.3456, 240.5, 60.01, -0.75, 100, 5, 6};
    sim.pf = 0.9;
    RecordingLog log;
    auto o = lab_der_options(live.port());
    o.poll_period = 60s;
    o.post_period = 60s;
    DerClient der(sim, o, log);
    der.stop();

    // Through the resource model and its XML form, as the server reads it.
    auto list = ieee2030_5::create_element_from_dict(der.mup_body());
    auto back = ieee2030_5::parse_content(list->to_xml_str());
    auto* parsed = dynamic_cast<ieee2030_5::Element*>(back.get());
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->get("href"), "/mup");
    const auto& mup = *parsed->items("MirrorUsagePoint").at(0);
    EXPECT_EQ(mup.get("href"), "/mup/1");
    // The resource model holds hexadecimal values in upper case.
    std::string lfdi = mup.get("deviceLFDI").get<std::string>();
    std::transform(lfdi.begin(), lfdi.end(), lfdi.begin(), ::tolower);
    EXPECT_EQ(lfdi, der.identity().lfdi);
    std::map<std::string, std::int64_t> values;
    std::vector<std::string> hrefs;
    for (const auto& r : mup.items("MirrorMeterReading")) {
        hrefs.push_back(r->get("href").get<std::string>());
        const auto& set = *r->items("MirrorReadingSet").at(0);
        EXPECT_EQ(set.get("href"), hrefs.back() + "/reading");
        values[hrefs.back().substr(7)] = set.items("Reading").at(0)->get("value").get<std::int64_t>();
        EXPECT_EQ(r->child("ReadingType")->get("powerOfTenMultiplier"), -3);
    }
    ASSERT_EQ(hrefs.size(), 11u);
    EXPECT_EQ(hrefs.front(), "/mup/1/A");
    EXPECT_EQ(hrefs.back(), "/mup/1/Ah");
    const std::map<std::string, std::int64_t> expected = {
        {"A", 12345}, {"V", 240500}, {"Hz", 60010}, {"W", -750}, {"VA", 0}, {"Var", 100000},
        {"PF", 900},  {"VAh", 0},    {"Wh", 5000},  {"VArh", 6000}, {"Ah", 0}};
    EXPECT_EQ(values, expected);

    // A static simulation: model 701 and a power factor of 1.
    sim.ac.reset();
    sim.pf.reset();
    const auto body = der.mup_body();
    const auto& readings = body["MirrorUsagePointList"]["MirrorUsagePoint"][0]["MirrorMeterReading"];
    EXPECT_EQ(readings[0]["MirrorReadingSet"][0]["Reading"][0]["value"], 1000);
    EXPECT_EQ(readings[6]["MirrorReadingSet"][0]["Reading"][0]["value"], 1000);
    EXPECT_TRUE(log.contains("PF = 1.0"));
}

TEST(DerClient, ConstPfTable) {
    struct Case {
        dash::Json base;
        dash::Json expected;
    };
    const std::vector<Case> cases = {
        {dash::Json::object(), {{"inj", {{"mode", false}}}, {"abs", {{"mode", false}}}}},
        {{{"opModFixedPFInjectW", {{"displacement", 900}, {"excitation", true}, {"multiplier", -3}}}},
         INJ_09},
        {{{"opModFixedPFInjectW", {{"displacement", 9876}, {"excitation", false}, {"multiplier", -4}}}},
         {{"inj", {{"pf", 0.99}, {"excitation", false}, {"mode", true}}}, {"abs", {{"mode", false}}}}},
    };
    for (const auto& c : cases) {
        auto base = ieee2030_5::create_element_from_dict(dash::Json{{"DERControlBase", c.base}});
        EXPECT_EQ(const_pf_of(*base), c.expected) << c.base.dump();
    }
}

TEST(DerClient, MissingConfiguredKeyFallsBackToTheDefault) {
    kovadash_test::TempDir certs;
    std::filesystem::copy_file(lab_pki / "client.key", certs.path() / DEFAULT_CLIENT_KEY);
    kovadash_test::LiveServer live;
    FakeSim sim;
    RecordingLog log;
    auto o = lab_der_options(live.port());
    o.csip_key = "/nonexistent.key";
    o.cert_dir = certs.path().string();
    o.poll_period = 60s;
    o.post_period = 60s;
    DerClient der(sim, o, log);
    EXPECT_EQ(log.count("Unable to load the csip_key file.  Using a default PEM file."), 1u);
    EXPECT_EQ(log.count("Using a default PEM file."), 1u);
    EXPECT_TRUE(sim.wait_calls(1)) << log.text();
}

TEST(DerClient, StaticSimulationEndsPollingWithAReason) {
    kovadash_test::LiveServer live;
    FakeSim sim;
    sim.refuse = true;
    RecordingLog log;
    DerClient der(sim, lab_der_options(live.port()), log);
    EXPECT_FALSE(der.polling());
    EXPECT_TRUE(log.contains("IEEE 2030.5 polling stopped: the power factor cannot be applied"));
}

TEST(DerClient, SilentServerDoesNotHoldUpTheStop) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::vector<boost::asio::ip::tcp::socket> held;
    std::thread accepting([&] {
        for (int i = 0; i < 64; ++i) {
            boost::asio::ip::tcp::socket s(ioc);
            boost::system::error_code ec;
            acceptor.accept(s, ec);
            if (ec) return;
            held.push_back(std::move(s));
        }
    });
    FakeSim sim;
    RecordingLog log;
    auto o = lab_der_options(acceptor.local_endpoint().port());
    o.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto der = std::make_unique<DerClient>(sim, o, log);
    // Discovery waits out its deadlines once per read; then the stop ends the exchange in flight.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    start = std::chrono::steady_clock::now();
    der->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(log.contains("Cannot post monitoring data because there is no MUP link."));
    // Wake the blocked accept; close only once its thread has ended.
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    accepting.join();
    boost::system::error_code ec;
    acceptor.close(ec);
}

}  // namespace
