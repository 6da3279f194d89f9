#pragma once
// The profile's road as a user walks it, through the web service's routes: a simulator (static or
// dynamic) started through "/sim" on an ephemeral Modbus port, opened as a TCP device, its PICS
// generated and filled from the device's own values (openpyxl, the entry cells a user fills),
// a runnable created from it, some of its tests run through "/runq", and every test's status
// read back from the result.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "support/http_client.hpp"

namespace profile_e2e {

using dash::Json;
namespace fs = std::filesystem;

/// One row of the golden table: the expected status of one test of the profile.
struct GoldenRow {
    std::string suite;   // suite file name without ".ste"
    std::string test;    // test name
    std::string status;  // "Pass" or "Fail"
    std::string reason;  // why a "Fail" is expected (empty for "Pass")
};

/// Reads the golden table (tab-separated: suite, test, status, reason; "#" starts a comment).
/// @throws std::runtime_error naming the line for a malformed row.
std::vector<GoldenRow> read_golden(const fs::path& file);

/// The outcome of one test of a run.
struct TestOutcome {
    std::string suite;
    std::string test;
    std::string status;               // empty when the test got none
    std::vector<std::string> errors;  // its "E" log lines
    std::vector<std::string> log;     // every log line, "level msg"
    double seconds = 0;               // first to last log line
};

/// Time a run spent in the waits of the tests (both measured around the real waits).
struct WaitFigures {
    double script_sleeps = 0;  // ScriptCxt::sleep (the banner's second included)
    double check_waits = 0;    // the checks' clock: reversion watches, adoption polls, read-backs
};

/// Measures the waits of the process's test scripts from now on (real waits, only timed).
void measure_waits();
WaitFigures measured_waits();

/// One walk of the road in this process (one web service, one simulator, one device).
class Road {
public:
    Road();
    ~Road();
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

    /// Starts the simulator with one PV inverter, dynamic (AC and DC simulation running) or in
    /// its static mode, and opens it as a TCP device. @returns the device id.
    std::string open_simulator(bool dynamic = true);
    /// Generates the PICS of the open device and fills it from the device's values.
    fs::path make_pics();
    /// Creates the runnable from the PICS. @returns its expanded tree.
    Json create_runnable(const fs::path& pics);
    /// Runs the tests of `tree` whose (suite, test) is in `only` (every test of the suites in
    /// `suites` when `only` is empty) and waits up to `deadline` for the run to end.
    /// @returns the outcome of every selected test (in tree order).
    std::vector<TestOutcome> run(Json tree, const std::set<std::string>& suites,
                                 const std::set<std::pair<std::string, std::string>>& only,
                                 std::chrono::seconds deadline);
    /// Stops the run, closes the device and stops the simulator (also done by the destructor).
    void finish();

    const kovadash_test::TestService& service() const { return *svc_; }
    const std::string& rid() const { return rid_; }
    unsigned short modbus_port() const { return mb_port_; }

private:
    std::unique_ptr<kovadash_test::TestService> svc_;
    kovadash_test::TempDir work_{"kd-e2e"};
    std::string did_;
    std::string rid_;
    unsigned short mb_port_ = 0;
    Json detail_;
    bool sim_started_ = false;
};

/// The source folder of these tests.
fs::path here();

}  // namespace profile_e2e
