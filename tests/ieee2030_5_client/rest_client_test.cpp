// The REST client against the test server (in process, the build's lab PKI), a python3 ssl
// server with canned replies, and silent peers that accept and never answer.
#include "ieee2030_5/client/rest_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "ieee2030_5/model/identity.hpp"
#include "ieee2030_5_client/client_support.hpp"
#include "ieee2030_5_server/net_support.hpp"

namespace {

using namespace ieee2030_5::client;
using kovadash_test::lab_pki;
using kovadash_test::RecordingLog;

ClientOptions lab_client_options(unsigned short port) {
    ClientOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.client_cert = (lab_pki / "client.pem").string();
    o.client_key = (lab_pki / "client.key").string();
    o.certs = (lab_pki / "root.pem").string();
    o.timeout = std::chrono::milliseconds(3000);
    return o;
}

using kovadash_test::CannedPeer;

TEST(RestClient, TestServerServesDcapAndTakesPosts) {
    kovadash_test::LiveServer live;
    RecordingLog log;
    Client client(lab_client_options(live.port()), log);
    const auto id = client.cert_lfdi();
    EXPECT_EQ(id, ieee2030_5::cert_file_to_fdi((lab_pki / "client.pem").string()));
    EXPECT_EQ(id.lfdi.size(), 40u);

    auto dcap = client.get("/dcap");
    ASSERT_EQ(dcap.kind, GetResult::Kind::resource);
    EXPECT_EQ(dcap.element()->type_name(), "DeviceCapability");
    ASSERT_NE(dcap.element()->child("EndDeviceListLink"), nullptr);
    // Exchanges one after another: each runs on its own connection.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(client.get("/edev").failed());

    auto mup = ieee2030_5::create_element_from_dict(
        dash::Json{{"MirrorUsagePointList", {{"href", "/mup"}, {"all", 0}}}});
    const auto reply = client.rsc_post(*mup);
    EXPECT_GE(reply.status, 200);
    EXPECT_LE(reply.status, 299);
    EXPECT_NE(live.sqlite_rows().find("/dcap?s=0&l=10"), std::string::npos) << live.sqlite_rows();
    EXPECT_TRUE(log.contains("Client cert: "));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("PRIVATE"), std::string::npos);
}

TEST(RestClient, ForeignRootIsRefused) {
    kovadash_test::LiveServer live;
    RecordingLog log;
    auto o = lab_client_options(live.port());
    o.certs = (kovadash_test::foreign_pki / "root.pem").string();
    Client client(o, log);
    EXPECT_TRUE(client.get("/dcap").failed());
    EXPECT_TRUE(log.contains("Client Get error: "));
    // A client of another PKI is refused by the server in turn.
    o = lab_client_options(live.port());
    o.client_cert = (kovadash_test::foreign_pki / "client.pem").string();
    o.client_key = (kovadash_test::foreign_pki / "client.key").string();
    Client stranger(o, log);
    EXPECT_TRUE(stranger.get("/dcap").failed());
}

TEST(RestClient, MissingFilesFailConstruction) {
    RecordingLog log;
    for (const char* which : {"cert", "key", "root"}) {
        auto o = lab_client_options(1);
        std::string& path = which == std::string("cert")  ? o.client_cert
                            : which == std::string("key") ? o.client_key
                                                          : o.certs;
        path = "/nonexistent/" + std::string(which) + ".pem";
        EXPECT_THROW(Client(o, log), ClientError) << which;
    }
    // A key that belongs to another certificate.
    auto o = lab_client_options(1);
    o.client_key = (lab_pki / "server.key").string();
    EXPECT_THROW(Client(o, log), ClientError);
}

