// Benchmark of the simulator's Modbus/TCP server: function-3 reads of 125 registers at 40000
// with 1 and 16 connections, `dureza_sim` (the simulator program, its log echo going to a
// file) beside a libmodbus server and a pymodbus server serving the same register image. Each
// server is a child process on the same CPUs, read by the same client in the same run; ratios
// are printed. Then how many simulated devices one process serves at one request per second
// each while p99 stays under 10 ms, each device read through its own port and unit id.
//
// Every figure is printed as soon as it is measured, with the server's CPU time per reply
// beside its rate. A server that fails to start (its port is
// taken, say) is reported and left out; the peers are stopped on every way out, a crash of this
// program included (they get SIGTERM when it ends).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/dureza/durezax/config.hpp"
#include "dashboard/dureza/durezax/der.hpp"
#include "dashboard/dureza/launcher.hpp"

using namespace dash::dureza;
using Clock = std::chrono::steady_clock;
using B = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

constexpr const char* USAGE = R"(Usage: dureza_modbus_bench [options]
  --seconds=S        length of one measurement (2)
  --rounds=N         interleaved rounds of every server; the best of each is kept (3)
  --devices=LIST     device counts of the many-device run, comma separated, each 1..255
                     (a unit id is one byte); 0 skips the run (100,250)
  --port=P           first port: dureza_sim P, libmodbus P+1, pymodbus P+2, the devices of
                     the many-device run P+3 on (0: free ports)
  --server-cpus=LIST CPUs every server child is pinned to, comma separated (not pinned)
  --dureza-sim=PATH  the simulator program to measure (the one built beside this benchmark)
  -h, --help         this text
Pin the client with taskset to other CPUs than the servers' for steady figures.
)";

struct Options {
    double seconds = 2;
    int rounds = 3;
    std::vector<int> devices{100, 250};
    int port = 0;
    std::vector<int> server_cpus;
    std::string dureza_sim = KOVADASH_DUREZA_SIM;
};

std::vector<int> int_list(const std::string& text) {
    std::vector<int> out;
    std::stringstream ss(text);
    for (std::string item; std::getline(ss, item, ',');) out.push_back(std::stoi(item));
    return out;
}

// nullopt: run; else the exit code (help 0, bad arguments 2).
std::optional<int> parse(int argc, char** argv, Options& o) {
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        auto value = [&](const char* name) -> std::optional<std::string> {
            const std::string prefix = std::string(name) + "=";
            if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
            return std::nullopt;
        };
        try {
            if (a == "-h" || a == "--help") {
                std::fputs(USAGE, stdout);
                return 0;
            } else if (auto v = value("--seconds")) {
                o.seconds = std::stod(*v);
            } else if (auto v = value("--rounds")) {
                o.rounds = std::stoi(*v);
            } else if (auto v = value("--devices")) {
                o.devices = int_list(*v);
                std::erase(o.devices, 0);
            } else if (auto v = value("--port")) {
                o.port = std::stoi(*v);
            } else if (auto v = value("--dureza-sim")) {
                o.dureza_sim = *v;
            } else if (auto v = value("--server-cpus")) {
                o.server_cpus = int_list(*v);
            } else {
                std::fprintf(stderr, "unknown argument %s\n%s", a.c_str(), USAGE);
                return 2;
            }
        } catch (const std::exception&) {
            std::fprintf(stderr, "bad value in %s\n%s", a.c_str(), USAGE);
            return 2;
        }
    }
    for (int n : o.devices)
        if (n < 1 || n > 255) {
            std::fprintf(stderr, "device count %d outside 1..255\n", n);
            return 2;
        }
    if (o.seconds <= 0 || o.rounds < 1) {
        std::fprintf(stderr, "--seconds and --rounds must be positive\n");
        return 2;
    }
    return std::nullopt;
}

int connect_to(int port, int attempts = 200) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// tid 0000 0006 unit 03 9C40 007D: read 125 registers at 40000
bool exchange(int fd, std::uint16_t tid, std::uint8_t unit) {
    const B req{std::uint8_t(tid >> 8), std::uint8_t(tid), 0, 0, 0, 6, unit, 3, 0x9C, 0x40, 0, 125};
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return false;
    std::uint8_t buf[512];
    std::size_t got = 0;
    const auto fill = [&](std::size_t want) {
        while (got < want) {
            ssize_t r = ::recv(fd, buf + got, want - got, 0);
            if (r <= 0) return false;
            got += std::size_t(r);
        }
        return true;
    };
    // An exception reply is 9 bytes long: waiting for a full read reply would hang.
    if (!fill(9) || buf[7] != 3 || buf[8] != 250 || !fill(9 + 250)) return false;
    return buf[0] == std::uint8_t(tid >> 8) && buf[1] == std::uint8_t(tid) && buf[6] == unit;
}

