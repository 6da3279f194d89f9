// Device clients beside independent clients against one libmodbus server on loopback, in one
// run: (1) a scan and full read of a device with every model of the library, against a
// python3-pymodbus client doing the same reads; (2) single 125-register reads against the
// libmodbus client. Both sides of each pair do the same reads over the same kind of
// connection (a new one per scan round); each figure is printed as soon as it is measured.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/atomic_file.hpp"
#include "korvane2/mb.hpp"
#include "korvane2/modbus_client.hpp"
#include "korvane2/model_defs.hpp"
#include "bench/bench_child.hpp"
#include "support/temp_home.hpp"

namespace {

constexpr const char* USAGE = R"(Usage: devices_bench [options]
  --scan-rounds=N  scans and full reads of the device on each side (40)
  --reads=N        single 125-register reads on each side (20000)
  -h, --help       this text
)";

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
    kovadash_bench::Child py({"/usr/bin/python3",
                                   std::string(KOVADASH_SOURCE_DIR) +
                                       "/bench/kovalib/pymodbus_reads.py",
                                   std::to_string(port), std::to_string(rounds)});
    std::ostringstream list;
    for (auto [a, c] : reads) list << a << " " << c << "\n";
    py.send(list.str());
    py.close_input();
    return std::stod(py.line(std::chrono::seconds(600)));
}

void print_rate(const char* what, const char* side, double per_second) {
    std::printf("%s: %.1f /s %s\n", what, per_second, side);
    std::fflush(stdout);
}

void print_ratio(const char* what, const char* peer, double ours, double theirs) {
    std::printf("%s: ratio %.2f (%s time / ours)\n", what, theirs / ours, peer);
    std::fflush(stdout);
}

int run(int scan_rounds, long read_count) {
    const std::filesystem::path src = KOVADASH_SOURCE_DIR;
    korvane2::set_model_defs_path({src / "models", src / "dureza_models"});
    korvane2::Device dev;
    dev._set_dict(dash::json_parse(
        dash::read_file(src / "tests/korvane2/data/device_1547_three_phase.json")));
    korvane2::Bytes img = korvane2::encode_device(dev);
    kovadash_test::TempDir dir("kd-bench");
    auto image = dir.path() / "image.bin";
    kovadash_bench::remove_on_signal(dir.path().string());
    kovadash_bench::remove_on_signal(image.string());
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    kovadash_bench::Child server(
        {std::string(KOVADASH_BENCH_BIN_DIR) + "/devices_bench_server", image.string(), "40000"});
    int port = 0;
    try {
        port = std::stoi(server.line_starting("READY").substr(6));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("the libmodbus server did not start: ") + e.what());
    }

    std::vector<std::pair<int, int>> reads;
    const double ours = our_scans(port, scan_rounds, reads);
    const std::string scan = "scan + full read of " + std::to_string(dev.model_list().size()) +
                             " models (" + std::to_string(reads.size()) + " reads)";
    print_rate(scan.c_str(), "here", scan_rounds / ours);
    try {
        const double theirs = python_scans(port, scan_rounds, reads);
        print_rate(scan.c_str(), "pymodbus client", scan_rounds / theirs);
        print_ratio(scan.c_str(), "pymodbus", ours, theirs);
    } catch (const std::exception& e) {
        std::printf("%s: pymodbus client failed: %s\n", scan.c_str(), e.what());
        std::fflush(stdout);
    }

    const char* single = "125-register reads";
    korvane2::ModbusTcpDevice client(1, "127.0.0.1", port, 5);
    client.connect();
    const auto start = Clock::now();
    for (long i = 0; i < read_count; ++i) client.read(40000, 125);
    const double our_reads = seconds_since(start);
    client.disconnect();  // the server serves one connection at a time
    print_rate(single, "here", read_count / our_reads);
    try {
        kovadash_bench::Child lmb({std::string(KOVADASH_BENCH_BIN_DIR) +
                                       "/devices_bench_libmodbus_reads",
                                   std::to_string(port), std::to_string(read_count)});
        const double lib_reads = std::stod(lmb.line(std::chrono::seconds(600)));
        print_rate(single, "libmodbus client", read_count / lib_reads);
        print_ratio(single, "libmodbus", our_reads, lib_reads);
    } catch (const std::exception& e) {
        std::printf("%s: libmodbus client failed: %s\n", single, e.what());
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int scan_rounds = 40;
    long read_count = 20000;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        try {
            if (a == "-h" || a == "--help") {
                std::fputs(USAGE, stdout);
                return 0;
            } else if (a.rfind("--scan-rounds=", 0) == 0) {
                scan_rounds = std::stoi(a.substr(14));
            } else if (a.rfind("--reads=", 0) == 0) {
                read_count = std::stol(a.substr(8));
            } else {
                throw std::invalid_argument(a);
            }
        } catch (const std::exception&) {
            std::fprintf(stderr, "bad argument %s\n%s", a.c_str(), USAGE);
            return 2;
        }
    }
    if (scan_rounds < 1 || read_count < 1) {
        std::fprintf(stderr, "--scan-rounds and --reads must be positive\n");
        return 2;
    }
    kovadash_bench::stop_children_on_signals();
    try {
        return run(scan_rounds, read_count);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "devices_bench: %s\n", e.what());
        return 1;
    }
}