TEST(RestClient, KeyAndCertificateInOneFile) {
    kovadash_test::TempDir dir;
    const auto both = dir.path() / "both.pem";
    {
        std::ofstream out(both);
        out << std::ifstream(lab_pki / "client.key").rdbuf();
        out << std::ifstream(lab_pki / "client.pem").rdbuf();
    }
    kovadash_test::LiveServer live;
    RecordingLog log;
    auto o = lab_client_options(live.port());
    o.client_cert = both.string();
    o.client_key = "None";
    Client client(o, log);
    EXPECT_EQ(client.cert_lfdi(), ieee2030_5::cert_file_to_fdi((lab_pki / "client.pem").string()));
    EXPECT_FALSE(client.get("/dcap").failed());
}

TEST(RestClient, IndependentPeerSeesSuiteHeadersAndIdentity) {
    CannedPeer peer(true);
    ASSERT_NE(peer.port(), 0);
    RecordingLog log;
    Client client(lab_client_options(peer.port()), log);

    auto dcap = client.get("/dcap", "application/sep+xml");
    ASSERT_EQ(dcap.kind, GetResult::Kind::resource);
    EXPECT_EQ(dcap.element()->type_name(), "DeviceCapability");
    EXPECT_EQ(client.get("/empty").kind, GetResult::Kind::null);
    auto json = client.get("/json");
    ASSERT_EQ(json.kind, GetResult::Kind::json);
    EXPECT_EQ(json.json["a"][1], 2);
    EXPECT_TRUE(client.get("/notype").failed());
    EXPECT_EQ(client.tree_get("/x").json["tree"], 1);

    // 404 without Content-Length: the failed result and the status in the error line.
    EXPECT_TRUE(client.get("/missing").failed());
    EXPECT_TRUE(log.contains("Request response error: 404 Not Found")) << log.text();

    auto mup = ieee2030_5::create_element_from_dict(
        dash::Json{{"MirrorUsagePointList", {{"href", "/mup"}, {"all", 0}}}});
    EXPECT_EQ(client.rsc_post(*mup).status, 201);
    try {
        client.post(*mup, "/config/rsc/fail");
        ADD_FAILURE() << "a 500 must raise";
    } catch (const ClientResponseError& e) {
        EXPECT_EQ(e.reply().status, 500);
        EXPECT_STREQ(e.what(), "Request response error: 500 Internal Server Error");
    }
    // The client keeps working after the refusal.
    EXPECT_FALSE(client.get("/dcap").failed());

    const auto reqs = peer.requests();
    ASSERT_GE(reqs.size(), 9u);
    for (const auto& r : reqs) {
        ASSERT_FALSE(r.contains("error")) << r.dump();
        EXPECT_EQ(r["suite"], "ECDHE-ECDSA-AES128-CCM8");
        EXPECT_EQ(r["version"], "TLSv1.2");
        EXPECT_EQ(r["lfdi"], client.cert_lfdi().lfdi);
    }
    EXPECT_EQ(reqs[0]["target"], "/dcap?s=0&l=10");
    EXPECT_EQ(reqs[0]["headers"]["accept"], "application/sep+xml");
    EXPECT_FALSE(reqs[1]["headers"].contains("accept"));
    EXPECT_EQ(reqs[4]["headers"]["accept"], "application/json");
    const auto& post = reqs[6];
    EXPECT_EQ(post["method"], "POST");
    EXPECT_EQ(post["target"], "/config/rsc/mup");
    EXPECT_EQ(post["headers"]["content-type"], SEP_XML);
    EXPECT_EQ(post["body"].get<std::string>().find("xmlns"), std::string::npos);
    EXPECT_EQ(post["body"].get<std::string>().rfind("<MirrorUsagePointList", 0), 0u);
}

TEST(RestClient, PlainHttpUsesTheFixedIdentity) {
    CannedPeer peer(false);
    RecordingLog log;
    ClientOptions o;
    o.port = peer.port();
    o.unencrypted = true;
    Client client(o, log);
    EXPECT_TRUE(log.contains("Connecting to server without encryption."));
    const auto id = client.cert_lfdi();
    EXPECT_EQ(id.lfdi, FIXED_LFDI);
    EXPECT_EQ(id.sfdi, FIXED_SFDI);
    EXPECT_TRUE(log.contains("Using hard-coded values."));
    EXPECT_EQ(client.get("/dcap").kind, GetResult::Kind::resource);
}

