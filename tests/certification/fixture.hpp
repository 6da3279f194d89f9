#pragma once
// Shared set-up of the conformance tests: a temporary HOME with a results folder, one running
// result with a test entry, a fake clock installed as the check clock, a scriptable fake device
// as the device under test, and PICS workbooks written with openpyxl.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "certification/framework.hpp"
#include "certification/testing/fake_device.hpp"
#include "dashboard/results/results.hpp"
#include "dashboard/results/script_cxt.hpp"
#include "support/temp_home.hpp"

namespace cert_test {

namespace fs = std::filesystem;
using dash::Json;

/// The single-phase device file of the model library's tests (models 1, 701-714).
Json device_record();
/// Only the models of `ids` from device_record().
Json device_record(const std::vector<int>& ids);

class CertFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Makes `record` the device under test (a fresh ScriptCxt on it).
    cert::testing::FakeDevice& use_device(const Json& record, bool tcp = true);
    /// Writes the PICS workbook {sheet: rows} and makes it the entry's pics_file.
    void write_pics(const Json& sheets);
    /// A correct PICS sheet of the device's model: one row per top-level point.
    Json pics_rows(int mid);
    /// Log entries of the test so far.
    Json log() const;
    /// Messages of the log at `level` ("" for any).
    std::vector<std::string> lines(const std::string& level = "") const;
    bool has_line(const std::string& msg, const std::string& level = "") const;

    std::unique_ptr<kovadash_test::TempHome> home;
    std::shared_ptr<cert::testing::FakeClock> clock;
    std::shared_ptr<cert::testing::FakeDevice> dev;
    dash::results::ResultPtr rec;
    Json* entry = nullptr;
    std::unique_ptr<dash::script_cxt::ScriptCxt> cxt;
    fs::path pics_file;
};

}  // namespace cert_test
