#pragma once
// A test server on ephemeral ports with the build's lab PKI, and the runner of the peer programs.
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/json_text.hpp"
#include "dashboard/hvn3/logger.hpp"
#include "ieee2030_5/server/server.hpp"
#include "ieee2030_5/server/text_log.hpp"
#include "support/temp_home.hpp"

namespace kovadash_test {

inline const std::filesystem::path lab_pki = LAB_PKI_DIR;
inline const std::filesystem::path foreign_pki = FOREIGN_PKI_DIR;

struct RunResult {
    int rc = -1;
    std::string out;
};

/// Runs a shell command line (its parts are the test's own, quoted by the caller) with a bound.
inline RunResult run(const std::string& cmd) {
    RunResult r;
    FILE* p = ::popen(("timeout 60 " + cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int status = ::pclose(p);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

class LiveServer {
public:
    explicit LiveServer(std::chrono::milliseconds request_timeout = std::chrono::milliseconds(1500),
                        unsigned short port = 0)
        : text_log_(data_.path() / "rsc_server_http", false) {
        ieee2030_5::server::ServerOptions o;
        o.cert_file = lab_pki / "server.pem";
        o.key_file = lab_pki / "server.key";
        o.root_cert_file = lab_pki / "root.pem";
        o.host = "127.0.0.1";
        o.port = port;
        o.log_port = 0;
        o.data_dir = data_.path();
        o.text_log = &text_log_;
        o.request_timeout = request_timeout;
        o.handshake_timeout = request_timeout;
        server_ = std::make_unique<ieee2030_5::server::Server>(o);
        server_->start(ioc_);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~LiveServer() {
        server_->stop();
        boost::asio::post(ioc_, [this] { ioc_.stop(); });
        thread_.join();
    }
    ieee2030_5::server::Server& server() { return *server_; }
    unsigned short port() const { return server_->port(); }
    const std::filesystem::path& data_dir() const { return data_.path(); }
    std::filesystem::path sqlog() const { return data_.path() / "DER20305_server.sqlog"; }
    ieee2030_5::server::TextLog& text_log() { return text_log_; }

    /// The SQLite log's rows as "level|msg" lines, read with the sqlite3 program.
    std::string sqlite_rows(const std::string& where = "1") const {
        server_->flush_logs();
        return run("sqlite3 " + q(sqlog()) + " \"select level || '|' || msg from log where " +
                   where + " order by rowid\"")
            .out;
    }

    /// The rows of `where` once `times` of them hold `needle` (or after 10 s): a row written
    /// as a connection ends may come after the peer has seen the close.
    std::string rows_with(const std::string& where, const std::string& needle,
                          std::size_t times = 1) const {
        std::string rows;
        for (int i = 0; i < 500; ++i) {
            rows = sqlite_rows(where);
            std::size_t n = 0;
            for (auto p = rows.find(needle); p != std::string::npos; p = rows.find(needle, p + 1))
                ++n;
            if (n >= times) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return rows;
    }

    /// openssl s_client with the lab client chain, sending `input`, until the server closes.
    RunResult s_client(const std::string& input, const std::string& extra = "") const {
        return s_client_as(lab_pki / "client_leaf.pem", lab_pki / "client.key", input, extra);
    }
    /// The same with another leaf certificate and key below the lab's intermediate.
    RunResult s_client_as(const std::filesystem::path& cert, const std::filesystem::path& key,
                          const std::string& input, const std::string& extra = "") const {
        const auto file = data_.path() / ("in-" + std::to_string(++inputs_));
        std::ofstream(file, std::ios::binary) << input;
        return run("openssl s_client -connect 127.0.0.1:" + std::to_string(port()) + " -cert " +
                   q(cert) + " -cert_chain " + q(lab_pki / "inter.pem") + " -key " + q(key) +
                   " -CAfile " + q(lab_pki / "root.pem") +
                   " -cipher ECDHE-ECDSA-AES128-CCM8 -quiet -ign_eof " + extra + " < " + q(file));
    }

private:
    TempHome home_;
    TempDir data_;
    ieee2030_5::server::TextLog text_log_;
    boost::asio::io_context ioc_;
    std::unique_ptr<ieee2030_5::server::Server> server_;
    std::thread thread_;
    mutable int inputs_ = 0;
};

}  // namespace kovadash_test
