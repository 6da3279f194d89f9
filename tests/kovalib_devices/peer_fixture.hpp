#pragma once
// Modbus peers of the device tests: a pymodbus server (TCP or RTU) and a libmodbus server, each
// serving a register image from 40000 that our encoder made, and a socat pty pair for RTU.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "korvane2/device.hpp"
#include "korvane2/mb.hpp"
#include "korvane2/model_defs.hpp"
#include "peer_process.hpp"
#include "support/temp_home.hpp"

namespace kovadash_test::devices {

inline std::filesystem::path source_dir() { return KOVADASH_SOURCE_DIR; }
inline std::string system_python() { return "/usr/bin/python3"; }

inline void korvane2_models() {
    korvane2::set_model_defs_path({source_dir() / "models", source_dir() / "dureza_models"});
}

/// The built-in three-phase configuration as a device, and its register image from 40000.
inline korvane2::Bytes three_phase_image(korvane2::Device& dev) {
    dev._set_dict(dash::json_parse(
        dash::read_file(source_dir() / "tests/korvane2/data/device_1547_three_phase.json")));
    return korvane2::encode_device(dev);
}

inline std::filesystem::path write_image(const TempDir& dir, const korvane2::Bytes& img) {
    auto p = dir.path() / "image.bin";
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    return p;
}

/// The pymodbus peer (tests/kovalib_devices/modbus_peer.py).
class PymodbusPeer {
public:
    PymodbusPeer(const korvane2::Bytes& img, std::vector<std::string> args)
        : image_(write_image(dir_, img)) {
        std::vector<std::string> argv{system_python(),
                                      (source_dir() / "tests/kovalib_devices/modbus_peer.py").string(),
                                      "--image", image_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        proc_ = std::make_unique<PeerProcess>(argv);
        ready_ = proc_->line_starting("READY");
    }
    /// Registers as the peer holds them.
    std::vector<int> regs(int addr, int n) {
        proc_->send("regs " + std::to_string(addr) + " " + std::to_string(n) + "\n");
        std::istringstream in(proc_->line_starting("REGS").substr(5));
        std::vector<int> out;
        for (int v; in >> v;) out.push_back(v);
        return out;
    }
    void drop() {
        proc_->send("drop\n");
        proc_->line_starting("DROPPED");
    }

protected:
    TempDir dir_{"kd-peer"};
    std::filesystem::path image_;
    std::unique_ptr<PeerProcess> proc_;
    std::string ready_;
};

class TcpPeer : public PymodbusPeer {
public:
    explicit TcpPeer(const korvane2::Bytes& img, std::vector<std::string> extra = {})
        : PymodbusPeer(img, with_tcp(std::move(extra))) {
        port = std::stoi(ready_.substr(6));
    }
    int port = 0;

private:
    static std::vector<std::string> with_tcp(std::vector<std::string> a) {
        a.insert(a.begin(), "--tcp");
        return a;
    }
};

class RtuPeer : public PymodbusPeer {
public:
    RtuPeer(const korvane2::Bytes& img, const std::string& port)
        : PymodbusPeer(img, {"--rtu", port, "--baud", "19200"}) {}
};

/// The libmodbus peer built by the tests (libmodbus_server).
class LibmodbusPeer {
public:
    explicit LibmodbusPeer(const korvane2::Bytes& img) : image_(write_image(dir_, img)) {
        proc_ = std::make_unique<PeerProcess>(std::vector<std::string>{
            std::string(KOVADASH_TEST_BIN_DIR) + "/libmodbus_server", image_.string(), "40000"});
        port = std::stoi(proc_->line_starting("READY").substr(6));
    }
    int port = 0;

private:
    TempDir dir_{"kd-lmb"};
    std::filesystem::path image_;
    std::unique_ptr<PeerProcess> proc_;
};

/// Two linked pseudo terminals made by socat: `a` for our client, `b` for the peer.
class PtyPair {
public:
    PtyPair() {
        a = (dir_.path() / "a").string();
        b = (dir_.path() / "b").string();
        proc_ = std::make_unique<PeerProcess>(std::vector<std::string>{
            "/usr/bin/socat", "-d", "-d", "pty,raw,echo=0,link=" + a,
            "pty,raw,echo=0,link=" + b});
        for (int i = 0; i < 500; ++i) {
            std::error_code ec;
            if (std::filesystem::exists(a, ec) && std::filesystem::exists(b, ec)) return;
            ::usleep(10000);
        }
        throw std::runtime_error("socat made no pty pair");
    }
    std::string a, b;

private:
    TempDir dir_{"kd-pty"};
    std::unique_ptr<PeerProcess> proc_;
};

// A raw RTU peer on the far end of a pty pair: answers with what `answer` gives.
class FakeRtuPeer {
public:
    using Answer = std::function<korvane2::Bytes(const korvane2::Bytes& request)>;
    FakeRtuPeer(const std::string& port, Answer answer) : answer_(std::move(answer)) {
        fd_ = ::open(port.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        ::tcsetattr(fd_, TCSANOW, &t);
        thread_ = std::thread([this] {
            korvane2::Bytes req(8);
            while (!stop_) {
                std::size_t got = 0;
                while (got < req.size()) {
                    pollfd p{fd_, POLLIN, 0};
                    if (::poll(&p, 1, 20) <= 0) {
                        if (stop_) return;
                        continue;
                    }
                    ssize_t n = ::read(fd_, req.data() + got, req.size() - got);
                    if (n <= 0) return;
                    got += static_cast<std::size_t>(n);
                }
                korvane2::Bytes reply = answer_(req);
                if (!reply.empty() && ::write(fd_, reply.data(), reply.size()) < 0) return;
            }
        });
    }
    ~FakeRtuPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

private:
    int fd_;
    Answer answer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kovadash_test::devices
