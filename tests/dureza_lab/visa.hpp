#pragma once
// Runs visa_client.py (Debian's python3 with pyvisa and pyvisa-py) over a list of steps and
// returns its JSON answer {"replies": [...], "error": ...}.
#include <cstdio>
#include <fstream>
#include <string>

#include "base/json_text.hpp"
#include "support/temp_home.hpp"

namespace dash::dureza::lab::test {

inline constexpr const char* kPython = "/usr/bin/python3";

struct VisaStep {
    int port;
    std::string term;  // "\n" or "\r"
    std::string op;    // "write", "query", "read", "raw"
    std::string text;
};

inline Json run_visa(const std::vector<VisaStep>& steps) {
    kovadash_test::TempDir dir("kd-visa");
    Json list = Json::array();
    for (const auto& s : steps)
        list.push_back({{"port", s.port}, {"term", s.term}, {"op", s.op}, {"text", s.text}});
    const auto file = dir.path() / "steps.json";
    std::ofstream(file) << list.dump();
    const std::string cmd = std::string(kPython) + " " + KOVADASH_SOURCE_DIR +
                            "/tests/dureza_lab/visa_client.py " + file.string() + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    try {
        return json_parse(out);
    } catch (const std::exception&) {
        return Json{{"replies", Json::array()}, {"error", "no JSON from the client: " + out}};
    }
}

}  // namespace dash::dureza::lab::test
