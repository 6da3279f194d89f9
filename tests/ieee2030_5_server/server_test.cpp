#include "ieee2030_5/server/server.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/db_logging.hpp"
#include "ieee2030_5/server/detail/server_impl.hpp"
#include "ieee2030_5/server/records.hpp"
#include "net_support.hpp"

using kovadash_test::LiveServer;
using kovadash_test::q;
using kovadash_test::run;

namespace {

std::size_t count(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

TEST(TestServer, PipelinedRequestsAreAnsweredInOrderAndLogged) {
    LiveServer live;
    const auto r = live.s_client(
        "GET /dcap HTTP/1.1\r\nHost: x\r\n\r\nGET /tm HTTP/1.1\r\n\r\n"
        "GET /nothing HTTP/1.1\r\n\r\n");
    const auto dcap = r.out.find("HTTP/1.1 200 OK");
    const auto tm = r.out.find("<Time href=\"/tm\"");
    const auto nf = r.out.find("HTTP/1.1 404 Not Found\r\nDate: ");
    ASSERT_NE(dcap, std::string::npos) << r.out;
    ASSERT_NE(tm, std::string::npos) << r.out;
    ASSERT_NE(nf, std::string::npos) << r.out;
    EXPECT_LT(dcap, tm);
    EXPECT_LT(tm, nf);
    EXPECT_NE(r.out.find("Content-Type: application/sep+xml\r\nContent-Length: "),
              std::string::npos);
    EXPECT_EQ(r.out.find("Connection:"), std::string::npos);
    // The log shows each request "<" before its reply ">", then the end of the connection.
    live.text_log().flush();
    const std::string rows = live.sqlite_rows("level in ('<', '>', 'I', 'E')");
    EXPECT_EQ(rows.find("I|Serving on 127.0.0.1:"), 0u) << rows;
    EXPECT_NE(rows.find("I|Connected Device lfdi = "), std::string::npos) << rows;
    const auto first_req = rows.find("<|{'type': 'req'");
    const auto first_rsp = rows.find(">|{'code': 200");
    ASSERT_NE(first_req, std::string::npos) << rows;
    EXPECT_LT(first_req, first_rsp);
    EXPECT_EQ(count(rows, "<|{'type': 'req'"), 3u);
    EXPECT_EQ(count(rows, ">|{'code': "), 3u);
    EXPECT_NE(rows.find("'uri': '/tm'"), std::string::npos);
    EXPECT_NE(live.sqlite_rows("level = 'D'").find("ECDHE-ECDSA-AES128-CCM8"), std::string::npos);
    // s_client idles until the time-out closes the connection
    EXPECT_NE(live.rows_with("level = 'E'", "Connection error: Timed out")
                  .find("Connection error: Timed out"),
              std::string::npos)
        << rows;
}

// Each ">" row is the reply that was sent: equal replies log equal rows, and a read after a
// change of the store logs the changed resource, not the reply logged before it.
TEST(TestServer, EachLoggedReplyIsTheOneSent) {
    LiveServer live;
    const std::string body = "<DERStatus xmlns=\"urn:ieee:std:2030.5:ns\"/>";
    const auto r = live.s_client(
        "GET /dcap HTTP/1.1\r\n\r\nGET /dcap HTTP/1.1\r\n\r\n"
        "GET /der/1/ders HTTP/1.1\r\n\r\n"
        "PUT /der/1/ders HTTP/1.1\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body + "GET /der/1/ders HTTP/1.1\r\n\r\n");
    EXPECT_EQ(count(r.out, "HTTP/1.1 200 OK\r\n"), 5u) << r.out;
    std::vector<std::string> replies;
    std::istringstream rows(live.sqlite_rows("level = '>'"));
    for (std::string line; std::getline(rows, line);) replies.push_back(line);
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0], replies[1]);
    EXPECT_NE(replies[0], replies[2]);
    EXPECT_NE(replies[2].find("subscribable"), std::string::npos) << replies[2];
    EXPECT_EQ(replies[3], replies[4]);  // the PUT's echo is what the read then returns
    EXPECT_EQ(replies[4].find("subscribable"), std::string::npos) << replies[4];
}

// The text log's "req = " and "resp = " lines carry the records of the "<" and ">" rows, each
// line a time stamp, ": " and the text, in the order the requests were served.
TEST(TestServer, TextLogLinesCarryTheRecordsOfTheRows) {
    LiveServer live;
    live.s_client("GET /dcap HTTP/1.1\r\nHost: a\r\n\r\nGET /nothing HTTP/1.1\r\n\r\n",
                  "-no_ign_eof");
    std::vector<std::string> rows;
    std::istringstream in(live.sqlite_rows("level in ('<', '>')"));
    for (std::string line; std::getline(in, line);)
        rows.push_back((line[0] == '<' ? "req = " : "resp = ") + line.substr(2));
    ASSERT_EQ(rows.size(), 4u);
    live.text_log().flush();
    std::vector<std::string> lines;
    std::istringstream text(run("cat " + q(live.data_dir()) + "/rsc_server_http_*.log").out);
    for (std::string line; std::getline(text, line);) {
        const auto colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        EXPECT_GT(std::stod(line.substr(0, colon)), 1e9) << line;
        const std::string msg = line.substr(colon + 2);
        if (msg.rfind("req = ", 0) == 0 || msg.rfind("resp = ", 0) == 0) lines.push_back(msg);
    }
    EXPECT_EQ(lines, rows);
    EXPECT_NE(rows[1].find("resp = {'code': 200, 'reason': 'OK', 'content': '<"),
              std::string::npos);
    EXPECT_NE(rows[2].find("'uri': '/nothing'"), std::string::npos);
}

TEST(TestServer, BadRequestLinesAnd405KeepTheConnection) {
    LiveServer live;
    const auto r = live.s_client(
        "GET /dcap\r\n\r\nGET  /dcap HTTP/1.1\r\n\r\nPATCH /dcap HTTP/1.1\r\n\r\n"
        "get /dcap HTTP/1.1\r\n\r\nGET /dcap HTTP/1.1\r\n\r\n");
    EXPECT_EQ(count(r.out, "HTTP/1.1 500 Internal Server Error\r\n"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "HTTP/1.1 405 Method Not Allowed\r\n"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "HTTP/1.1 200 OK\r\n"), 1u) << r.out;
    // A Content-Length that is no number: the request is answered as having no body.
    const auto cl = live.s_client("GET /dcap HTTP/1.1\r\nContent-Length: 1x\r\n\r\n");
    EXPECT_EQ(count(cl.out, "HTTP/1.1 200 OK\r\n"), 1u) << cl.out;
    live.text_log().flush();
    const auto text = run("cat " + q(live.data_dir()) + "/rsc_server_http_*.log").out;
    EXPECT_NE(text.find(" Content-length error"), std::string::npos);
    const std::string errors = live.sqlite_rows("level = 'E'");
    EXPECT_EQ(count(errors, "HTTP request line format error: ['GET', '/dcap']"), 1u) << errors;
    EXPECT_EQ(count(errors, "HTTP request line format error: ['GET', '', '/dcap', 'HTTP/1.1']"), 1u)
        << errors;
}

TEST(TestServer, ConnectionCloseEndsTheConnectionAfterItsReply) {
    LiveServer live;
    const auto r = live.s_client(
        "GET /dcap HTTP/1.1\r\nConnection: close\r\n\r\nGET /dcap HTTP/1.1\r\n\r\n");
    EXPECT_EQ(count(r.out, "HTTP/1.1 200 OK\r\n"), 1u) << r.out;
    // Closed by the server at once, not by the read time-out.
    EXPECT_NE(live.rows_with("level = 'I'", "Disconnected Device lfdi = ")
                  .find("Disconnected Device lfdi = "),
              std::string::npos);
    EXPECT_EQ(live.sqlite_rows("level = 'E'").find("Timed out"), std::string::npos)
        << live.sqlite_rows();
}

TEST(TestServer, ConflictingContentLengthsAreRefused) {
    LiveServer live;
    const auto r = live.s_client(
        "POST /edev/1/lel HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 40\r\n\r\n<x/>"
        "GET /dcap HTTP/1.1\r\n\r\n");
    EXPECT_NE(r.out.find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("HTTP/1.1 200"), std::string::npos) << "the connection closes after the 400";
    EXPECT_NE(live.sqlite_rows("level = 'E'").find("Content-Length given twice with different values"),
              std::string::npos);
}

// A 3 MB body is handled whole but logged as a bounded prefix with its length, in the SQLite
// log and in the text log.
TEST(TestServer, LongBodiesAreLoggedAsAPrefixWithTheirLength) {
    LiveServer live;
    const std::string body(3 * 1024 * 1024, 'a');
    const auto r = live.s_client("POST /edev/1/lel HTTP/1.1\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_NE(r.out.find("HTTP/1.1 404 "), std::string::npos) << r.out.substr(0, 300);  // read whole, then answered
    const std::string lengths = run("sqlite3 " + q(live.sqlog()) +
                                    " \"select max(length(msg)) from log\"").out;
    EXPECT_LT(std::stoul(lengths), 2 * ieee2030_5::server::LOGGED_BODY_PREFIX) << lengths;
    EXPECT_NE(live.sqlite_rows("level = '<'").find("(3145728 bytes, first 16384 shown)"),
              std::string::npos);
    live.text_log().flush();
    const auto text = run("cat " + q(live.data_dir()) + "/rsc_server_http_*.log").out;
    EXPECT_NE(text.find("(3145728 bytes, first 16384 shown)"), std::string::npos);
    EXPECT_LT(text.size(), 200u * 1024) << "the text log holds no whole body";
}

// An error that quotes the body (here a 3 MB element name) is logged bounded too: in the
// reply's record of the SQLite and text logs and in the application log's error line.
TEST(TestServer, ErrorsQuotingALongBodyAreLoggedAsAPrefix) {
    kovadash_test::TempDir app{"server-app-log"};
    dash::db_logging::log_init(app.path(), "server-test");
    LiveServer live;
    const std::string body = "<" + std::string(3 * 1024 * 1024, 'a') + "/>";
    const auto r = live.s_client("GET /dcap HTTP/1.1\r\n\r\nPOST /edev/1/lel HTTP/1.1\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_NE(r.out.find("HTTP/1.1 500 "), std::string::npos) << r.out.substr(0, 300);
    const std::string lengths = run("sqlite3 " + q(live.sqlog()) +
                                    " \"select max(length(msg)) from log\"").out;
    EXPECT_LT(std::stoul(lengths), 3 * ieee2030_5::server::LOGGED_BODY_PREFIX) << lengths;
    EXPECT_NE(live.sqlite_rows("level = '>'").find("'msg': 'Invalid root element: aaaa"), std::string::npos);
    live.text_log().flush();
    EXPECT_LT(run("cat " + q(live.data_dir()) + "/rsc_server_http_*.log").out.size(), 200u * 1024);
    const auto file = dash::db_logging::log_file_path();
    dash::db_logging::log_close();
    const std::string text = dash::read_file(file);
    EXPECT_NE(text.find("Error processing HTTP request: Invalid root element: aaaa"), std::string::npos);
    EXPECT_NE(text.find(" bytes, first 16384 shown)"), std::string::npos);
    EXPECT_LT(text.size(), 200u * 1024) << "the application log holds no whole body";
}

TEST(TestServer, HeadsThatNeverEndOrGrowTooLongEndTheConnection) {
    LiveServer live(std::chrono::milliseconds(800));
    // Bare line feeds never complete a head: the connection ends at the time-out, unanswered.
    const auto lf = live.s_client("GET /dcap HTTP/1.1\nHost: x\n\n");
    EXPECT_EQ(lf.out.find("HTTP/1.1"), std::string::npos) << lf.out;
    // Idle: nothing sent.
    const auto idle = live.s_client("");
    EXPECT_EQ(idle.out.find("HTTP/1.1"), std::string::npos) << idle.out;
    const std::string head_timeout = "Connection error: Timed out waiting for the request head";
    EXPECT_EQ(count(live.rows_with("level = 'E'", head_timeout, 2), head_timeout), 2u)
        << live.sqlite_rows();
    // A head over 64 KiB and a Content-Length over the cap are answered 400 and closed.
    const auto big = live.s_client("GET /dcap HTTP/1.1\r\nX: " + std::string(70000, 'a') +
                                   "\r\n\r\n"
                                   "GET /dcap HTTP/1.1\r\n\r\n");
    EXPECT_NE(big.out.find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos)
        << big.out.substr(0, 300);
    EXPECT_EQ(big.out.find("HTTP/1.1 200"), std::string::npos);
    const auto huge = live.s_client("POST /mup HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n<x/>");
    EXPECT_NE(huge.out.find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos) << huge.out;
    EXPECT_NE(live.sqlite_rows("level = 'E'").find("Content-Length 99999999 above"),
              std::string::npos);
    // A peer that closes after its last reply ends the connection in order.
    EXPECT_NE(live.rows_with("level = 'I'", "Disconnected Device lfdi = ")
                  .find("Disconnected Device lfdi = "),
              std::string::npos);
}

TEST(TestServer, RefusesClientsOutsideTheSuiteTheVersionOrTheRoot) {
    LiveServer live;
    namespace fs = std::filesystem;
    const auto& lab = kovadash_test::lab_pki;
    const auto& foreign = kovadash_test::foreign_pki;
    const std::string chain = " -cert " + q(lab / "client_leaf.pem") + " -cert_chain " +
                              q(lab / "inter.pem") + " -key " + q(lab / "client.key");
    struct Case {
        const char* name;
        std::string args;
        bool accepted;
    } cases[] = {
        {"the lab client", chain + " -cipher ECDHE-ECDSA-AES128-CCM8", true},
        {"GCM only", chain + " -tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", false},
        {"TLS 1.3 only", chain + " -tls1_3", false},
        {"no certificate", " -cipher ECDHE-ECDSA-AES128-CCM8", false},
        {"foreign root",
         " -cert " + q(foreign / "client_leaf.pem") + " -cert_chain " + q(foreign / "inter.pem") +
             " -key " + q(foreign / "client.key") + " -cipher ECDHE-ECDSA-AES128-CCM8",
         false},
        {"leaf without intermediate",
         " -cert " + q(lab / "client_leaf.pem") + " -key " + q(lab / "client.key") +
             " -cipher ECDHE-ECDSA-AES128-CCM8",
         false},
    };
    const auto input = live.data_dir() / "get";
    std::ofstream(input) << "GET /dcap HTTP/1.1\r\n\r\n";
    for (const auto& c : cases) {
        const auto before = live.sqlite_rows("level = 'D'");
        const auto r =
            run("openssl s_client -connect 127.0.0.1:" + std::to_string(live.port()) + c.args +
                " -CAfile " + q(lab / "root.pem") + " -quiet -ign_eof < " + q(input));
        const bool answered = r.out.find("HTTP/1.1 200 OK") != std::string::npos;
        EXPECT_EQ(answered, c.accepted) << c.name << ":\n" << r.out;
        if (!c.accepted) {
            const auto after = live.sqlite_rows("level = 'D'");
            EXPECT_NE(after.substr(before.size()).find("D|TLS handshake error with ('127.0.0.1'"),
                      std::string::npos)
                << c.name << ":\n"
                << after;
            // A warning names the certificates the client has to match.
            EXPECT_NE(live.sqlite_rows("level = 'W'").find("root certificate " + (lab / "root.pem").string()),
                      std::string::npos)
                << c.name;
        }
    }
    EXPECT_EQ(count(live.sqlite_rows("level = 'I'"), "Handling new connection"), 1u);
}

TEST(TestServer, EventsFireForRequestsAndTlsErrors) {
    LiveServer live;
    std::atomic<int> responses{0}, ssl_errors{0};
    live.server().set_event([&] { ++responses; });
    live.server().set_event([&] { ++ssl_errors; }, "ssl");
    live.s_client("GET /dcap HTTP/1.1\r\n\r\nGET /dcap HTTP/1.1\r\n\r\n");
    run("openssl s_client -connect 127.0.0.1:" + std::to_string(live.port()) +
        " -quiet < /dev/null");
    EXPECT_EQ(responses.load(), 2);
    EXPECT_GE(ssl_errors.load(), 1);
    EXPECT_NE(live.server().ssl_error().find("TLS handshake error"), std::string::npos);
    live.server().del_event();
    live.s_client("GET /dcap HTTP/1.1\r\n\r\n");
    EXPECT_EQ(responses.load(), 2);
    EXPECT_NE(live.server().served_identity().sfdi, 0u);
}

TEST(TestServer, StartFailsClearlyOnUnusableFiles) {
    kovadash_test::TempDir dir;
    ieee2030_5::server::TextLog log(std::nullopt, false);
    const auto& lab = kovadash_test::lab_pki;
    ieee2030_5::server::ServerOptions o;
    o.data_dir = dir.path();
    o.text_log = &log;
    struct Case {
        std::filesystem::path cert, key, root;
        const char* expect;
    } cases[] = {
        {dir.path() / "none.pem", lab / "server.key", lab / "root.pem", "server certificate"},
        {lab / "server.pem", lab / "client.key", lab / "root.pem", "key values mismatch"},
        {lab / "server.pem", lab / "server.key", dir.path() / "none.pem", "root certificate"},
    };
    for (const auto& c : cases) {
        o.cert_file = c.cert;
        o.key_file = c.key;
        o.root_cert_file = c.root;
        try {
            ieee2030_5::server::Server s(o);
            ADD_FAILURE() << c.expect;
        } catch (const ieee2030_5::server::ServerError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
        }
    }
}

}  // namespace

namespace {

// A leaf of `key_args` (an openssl genpkey algorithm) signed by the lab intermediate, in `dir`.
std::filesystem::path lab_leaf(const std::filesystem::path& dir, const std::string& name,
                               const std::string& key_args) {
    const auto& lab = kovadash_test::lab_pki;
    const auto key = dir / (name + ".key"), csr = dir / (name + ".csr"),
               cert = dir / (name + ".pem");
    const auto r = run("openssl genpkey " + key_args + " -out " + q(key) +
                       " && openssl req -new -key " + q(key) + " -subj '/O=Korvane Lab/CN=" +
                       name + "' -out " + q(csr) + " && openssl x509 -req -in " + q(csr) +
                       " -CA " + q(lab / "inter.pem") + " -CAkey " + q(lab / "inter.key") +
                       " -CAcreateserial -days 2 -out " + q(cert));
    EXPECT_EQ(r.rc, 0) << r.out;
    return dir / name;
}

}  // namespace

// A passphrase-protected server key is refused with a reason; the start never waits for its
// passphrase on the terminal the program was started from.
TEST(TestServer, AnEncryptedServerKeyIsRefusedWithoutAskingForItsPassphrase) {
    kovadash_test::TempDir dir;
    const auto& lab = kovadash_test::lab_pki;
    const auto key = dir.path() / "encrypted.key";
    ASSERT_EQ(run("openssl pkey -in " + q(lab / "server.key") + " -aes256 -passout pass:lab -out " +
                  q(key))
                  .rc,
              0);
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {  // a start from a terminal: the key is read with that terminal at hand
        std::string outcome = "STARTED";
        try {
            ieee2030_5::server::TextLog log(std::nullopt, false);
            ieee2030_5::server::ServerOptions o;
            o.data_dir = dir.path();
            o.text_log = &log;
            o.cert_file = lab / "server.pem";
            o.key_file = key;
            o.root_cert_file = lab / "root.pem";
            ieee2030_5::server::Server s(o);
        } catch (const std::exception& e) {
            outcome = std::string("REFUSED ") + e.what();
        }
        std::printf("%s\n", outcome.c_str());
        std::fflush(stdout);
        ::_exit(0);
    }
    // Read until the child's outcome line, or its passphrase prompt, reaches the terminal.
    std::string out;
    const auto done = [&] {
        const auto refused = out.find("REFUSED");
        return out.find("pass phrase") != std::string::npos ||
               out.find("STARTED") != std::string::npos ||
               (refused != std::string::npos && out.find('\n', refused) != std::string::npos);
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < until) {
        pollfd p{terminal, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(terminal, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(terminal);
    EXPECT_EQ(out.find("pass phrase"), std::string::npos) << out;
    EXPECT_NE(out.find("REFUSED Cannot load the server key"), std::string::npos) << out;
}

// The server's library context leaves out decoders of keys that cannot sign; certificates with
// any signing key still have their keys read, and an RSA server key still reads as one.
TEST(TestServer, ClientCertificatesOfOtherSigningKeysAreStillAccepted) {
    LiveServer live;
    const auto& lab = kovadash_test::lab_pki;
    struct Case {
        const char* name;
        const char* key_args;
    } cases[] = {{"rsa_client", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
                 {"ed25519_client", "-algorithm ED25519"},
                 {"p384_client", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384"}};
    for (const auto& c : cases) {
        const auto leaf = lab_leaf(live.data_dir(), c.name, c.key_args);
        const auto r = live.s_client_as(leaf.string() + ".pem", leaf.string() + ".key",
                                        "GET /dcap HTTP/1.1\r\n\r\n");
        EXPECT_NE(r.out.find("HTTP/1.1 "), std::string::npos) << c.name << ":\n" << r.out;
    }
    EXPECT_EQ(count(live.sqlite_rows("level = 'I'"), "Connected Device lfdi = "), 3u);

    const auto rsa = live.data_dir() / "rsa_client";
    ieee2030_5::server::TextLog log(std::nullopt, false);
    ieee2030_5::server::ServerOptions o;
    o.data_dir = live.data_dir() / "rsa_server";
    o.text_log = &log;
    o.cert_file = rsa.string() + ".pem";
    o.key_file = rsa.string() + ".key";
    o.root_cert_file = lab / "root.pem";
    try {
        ieee2030_5::server::Server s(o);
        ADD_FAILURE() << "an RSA server key was taken";
    } catch (const ieee2030_5::server::ServerError& e) {
        EXPECT_NE(std::string(e.what()).find("is no ECDSA key"), std::string::npos) << e.what();
    }
}

// What the handshake settles on: the key exchange groups and the signature scheme the client
// offers are taken, with the extended master secret, whatever the server's decoders are.
TEST(TestServer, HandshakeNegotiatesTheOfferedGroupAndSignatureScheme) {
    LiveServer live;
    const auto& lab = kovadash_test::lab_pki;
    const std::string base = "openssl s_client -connect 127.0.0.1:" + std::to_string(live.port()) +
                             " -cert " + q(lab / "client_leaf.pem") + " -cert_chain " +
                             q(lab / "inter.pem") + " -key " + q(lab / "client.key") +
                             " -CAfile " + q(lab / "root.pem") +
                             " -cipher ECDHE-ECDSA-AES128-CCM8 -sigalgs ECDSA+SHA256";
    // A TLS 1.2 client's groups also bound the curve of the server's certificate (P-256).
    struct Case {
        const char* groups;
        const char* temp_key;
    } cases[] = {{"X25519:P-256", "Server Temp Key: X25519"},
                 {"P-256", "Server Temp Key: ECDH, prime256v1"},
                 {"P-256:X25519", "Server Temp Key: ECDH, prime256v1"}};
    for (const auto& c : cases) {
        const auto r = run(base + " -groups " + c.groups + " < /dev/null");
        EXPECT_NE(r.out.find(c.temp_key), std::string::npos) << c.groups << ":\n" << r.out;
        EXPECT_NE(r.out.find("Cipher is ECDHE-ECDSA-AES128-CCM8"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Peer signature type: ECDSA"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Peer signing digest: SHA256"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Extended master secret: yes"), std::string::npos) << r.out;
    }
}

// A server provider that does not load leaves a context that still makes TLS contexts and
// keys with the default provider.
TEST(TestServer, LibraryContextFallsBackToTheDefaultProviderWhenTheServerOneFails) {
    const auto failing = [](const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH**,
                            void**) { return 0; };
    const auto c = ieee2030_5::server::server_library_context(failing);
    ASSERT_TRUE(c);
    EXPECT_EQ(c.get_deleter().provider, nullptr);
    EXPECT_EQ(OSSL_PROVIDER_available(c.get(), ieee2030_5::server::SERVER_PROVIDER_NAME), 0);
    SSL_CTX* ssl = SSL_CTX_new_ex(c.get(), nullptr, TLS_server_method());
    EXPECT_NE(ssl, nullptr);
    SSL_CTX_free(ssl);
    EVP_PKEY* key = EVP_PKEY_Q_keygen(c.get(), nullptr, "EC", "P-256");
    EXPECT_NE(key, nullptr);
    EVP_PKEY_free(key);
    EXPECT_EQ(ERR_peek_error(), 0u);
}