/// Accepts connections and never answers.
class SilentPeer {
public:
    SilentPeer() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] {
            while (true) {
                boost::asio::ip::tcp::socket s(ioc_);
                boost::system::error_code ec;
                acceptor_.accept(s, ec);
                if (ec) return;
                held_.push_back(std::move(s));
            }
        });
    }
    ~SilentPeer() {
        // Wakes the blocked accept; the acceptor is closed only once its thread has ended.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
        boost::system::error_code ec;
        acceptor_.close(ec);
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<boost::asio::ip::tcp::socket> held_;
    std::thread thread_;
};

TEST(RestClient, SilentServerMeetsTheDeadlineAndTheAbort) {
    SilentPeer silent;
    RecordingLog log;
    auto o = lab_client_options(silent.port());
    o.timeout = std::chrono::milliseconds(200);
    Client client(o, log);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.get("/dcap").failed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(log.contains("within 200 ms")) << log.text();

    o.timeout = std::chrono::milliseconds(60000);
    Client slow(o, log);
    start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        slow.abort();
    });
    EXPECT_TRUE(slow.get("/dcap").failed());
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Aborted for good.
    auto mup = ieee2030_5::create_element_from_dict(
        dash::Json{{"MirrorUsagePointList", {{"href", "/mup"}, {"all", 0}}}});
    EXPECT_THROW(slow.rsc_post(*mup), ClientError);
}

}  // namespace

// Servers made and destroyed on other threads than their clients' run side by side with the
// in-process clients' own TLS state; a server goes while a connection still waits in its handshake.
// (The servers are built by hand: LiveServer sets HOME, which threads cannot do side by side.)
TEST(RestClient, ServersOnSeveralThreadsServeTheirClientsAndStopMidHandshake) {
    namespace srv = ieee2030_5::server;
    struct Running {
        kovadash_test::TempDir dir;
        srv::TextLog log{std::nullopt, false};
        boost::asio::io_context ioc;
        std::unique_ptr<srv::Server> server;
        std::thread loop;
        Running() {
            srv::ServerOptions o;
            o.cert_file = lab_pki / "server.pem";
            o.key_file = lab_pki / "server.key";
            o.root_cert_file = lab_pki / "root.pem";
            o.host = "127.0.0.1";
            o.port = 0;
            o.log_port = 0;
            o.data_dir = dir.path();
            o.text_log = &log;
            server = std::make_unique<srv::Server>(o);
            server->start(ioc);
            loop = std::thread([this] { ioc.run(); });
        }
        ~Running() {
            server->stop();
            boost::asio::post(ioc, [this] { ioc.stop(); });
            loop.join();
        }
    };
    kovadash_test::TempHome home;
    constexpr int n = 3;
    std::vector<std::unique_ptr<Running>> servers(n);
    std::vector<boost::asio::io_context> iocs(n);
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> pending(n);
    std::vector<int> served(n, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            servers[i] = std::make_unique<Running>();
            RecordingLog log;
            Client client(lab_client_options(servers[i]->server->port()), log);
            for (int k = 0; k < 3; ++k) served[i] += !client.get("/dcap").failed();
            pending[i] = std::make_unique<boost::asio::ip::tcp::socket>(iocs[i]);
            pending[i]->connect(
                {boost::asio::ip::make_address("127.0.0.1"), servers[i]->server->port()});
        });
    for (auto& t : threads) t.join();
    threads.clear();
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(served[i], 3) << i;
        threads.emplace_back([&, i] { servers[(i + 1) % n].reset(); });
    }
    for (auto& t : threads) t.join();
}
