#pragma once
// Shared set-up of the results tests: a temporary HOME with a results folder, a fake device
// registry, and small helpers to build PICS workbooks and run python checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "dashboard/results/results.hpp"
#include "dashboard/results/runq_devices.hpp"
#include "support/temp_home.hpp"

namespace results_test {

namespace fs = std::filesystem;

/// HOME, configuration and results folder of one test.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    fs::path results_folder() const { return home_->path() / "results"; }
    fs::path home() const { return home_->path(); }

    std::unique_ptr<kovadash_test::TempHome> home_;
};

struct FakeDevice : dash::runq::DeviceUnderTest {
    explicit FakeDevice(bool tcp) : tcp_(tcp) {}
    bool is_tcp() const override { return tcp_; }
    std::string describe() const override { return tcp_ ? "fake-tcp" : "fake-rtu"; }
    bool tcp_;
};

struct FakeRegistry : dash::runq::DeviceRegistry {
    std::string did;
    dash::runq::DeviceHandle device;
    std::optional<std::string> devices_get_did() const override {
        return device ? std::optional<std::string>(did) : std::nullopt;
    }
    dash::runq::DeviceHandle device_get_by_did(const std::string& d) const override {
        return d == did ? device : nullptr;
    }
};

/// Writes a workbook with a sheet "1" holding the points of `points` (name -> value).
void write_pics(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& points);

/// Runs /usr/bin/python3 with `script` and its arguments; returns stdout, fails the test on a
/// non-zero exit.
std::string run_python(const std::string& script, const std::vector<std::string>& args);

/// A profile runnable "korvane_profile" in `folder` with suites s1 (t1, t2) and s2 (empty).
void write_profile(const fs::path& folder);

/// Writes a JSON file.
void write_json(const fs::path& file, const dash::Json& value);

}  // namespace results_test