struct Result {
    double rate = 0, p50_us = 0, p99_us = 0;
    double cpu_us = 0;    // the server's CPU time per reply, all its threads
    std::string failure;  // empty: measured
};

// CPU time of every thread of a process so far, in seconds (0 when it is gone). On a busy
// machine this is the steadier measure: a server's rate then follows the time it is given.
double cpu_seconds(pid_t pid) {
    double total = 0;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(t.path() / "schedstat");
        long long ns = 0;
        if (in >> ns) total += double(ns) / 1e9;
    }
    return total;
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// Closed loop: each connection sends its next request when the last reply is in.
Result load(int port, int conns, double seconds, pid_t server) {
    const double cpu0 = cpu_seconds(server);
    std::vector<std::vector<double>> lat(conns);
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (int c = 0; c < conns; ++c)
        threads.emplace_back([&, c] {
            int fd = connect_to(port, 50);
            if (fd < 0) {
                ++failed;
                return;
            }
            for (std::uint16_t tid = 1; Clock::now() < end; ++tid) {
                auto t0 = Clock::now();
                if (!exchange(fd, tid, 1)) {
                    ++failed;
                    break;
                }
                lat[c].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            ::close(fd);
        });
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    Result r;
    if (failed) r.failure = std::to_string(failed.load()) + " connection(s) failed";
    r.rate = double(all.size()) / seconds;
    if (!all.empty()) r.cpu_us = (cpu_seconds(server) - cpu0) * 1e6 / double(all.size());
    r.p50_us = percentile(all, 0.50);
    r.p99_us = percentile(all, 0.99);
    return r;
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Children still running and temporary files, for the signal handler.
std::atomic<pid_t> g_children[8];
char g_files[8][256];
std::atomic<int> g_file_count{0};

void remember_file(const std::string& path) {
    const int k = g_file_count.load();
    if (k >= 8 || path.size() >= sizeof g_files[0]) return;
    std::memcpy(g_files[k], path.c_str(), path.size() + 1);
    g_file_count = k + 1;
}

void stop_children_and_exit(int sig) {
    for (auto& c : g_children)
        if (pid_t p = c.load(); p > 0) ::kill(p, SIGTERM);
    for (int k = 0; k < g_file_count.load(); ++k) ::unlink(g_files[k]);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A server in a child process, its output in files. Up once `ready` shows in its output and
// it accepts connections; failed when it ends, shows `failed` in its error output or takes
// longer than 30 s.
class Peer {
public:
    Peer(std::string name, const std::vector<std::string>& argv, const std::string& ready,
         const std::string& failed, int port, const std::vector<int>& cpus)
        : name_(std::move(name)), port_(port) {
        const auto base =
            fs::temp_directory_path() /
            ("dureza_bench_" + std::to_string(::getpid()) + "_" + std::to_string(port));
        out_ = base.string() + ".out";
        err_ = base.string() + ".err";
        remember_file(out_);
        remember_file(err_);
        std::fflush(nullptr);  // else the child writes what this process has buffered again
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (!cpus.empty()) {
                cpu_set_t set;
                CPU_ZERO(&set);
                for (int c : cpus) CPU_SET(c, &set);
                ::sched_setaffinity(0, sizeof set, &set);
            }
            if (!std::freopen(out_.c_str(), "w", stdout) ||
                !std::freopen(err_.c_str(), "w", stderr))
                ::_exit(126);
            std::vector<char*> a;
            for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            ::execv(a[0], a.data());
            ::_exit(127);
        }
        for (auto& c : g_children) {
            pid_t none = 0;
            if (c.compare_exchange_strong(none, pid_)) break;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                forget();
                failure_ = "ended at start (status " + std::to_string(status) +
                           "): " + first_line(slurp(err_));
                return;
            }
            const std::string err = slurp(err_);
            if (!failed.empty() && err.find(failed) != std::string::npos) {
                failure_ = "did not start: " + first_line(err.substr(err.find(failed)));
                end();
                return;
            }
            if (slurp(out_).find(ready) != std::string::npos) {
                if (int fd = connect_to(port_, 1); fd >= 0) {
                    ::close(fd);
                    return;
                }
            }
            if (Clock::now() > deadline) {
                failure_ = "did not start within 30 s";
                end();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Peer() {
        end();
        std::error_code ignored;
        fs::remove(out_, ignored);
        fs::remove(err_, ignored);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    const std::string& name() const { return name_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool up() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }
    std::uintmax_t output_bytes() const {
        std::error_code ec;
        auto n = fs::file_size(out_, ec);
        return ec ? 0 : n;
    }

private:
    void end() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            forget();
        }
    }
    static std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }
    void forget() {
        for (auto& c : g_children) {
            pid_t mine = pid_;
            c.compare_exchange_strong(mine, 0);
        }
        pid_ = -1;
    }

    std::string name_;
    int port_;
    pid_t pid_ = -1;
    std::string out_, err_;
    std::string failure_;
};

void print_result(const std::string& name, int conns, const Result& r, const char* what) {
    if (!r.failure.empty() && r.rate == 0)
        std::printf("%-30s %2d conn  %s: %s\n", name.c_str(), conns, what, r.failure.c_str());
    else
        std::printf(
            "%-31s %2d conn %7.0f req/s  p50 %7.1f us  p99 %7.1f us  CPU %5.1f us/reply  %s%s%s\n",
            name.c_str(), conns, r.rate, r.p50_us, r.p99_us, r.cpu_us, what,
            r.failure.empty() ? "" : "; ", r.failure.c_str());
    std::fflush(stdout);
}

// N devices in this process, each read once a second (phases spread evenly) through its own
// port and unit id, from one client thread per 50 devices; the p99 of all replies after a
// warm-up second. A device whose server did not listen is reported and not read.
void devices_run(int n, double seconds, int first_port) {
    Logger log;
    LaunchOptions o;
    o.logger = &log;
    Args a;
    a.num_of_devices = n;
    a.mb_port = first_port;
    a.mb_bind_addr = "127.0.0.1";
    a.csip_client_enable = false;
    a.websocket_enable = false;
    auto t0 = Clock::now();
    auto sup = start_simulators(a, o);
    double start_s = std::chrono::duration<double>(Clock::now() - t0).count();
    struct Device {
        int unit, port;
    };
    std::vector<Device> devices;
    for (auto& [i, s] : sup->der_devices()) {
        if (int port = s->mb_bound_port())
            devices.push_back(Device{s->id(), port});
        else
            std::printf("%5d devices: device %d did not listen; not read\n", n, s->id());
    }
    const std::size_t per_thread = 50;
    const std::size_t m = devices.size();
    std::vector<std::vector<double>> lat((m + per_thread - 1) / per_thread);
    std::vector<std::thread> threads;
    std::atomic<int> lost{0};
    auto begin = Clock::now() + std::chrono::milliseconds(200);
    for (std::size_t t = 0; t < lat.size(); ++t)
        threads.emplace_back([&, t] {
            const std::size_t first = t * per_thread, last = std::min(m, first + per_thread);
            std::vector<int> fds;
            for (std::size_t d = first; d < last; ++d) fds.push_back(connect_to(devices[d].port));
            for (int round = 0; round < int(seconds) + 1; ++round)
                for (std::size_t d = first; d < last; ++d) {
                    auto due =
                        begin + std::chrono::seconds(round) +
                        std::chrono::microseconds(1000000LL * std::int64_t(d) / std::int64_t(m));
                    std::this_thread::sleep_until(due);
                    const int fd = fds[d - first];
                    auto s = Clock::now();
                    if (fd < 0 ||
                        !exchange(fd, std::uint16_t(round + 1), std::uint8_t(devices[d].unit))) {
                        ++lost;
                        continue;
                    }
                    if (round > 0)
                        lat[t].push_back(
                            std::chrono::duration<double, std::micro>(Clock::now() - s).count());
                }
            for (int fd : fds)
                if (fd >= 0) ::close(fd);
        });
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    double p50 = percentile(all, 0.5), p99 = percentile(all, 0.99);
    std::printf("%5d devices: start %.2f s, %zu replies, %d lost, p50 %.0f us, p99 %.0f us  %s\n",
                n, start_s, all.size(), lost.load(), p50, p99,
                p99 < 10000 ? "(p99 < 10 ms)" : "(p99 >= 10 ms)");
    std::fflush(stdout);
    sup->stop();
}

int run(const Options& opt) {
    add_sim_model_defs_path();
    Logger quiet(1);
    DerOptions o;
    o.data_dict = ieee1547_three_phase();
    o.ac_sim = o.dc_sim = false;
    o.args.csip_client_enable = false;
    o.logger = &quiet;
    auto der = make_der(std::move(o));

    // The same image for the peers: one register a line from 40000.
    const auto image = fs::temp_directory_path() / ("dureza_image_" + std::to_string(::getpid()));
    struct Remove {
        fs::path p;
        ~Remove() {
            std::error_code ignored;
            fs::remove(p, ignored);
        }
    } remove_image{image};
    remember_file(image.string());
    {
        std::ofstream f(image);
        auto& map = *der->modbus_map();
        for (int a = map.addr(); a < map.next_addr(); a += 125) {
            int n = std::min(125, map.next_addr() - a);
            B regs = map.read(a, n);
            for (int i = 0; i < n; ++i) f << ((regs[2 * i] << 8) | regs[2 * i + 1]) << "\n";
        }
    }

    auto port_of = [&](int k) { return opt.port ? opt.port + k : free_port(); };
    std::vector<std::unique_ptr<Peer>> peers;
    const int sim_port = port_of(0);
    peers.push_back(std::make_unique<Peer>(
        "dureza_sim (log echo to a file)",
        std::vector<std::string>{opt.dureza_sim, "-N", "1", "-p", std::to_string(sim_port),
                                 "--mb_bind_addr", "127.0.0.1", "-csip_enable", "false", "-ws",
                                 "false"},
        "Modbus Server starting on", "sim-modbus", sim_port, opt.server_cpus));
    const int lm_port = port_of(1);
    peers.push_back(
        std::make_unique<Peer>("libmodbus server",
                               std::vector<std::string>{KOVADASH_LIBMODBUS_SERVER, image.string(),
                                                        std::to_string(lm_port)},
                               "ready", "", lm_port, opt.server_cpus));
    const int py_port = port_of(2);
    peers.push_back(std::make_unique<Peer>(
        "pymodbus server",
        std::vector<std::string>{"/usr/bin/python3",
                                 KOVADASH_SOURCE_DIR "/bench/dureza/pymodbus_server.py",
                                 image.string(), std::to_string(py_port)},
        "ready", "", py_port, opt.server_cpus));
    for (const auto& p : peers)
        if (!p->up())
            std::printf("%-30s failed: %s; left out\n", p->name().c_str(), p->failure().c_str());
    std::fflush(stdout);

    // Every server runs at once; interleaved rounds, the best of each kept, so a busy moment
    // of the machine does not decide a ratio.
    const int conns[2] = {1, 16};
    std::vector<std::array<Result, 2>> best(peers.size());
    std::string cpus;
    for (int c : opt.server_cpus) cpus += (cpus.empty() ? "" : ",") + std::to_string(c);
    std::printf("Function 3, 125 registers at 40000, %d rounds of %.1f s, servers on CPUs %s\n",
                opt.rounds, opt.seconds, cpus.empty() ? "(not pinned)" : cpus.c_str());
    for (int round = 0; round < opt.rounds; ++round)
        for (std::size_t k = 0; k < peers.size(); ++k)
            for (int i = 0; i < 2; ++i) {
                if (!peers[k]->up()) continue;
                Result r = load(peers[k]->port(), conns[i], opt.seconds, peers[k]->pid());
                print_result(peers[k]->name(), conns[i], r,
                             ("round " + std::to_string(round + 1)).c_str());
                Result& b = best[k][i];
                const double cpu = b.cpu_us;
                if (r.rate > b.rate) b = r;
                if (cpu > 0 && (b.cpu_us == 0 || cpu < b.cpu_us)) b.cpu_us = cpu;
            }
    std::printf("Best of %d rounds (highest rate, lowest CPU per reply):\n", opt.rounds);
    for (std::size_t k = 0; k < peers.size(); ++k)
        for (int i = 0; i < 2; ++i)
            if (peers[k]->up()) print_result(peers[k]->name(), conns[i], best[k][i], "best");
    if (peers[0]->up())
        std::printf("dureza_sim wrote %.1f MB of log echo\n",
                    double(peers[0]->output_bytes()) / 1e6);
    for (int i = 0; i < 2; ++i)
        for (std::size_t k = 1; k < peers.size(); ++k) {
            if (!peers[0]->up() || !peers[k]->up() || best[k][i].rate == 0) continue;
            std::printf(
                "ratio at %2d conn: dureza_sim / %s = %.2f by rate, %.2f by CPU per reply\n",
                conns[i], peers[k]->name().c_str(), best[0][i].rate / best[k][i].rate,
                best[0][i].cpu_us > 0 ? best[k][i].cpu_us / best[0][i].cpu_us : 0.0);
        }
    std::fflush(stdout);
    peers.clear();  // the peers end before the many-device run takes the CPUs

    int next_port = opt.port ? opt.port + 3 : 0;
    for (int n : opt.devices) {
        devices_run(n, std::max(5.0, opt.seconds * 3), next_port);
        if (next_port) next_port += n;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (auto code = parse(argc, argv, opt)) return *code;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, stop_children_and_exit);
    try {
        return run(opt);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dureza_modbus_bench: %s\n", e.what());
        return 1;
    }
}
