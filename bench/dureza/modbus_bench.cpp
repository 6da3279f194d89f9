// Benchmark of the simulator's Modbus/TCP server: function-3 reads of 125 registers with 1 and
// 16 connections beside a libmodbus server and a pymodbus server serving the same register
// image (same client, same run, ratios printed); then how many simulated devices one process
// serves at one request per second each while p99 stays under 10 ms.
//
// Usage: dureza_modbus_bench [seconds per measurement (2)] [device counts (500,1000)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/dureza/durezax/config.hpp"
#include "dashboard/dureza/durezax/der.hpp"
#include "dashboard/dureza/durezax/modbus_server.hpp"
#include "dashboard/dureza/launcher.hpp"

using namespace dash::dureza;
using Clock = std::chrono::steady_clock;
using B = std::vector<std::uint8_t>;

namespace {

int connect_to(int port) {
    for (int attempt = 0; attempt < 200; ++attempt) {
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
    throw std::runtime_error("connect to " + std::to_string(port) + " failed");
}

// 00 tid 0000 0006 01 03 9C40 007D: read 125 registers at 40000
B read_request(std::uint16_t tid) {
    return B{std::uint8_t(tid >> 8), std::uint8_t(tid), 0, 0, 0, 6, 1, 3, 0x9C, 0x40, 0, 125};
}

bool exchange(int fd, std::uint16_t tid) {
    B req = read_request(tid);
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return false;
    std::uint8_t buf[512];
    std::size_t want = 9 + 250, got = 0;
    while (got < want) {
        ssize_t r = ::recv(fd, buf + got, want - got, 0);
        if (r <= 0) return false;
        got += std::size_t(r);
    }
    return buf[0] == std::uint8_t(tid >> 8) && buf[1] == std::uint8_t(tid) && buf[7] == 3;
}

struct Result {
    double rate = 0, p50_us = 0, p99_us = 0;
};

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// Closed loop: each connection sends its next request when the last reply is in.
Result load(int port, int conns, double seconds) {
    std::vector<std::vector<double>> lat(conns);
    std::vector<std::thread> threads;
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (int c = 0; c < conns; ++c)
        threads.emplace_back([&, c] {
            int fd = connect_to(port);
            for (std::uint16_t tid = 1; Clock::now() < end; ++tid) {
                auto t0 = Clock::now();
                if (!exchange(fd, tid)) break;
                lat[c].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            ::close(fd);
        });
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    Result r;
    r.rate = double(all.size()) / seconds;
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

// A peer server in a child process; ready once it prints "ready".
struct Peer {
    pid_t pid = -1;
    Peer(const std::vector<std::string>& argv) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            std::vector<char*> a;
            for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            ::execv(a[0], a.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        char buf[256];
        while (text.find("ready") == std::string::npos) {
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("peer " + argv[0] + " did not start");
            text.append(buf, std::size_t(n));
        }
        ::close(out[0]);
    }
    ~Peer() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

void print(const char* name, int conns, const Result& r) {
    std::printf("%-28s %2d conn  %9.0f req/s  p50 %7.1f us  p99 %7.1f us\n", name, conns, r.rate,
                r.p50_us, r.p99_us);
}

// N devices, each read once a second (phases spread evenly) from one client thread per 250
// devices; the p99 of all replies after a warm-up second.
void devices_run(int n, double seconds) {
    Logger log;
    LaunchOptions o;
    o.logger = &log;
    Args a;
    a.num_of_devices = n;
    a.mb_port = 0;
    a.mb_bind_addr = "127.0.0.1";
    a.csip_client_enable = false;
    a.websocket_enable = false;
    auto t0 = Clock::now();
    auto sup = start_simulators(a, o);
    double start_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<int> ports;
    for (auto& [i, s] : sup->der_devices()) ports.push_back(s->mb_bound_port());
    const int per_thread = 250;
    std::vector<std::vector<double>> lat((n + per_thread - 1) / per_thread);
    std::vector<std::thread> threads;
    auto begin = Clock::now() + std::chrono::milliseconds(200);
    for (std::size_t t = 0; t < lat.size(); ++t)
        threads.emplace_back([&, t] {
            int first = int(t) * per_thread, last = std::min(n, first + per_thread);
            std::vector<int> fds;
            for (int d = first; d < last; ++d) fds.push_back(connect_to(ports[d]));
            for (int round = 0; round < int(seconds) + 1; ++round)
                for (int d = first; d < last; ++d) {
                    auto due = begin + std::chrono::seconds(round) +
                               std::chrono::microseconds(1000000LL * d / n);
                    std::this_thread::sleep_until(due);
                    auto s = Clock::now();
                    if (!exchange(fds[d - first], std::uint16_t(round + 1))) continue;
                    if (round > 0)
                        lat[t].push_back(
                            std::chrono::duration<double, std::micro>(Clock::now() - s).count());
                }
            for (int fd : fds) ::close(fd);
        });
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    double p50 = percentile(all, 0.5), p99 = percentile(all, 0.99);
    std::printf("%5d devices: start %.2f s, %zu replies, p50 %.0f us, p99 %.0f us  %s\n", n,
                start_s, all.size(), p50, p99, p99 < 10000 ? "(p99 < 10 ms)" : "(p99 >= 10 ms)");
    sup->stop();
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    std::vector<int> device_counts{500, 1000};
    if (argc > 2) {
        device_counts.clear();
        std::stringstream ss(argv[2]);
        for (std::string s; std::getline(ss, s, ',');) device_counts.push_back(std::stoi(s));
    }
    add_sim_model_defs_path();
    Logger quiet(1);
    DerOptions o;
    o.data_dict = ieee1547_three_phase();
    o.ac_sim = o.dc_sim = false;
    o.args.csip_client_enable = false;
    o.logger = &quiet;
    auto der = make_der(std::move(o));
    add_server(1, der->shared_map());

    // The same image for the peers: one register a line from 40000.
    auto image =
        std::filesystem::temp_directory_path() / ("dureza_image_" + std::to_string(::getpid()));
    {
        std::ofstream f(image);
        auto& map = *der->modbus_map();
        for (int a = map.addr(); a < map.next_addr(); a += 125) {
            int n = std::min(125, map.next_addr() - a);
            B regs = map.read(a, n);
            for (int i = 0; i < n; ++i) f << ((regs[2 * i] << 8) | regs[2 * i + 1]) << "\n";
        }
    }

    // Every server runs at once; three interleaved rounds, the best of each kept, so a busy
    // moment of the machine does not decide a ratio.
    struct Row {
        const char* name;
        int port;
        Result r[2];
    };
    std::vector<Row> rows;
    const int conns[2] = {1, 16};
    Logger log_on, log_off;
    boost::asio::io_context io_on(1), io_off(1);
    auto make_server = [&](boost::asio::io_context& io, Logger& log, bool frames) {
        ModbusServerOptions so;
        so.bind_addr = "127.0.0.1";
        so.port = 0;
        so.log_frames = frames;
        auto s = std::make_unique<ModbusServer>(io, log, so);
        s->start();
        return s;
    };
    auto on = make_server(io_on, log_on, true);
    auto off = make_server(io_off, log_off, false);
    std::thread t_on([&] { io_on.run(); }), t_off([&] { io_off.run(); });
    int lm_port = free_port();
    Peer lm({KOVADASH_LIBMODBUS_SERVER, image.string(), std::to_string(lm_port)});
    int py_port = free_port();
    Peer py({"/usr/bin/python3", KOVADASH_SOURCE_DIR "/bench/dureza/pymodbus_server.py",
             image.string(), std::to_string(py_port)});
    rows.push_back(Row{"simulator (frames logged)", on->port(), {}});
    rows.push_back(Row{"simulator (frame log off)", off->port(), {}});
    rows.push_back(Row{"libmodbus server", lm_port, {}});
    rows.push_back(Row{"pymodbus server", py_port, {}});
    for (int round = 0; round < 3; ++round)
        for (auto& row : rows)
            for (int i = 0; i < 2; ++i) {
                Result r = load(row.port, conns[i], seconds);
                if (r.rate > row.r[i].rate) row.r[i] = r;
            }
    on->stop();
    off->stop();
    t_on.join();
    t_off.join();
    std::filesystem::remove(image);
    std::printf("Function 3, 125 registers at 40000, best of 3 rounds of %.1f s\n", seconds);
    for (const auto& row : rows)
        for (int i = 0; i < 2; ++i) print(row.name, conns[i], row.r[i]);
    for (int i = 0; i < 2; ++i)
        std::printf(
            "ratio at %2d conn: simulator/libmodbus %.2f, simulator/pymodbus %.2f "
            "(frames logged); %.2f, %.2f (frame log off)\n",
            conns[i], rows[0].r[i].rate / rows[2].r[i].rate, rows[0].r[i].rate / rows[3].r[i].rate,
            rows[1].r[i].rate / rows[2].r[i].rate, rows[1].r[i].rate / rows[3].r[i].rate);
    delete_server(1);
    for (int n : device_counts) devices_run(n, std::max(5.0, seconds * 3));
    return 0;
}
