// Device clients beside independent clients against one libmodbus server on loopback, in one
// run: (1) a scan and full read of a device with every model of the library, against a
// python3-pymodbus client doing the same reads; (2) single 125-register reads against the
// libmodbus client. Prints the rates and their ratios.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "dashboard/base/atomic_file.hpp"
#include "korvane2/mb.hpp"
#include "korvane2/modbus_client.hpp"
#include "korvane2/model_defs.hpp"
#include "kovalib_devices/peer_process.hpp"
#include "support/temp_home.hpp"

namespace {

constexpr int SCAN_ROUNDS = 40;
constexpr long READS = 20000;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Scan and full read: returns seconds for `rounds`, and the reads of one round.
double our_scans(int port, int rounds, std::vector<std::pair<int, int>>& reads) {
    auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        korvane2::ModbusTcpDevice dev(1, "127.0.0.1", port, 5);
        if (r == 0)
            dev.trace_func = [&](const std::string& l) {
                if (l.rfind("> ", 0) == 0 && l.substr(16, 2) == "03")
                    reads.emplace_back(std::stoi(l.substr(18, 4), nullptr, 16),
                                       std::stoi(l.substr(22, 4), nullptr, 16));
            };
        dev.scan();
        for (const auto& m : dev.model_list()) m->read();
    }
    return seconds_since(start);
}

double python_scans(int port, int rounds, const std::vector<std::pair<int, int>>& reads) {
    kovadash_test::PeerProcess py({"/usr/bin/python3",
                                   std::string(KOVADASH_SOURCE_DIR) +
                                       "/bench/kovalib/pymodbus_reads.py",
                                   std::to_string(port), std::to_string(rounds)});
    std::ostringstream list;
    for (auto [a, c] : reads) list << a << " " << c << "\n";
    py.send(list.str());
    py.close_input();
    return std::stod(py.line(std::chrono::seconds(600)));
}

}  // namespace

int main() {
    const std::filesystem::path src = KOVADASH_SOURCE_DIR;
    korvane2::set_model_defs_path({src / "models", src / "dureza_models"});
    korvane2::Device dev;
    dev._set_dict(dash::json_parse(
        dash::read_file(src / "tests/korvane2/data/device_1547_three_phase.json")));
    korvane2::Bytes img = korvane2::encode_device(dev);
    kovadash_test::TempDir dir("kd-bench");
    auto image = dir.path() / "image.bin";
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    kovadash_test::PeerProcess server(
        {std::string(KOVADASH_BENCH_BIN_DIR) + "/devices_bench_server", image.string(), "40000"});
    int port = std::stoi(server.line_starting("READY").substr(6));

    std::vector<std::pair<int, int>> reads;
    double ours = our_scans(port, SCAN_ROUNDS, reads);
    double theirs = python_scans(port, SCAN_ROUNDS, reads);
    std::printf("scan + full read of %zu models (%zu reads): %.1f /s here, %.1f /s pymodbus client, "
                "ratio %.2f\n",
                dev.model_list().size(), reads.size(), SCAN_ROUNDS / ours, SCAN_ROUNDS / theirs,
                theirs / ours);
    std::fflush(stdout);

    korvane2::ModbusTcpDevice client(1, "127.0.0.1", port, 5);
    client.connect();
    auto start = Clock::now();
    for (long i = 0; i < READS; ++i) client.read(40000, 125);
    double our_reads = seconds_since(start);
    client.disconnect();  // the server serves one connection at a time
    kovadash_test::PeerProcess lmb({std::string(KOVADASH_BENCH_BIN_DIR) +
                                        "/devices_bench_libmodbus_reads",
                                    std::to_string(port), std::to_string(READS)});
    double lib_reads = std::stod(lmb.line(std::chrono::seconds(600)));
    std::printf("125-register reads: %.0f /s here, %.0f /s libmodbus client, ratio %.2f\n",
                READS / our_reads, READS / lib_reads, lib_reads / our_reads);
    return 0;
}
