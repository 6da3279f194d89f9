// The Korvane profile end to end against the simulator, through the routes a user's pages call:
// each suite (or share of a long suite) on a dynamic simulated device of its own (one CTest test
// each, label "profile_e2e", run in parallel), the whole profile in one run on one device, a smoke
// subset, and the golden table of expected statuses (the same in both simulator modes).
//
// KOVADASH_E2E_OUT=<folder> writes each suite's actual statuses (with the first error line of
// every failed test) to <folder>/<suite>.tsv instead of comparing; refresh_golden.sh merges them
// into golden.tsv. KOVADASH_E2E_SHARD=<k>/<n> runs the k-th of n shares of the suite's tests
// (every n-th test, from the k-th), on a simulated device of its own: a suite that waits long
// is spread over several CTest tests (<folder>/<suite>.<k>.tsv).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>

#include "certification/profile/profile.hpp"
#include "road.hpp"

namespace profile_e2e {
namespace {

const fs::path kGolden = here() / "golden.tsv";

// The suites of the profile, in the order of its top suite.
std::vector<std::string> profile_suites() {
    const auto files = cert::profile::profile_files();
    std::vector<std::string> out;
    for (const Json& m : files.at("korvane_profile.ste")["members"]) {
        std::string f = m;
        out.push_back(f.substr(0, f.size() - 4));
    }
    return out;
}

std::string describe(const TestOutcome& o) {
    std::string s = o.suite + "/" + o.test + " ended \"" + o.status + "\"";
    for (std::size_t i = 0; i < o.errors.size() && i < 5; ++i) s += "\n      E: " + o.errors[i];
    return s;
}

// Compares the outcomes with the golden rows of the same tests: the same tests, each with its
// expected status.
void expect_golden(const std::vector<TestOutcome>& outcomes,
                   const std::set<std::pair<std::string, std::string>>& wanted) {
    std::map<std::pair<std::string, std::string>, GoldenRow> golden;
    for (const auto& r : read_golden(kGolden))
        if (wanted.count({r.suite, r.test})) golden[{r.suite, r.test}] = r;
    EXPECT_EQ(golden.size(), wanted.size()) << "golden.tsv lacks rows of the tests run";
    std::size_t seen = 0;
    for (const auto& o : outcomes) {
        auto it = golden.find({o.suite, o.test});
        if (it == golden.end()) {
            ADD_FAILURE() << "no golden row for " << describe(o);
            continue;
        }
        ++seen;
        EXPECT_EQ(o.status, it->second.status)
            << describe(o)
            << (it->second.reason.empty() ? "" : "\n      expected because: " + it->second.reason);
    }
    EXPECT_EQ(seen, wanted.size()) << "tests of the selection that the result does not hold";
}

void write_actual(const fs::path& dir, const std::string& suite,
                  const std::vector<TestOutcome>& outcomes) {
    fs::create_directories(dir);
    std::ofstream errors(dir / (suite + ".errors"));
    for (const auto& o : outcomes)
        if (o.status != "Pass") {
            errors << describe(o) << "\n";
            for (const auto& l : o.log) errors << "    " << l << "\n";
        }
    std::ofstream out(dir / (suite + ".tsv"));
    for (const auto& o : outcomes) {
        // A test that ends "Complete" says in a warning what it could not test.
        std::string first = o.errors.empty() ? "" : o.errors.front();
        for (std::size_t i = 0; first.empty() && i < o.log.size(); ++i)
            if (o.log[i].rfind("W ", 0) == 0 && o.log[i].find(" not tested: ") != std::string::npos)
                first = o.log[i].substr(2);
        for (char& c : first)
            if (c == '\t' || c == '\n' || c == '\r') c = ' ';
        out << o.suite << '\t' << o.test << '\t' << (o.status.empty() ? "-" : o.status);
        if (o.status != "Pass") out << '\t' << first;
        out << '\n';
    }
}

// The share of a suite's tests that KOVADASH_E2E_SHARD names ("k/n": every n-th test of the
// suite, from its k-th); nullopt without the variable.
struct Shard {
    int k = 1, n = 1;
};
std::optional<Shard> shard_from_env() {
    const char* v = std::getenv("KOVADASH_E2E_SHARD");
    if (!v || !*v) return std::nullopt;
    Shard s;
    char slash = 0;
    std::istringstream in(v);
    if (!(in >> s.k >> slash >> s.n) || slash != '/' || s.n < 1 || s.k < 1 || s.k > s.n ||
        in.peek() != std::char_traits<char>::eof())
        throw std::runtime_error(std::string("KOVADASH_E2E_SHARD is not k/n: ") + v);
    return s;
}

// The tests of a suite in the suite's order.
std::vector<std::string> suite_tests(const std::string& suite) {
    const auto files = cert::profile::profile_files();
    std::vector<std::string> out;
    for (const Json& m : files.at(suite + ".ste")["members"])
        out.push_back(files.at(m.get<std::string>())["name"].get<std::string>());
    return out;
}

// One suite of the profile on its own simulated device. The device's own timers (reversion,
// adoption, ramps) are what its tests wait on; the deadline only turns a hang into a message.
class ProfileSuite : public ::testing::TestWithParam<std::string> {};

TEST_P(ProfileSuite, MatchesGoldenTable) {
    const std::string suite = GetParam();
    const std::optional<Shard> shard = shard_from_env();
    std::set<std::pair<std::string, std::string>> only;
    std::string label = suite;
    if (shard) {
        const auto tests = suite_tests(suite);
        for (std::size_t i = static_cast<std::size_t>(shard->k - 1); i < tests.size();
             i += static_cast<std::size_t>(shard->n))
            only.insert({suite, tests[i]});
        ASSERT_FALSE(only.empty()) << "shard " << shard->k << "/" << shard->n << " of " << suite
                                   << " holds no test";
        label += "." + std::to_string(shard->k);
    }
    measure_waits();
    const auto t0 = std::chrono::steady_clock::now();
    Road road;
    road.open_simulator();
    const Json tree = road.create_runnable(road.make_pics());
    const auto outcomes = road.run(tree, {suite}, only, std::chrono::minutes(40));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const WaitFigures w = measured_waits();
    double tests = 0;
    for (const auto& o : outcomes) tests += o.seconds;
    std::cout << std::fixed << std::setprecision(1) << "timing " << label << ": "
              << outcomes.size() << " tests, wall " << wall << " s, in tests " << tests
              << " s, script sleeps " << w.script_sleeps << " s, check waits " << w.check_waits
              << " s" << std::endl;
    for (const auto& o : outcomes)
        std::cout << "timing   " << o.test << " " << o.seconds << " s" << std::endl;
    ASSERT_FALSE(outcomes.empty()) << "the suite " << label << " ran no test";
    if (const char* out = std::getenv("KOVADASH_E2E_OUT")) {
        write_actual(out, label, outcomes);
        return;
    }
    std::set<std::pair<std::string, std::string>> wanted = only;
    if (!shard)
        for (const auto& r : read_golden(kGolden))
            if (r.suite == suite) wanted.insert({r.suite, r.test});
    expect_golden(outcomes, wanted);
}

INSTANTIATE_TEST_SUITE_P(Profile, ProfileSuite, ::testing::ValuesIn(profile_suites()),
                         [](const auto& info) { return info.param; });

// The whole profile as a user runs it: one simulated device (static unless KOVADASH_E2E_MODE is
// "dynamic"), every test selected, one run in the profile's order. Each test finds the device as
// the tests before it left it, so a test that depends on what another one left behind shows here.
TEST(ProfileWhole, MatchesGoldenTable) {
    const char* mode = std::getenv("KOVADASH_E2E_MODE");
    const std::string m = mode && *mode ? mode : "static";
    ASSERT_TRUE(m == "static" || m == "dynamic") << "KOVADASH_E2E_MODE is static or dynamic: " << m;
    measure_waits();
    const auto t0 = std::chrono::steady_clock::now();
    Road road;
    road.open_simulator(m == "dynamic");
    const Json tree = road.create_runnable(road.make_pics());
    const std::vector<std::string> suites = profile_suites();
    const auto outcomes = road.run(tree, {suites.begin(), suites.end()}, {}, std::chrono::minutes(120));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const WaitFigures w = measured_waits();
    std::cout << std::fixed << std::setprecision(1) << "timing whole profile (" << m << "): "
              << outcomes.size() << " tests, wall " << wall << " s, script sleeps "
              << w.script_sleeps << " s, check waits " << w.check_waits << " s" << std::endl;
    for (const auto& o : outcomes)
        std::cout << "timing   " << o.suite << "/" << o.test << " " << o.status << " " << o.seconds
                  << " s" << std::endl;
    if (const char* out = std::getenv("KOVADASH_E2E_OUT")) {
        write_actual(out, "whole." + m, outcomes);
        return;
    }
    std::set<std::pair<std::string, std::string>> wanted;
    for (const auto& r : read_golden(kGolden)) wanted.insert({r.suite, r.test});
    expect_golden(outcomes, wanted);
    // In the profile's order: the run must not have reordered or dropped suites.
    std::vector<std::string> order;
    for (const auto& o : outcomes)
        if (order.empty() || order.back() != o.suite) order.push_back(o.suite);
    EXPECT_EQ(order, suites);
}

// The smoke subset: discovery, the Modbus suite, 704's values, 711's control (CRV-2) and
// reversion (REV-1) and 707's read-only, curve and curve-error tests (CRV-1/2/3), in one run on
// one simulated device.
TEST(ProfileSmoke, SubsetMatchesGoldenTable) {
    std::set<std::pair<std::string, std::string>> only = {
        {"korvane", "korvane_discovery"},      {"korvane", "verify_common_model"},
        {"ctl_ac", "ctl_ac_values"},           {"freq_droop", "freq_droop_control"},
        {"freq_droop", "freq_droop_reversion"}, {"trip_lv", "trip_lv_write_readonly"},
        {"trip_lv", "trip_lv_curve"},          {"trip_lv", "trip_lv_crv_error"}};
    const auto files = cert::profile::profile_files();
    for (const Json& m : files.at("modbus.ste")["members"]) {
        std::string f = m;
        only.insert({"modbus", f.substr(0, f.size() - 4)});
    }
    Road road;
    road.open_simulator();
    const Json tree = road.create_runnable(road.make_pics());
    const auto outcomes = road.run(tree, {}, only, std::chrono::minutes(30));
    if (const char* out = std::getenv("KOVADASH_E2E_OUT")) {
        write_actual(out, "smoke", outcomes);
        return;
    }
    expect_golden(outcomes, only);
}

// The table itself: one row per test of the profile, in its suite, Pass, Fail or Complete (a
// part not tested), and every expected Fail or Complete says why.
TEST(GoldenTable, CoversEveryTestOfTheProfileOnce) {
    const auto files = cert::profile::profile_files();
    std::set<std::pair<std::string, std::string>> profile;
    for (const std::string& suite : profile_suites())
        for (const Json& m : files.at(suite + ".ste")["members"])
            profile.insert({suite, files.at(m.get<std::string>())["name"].get<std::string>()});
    ASSERT_EQ(profile.size(), 129u);
    std::set<std::pair<std::string, std::string>> rows;
    for (const auto& r : read_golden(kGolden)) {
        EXPECT_TRUE(rows.insert({r.suite, r.test}).second) << "twice: " << r.suite << "/" << r.test;
        EXPECT_TRUE(profile.count({r.suite, r.test})) << "not in the profile: " << r.suite << "/"
                                                      << r.test;
        EXPECT_TRUE(r.status == "Pass" || r.status == "Fail" || r.status == "Complete")
            << r.test << ": " << r.status;
        if (r.status != "Pass") {
            EXPECT_FALSE(r.reason.empty()) << r.test << ": an expected " << r.status << " says why";
            EXPECT_NE(r.reason.rfind("REVIEW", 0), 0u) << r.test << ": reason not reviewed";
        } else {
            EXPECT_TRUE(r.reason.empty()) << r.test << ": a Pass row has no reason";
        }
    }
    EXPECT_EQ(rows, profile);

    // The CTest tests are made from suites.txt: one per suite of the top suite.
    std::ifstream in(here() / "suites.txt");
    std::vector<std::string> listed;
    for (std::string line; std::getline(in, line);) listed.push_back(line);
    EXPECT_EQ(listed, profile_suites());
}

}  // namespace
}  // namespace profile_e2e
