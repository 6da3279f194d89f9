#include "ieee2030_5/server/server.hpp"

#include <openssl/core_dispatch.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>
#include <vector>

#include "base/db_logging.hpp"
#include "base/platform.hpp"
#include "dashboard/hvn3/log_service.hpp"
#include "ieee2030_5/server/detail/server_impl.hpp"
#include "ieee2030_5/server/detail/writer_thread.hpp"

namespace ieee2030_5::server {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using net::ip::tcp;

namespace {

void require_file(const std::filesystem::path& p, const char* what) {
    std::error_code ec;
    if (p.empty() || !std::filesystem::is_regular_file(p, ec))
        throw ServerError(std::string("Cannot load the ") + what + " " + p.string() +
                          ": no such file");
}

// TLS 1.2 with the one suite, client certificates verified against the root file alone.
void configure_tls(ssl::context& ctx, const ServerOptions& o) {
    SSL_CTX* c = ctx.native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                    ssl::context::no_tlsv1_3 | ssl::context::no_compression |
                    ssl::context::single_dh_use);
    const std::string suite(CIPHER_SUITE);
    if (SSL_CTX_set_cipher_list(c, suite.c_str()) != 1)
        throw ServerError("The TLS library offers no usable cipher suite: " + suite +
                          " is not available");
    SSL_CTX_set_ciphersuites(c, "");  // no TLS 1.3 suites
    bool offered = false;
    if (STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(c)) {
        for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i)
            if (suite == SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i))) offered = true;
    }
    if (!offered)
        throw ServerError("The TLS library offers no usable cipher suite: " + suite +
                          " is not available");
    require_file(o.cert_file, "server certificate");
    require_file(o.key_file, "server key");
    require_file(o.root_cert_file, "root certificate");
    boost::system::error_code ec;
    ctx.use_certificate_chain_file(o.cert_file.string(), ec);
    if (ec)
        throw ServerError("Cannot load the server certificate " + o.cert_file.string() + ": " +
                          ec.message());
    // A key that needs a passphrase is refused: none is configured, and the library's own
    // prompt would wait on the terminal the program was started from.
    SSL_CTX_set_default_passwd_cb(c, [](char*, int, int, void*) { return 0; });
    ctx.use_private_key_file(o.key_file.string(), ssl::context::pem, ec);
    if (ec)
        throw ServerError("Cannot load the server key " + o.key_file.string() + ": " +
                          ec.message());
    if (SSL_CTX_check_private_key(c) != 1)
        throw ServerError("The server key " + o.key_file.string() + " does not match " +
                          o.cert_file.string());
    EVP_PKEY* key = SSL_CTX_get0_privatekey(c);
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
        throw ServerError("The server key " + o.key_file.string() + " is no ECDSA key, which " +
                          suite + " needs");
    ctx.load_verify_file(o.root_cert_file.string(), ec);  // the trust anchors: this file only
    if (ec)
        throw ServerError("Cannot load the root certificate " + o.root_cert_file.string() + ": " +
                          ec.message());
    if (STACK_OF(X509_NAME)* cas = SSL_load_client_CA_file(o.root_cert_file.c_str()))
        SSL_CTX_set_client_CA_list(c, cas);
    ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
}

std::filesystem::path data_dir_of(const ServerOptions& o) {
    return o.data_dir.empty() ? default_data_dir() : o.data_dir;
}

}  // namespace

namespace {

// The default provider without the decoders of keys that cannot sign (DH, DHX, X25519, X448)
// and of the Microsoft key files: each peer certificate's key is decoded by a search over every
// decoder of the context, a good part of a handshake. One instance serves every server.
struct DecoderFilter {
    OSSL_LIB_CTX* inner = nullptr;
    OSSL_PROVIDER* deflt = nullptr;
    std::vector<OSSL_ALGORITHM> decoders;  // ends with the empty entry
};

bool unneeded_decoder(const OSSL_ALGORITHM& a) {
    static constexpr std::string_view dropped_keys[] = {"DH", "DHX", "X25519", "X448"};
    const std::string_view props = a.property_definition ? a.property_definition : "";
    if (props.find("input=msblob") != std::string_view::npos ||
        props.find("input=pvk") != std::string_view::npos)
        return true;
    std::string_view names = a.algorithm_names ? a.algorithm_names : "";
    while (!names.empty()) {
        const auto colon = names.find(':');
        const std::string_view name = names.substr(0, colon);
        for (const auto k : dropped_keys)
            if (name == k) return true;
        if (colon == std::string_view::npos) break;
        names.remove_prefix(colon + 1);
    }
    return false;
}

const DecoderFilter* decoder_filter() {
    static const DecoderFilter* filter = []() -> const DecoderFilter* {
        auto f = std::make_unique<DecoderFilter>();
        f->inner = OSSL_LIB_CTX_new();
        f->deflt = f->inner ? OSSL_PROVIDER_load(f->inner, "default") : nullptr;
        int no_cache = 0;
        const OSSL_ALGORITHM* all =
            f->deflt ? OSSL_PROVIDER_query_operation(f->deflt, OSSL_OP_DECODER, &no_cache)
                     : nullptr;
        if (!all) {  // the servers then use the default provider as it is
            if (f->deflt) OSSL_PROVIDER_unload(f->deflt);
            OSSL_LIB_CTX_free(f->inner);
            ERR_clear_error();
            return nullptr;
        }
        for (const OSSL_ALGORITHM* a = all; a->algorithm_names; ++a)
            if (!unneeded_decoder(*a)) f->decoders.push_back(*a);
        f->decoders.push_back(OSSL_ALGORITHM{nullptr, nullptr, nullptr, nullptr});
        return f.release();  // lives as long as the process
    }();
    return filter;
}

const OSSL_ALGORITHM* filter_query(void*, int operation, int* no_cache) {
    const DecoderFilter* f = decoder_filter();
    if (operation == OSSL_OP_DECODER) {
        *no_cache = 0;
        return f->decoders.data();
    }
    return OSSL_PROVIDER_query_operation(f->deflt, operation, no_cache);
}

void filter_unquery(void*, int operation, const OSSL_ALGORITHM* algs) {
    if (operation != OSSL_OP_DECODER)
        OSSL_PROVIDER_unquery_operation(decoder_filter()->deflt, operation, algs);
}

const OSSL_PARAM* filter_gettable_params(void*) {
    return OSSL_PROVIDER_gettable_params(decoder_filter()->deflt);
}

int filter_get_params(void*, OSSL_PARAM params[]) {
    return OSSL_PROVIDER_get_params(decoder_filter()->deflt, params);
}

int filter_get_capabilities(void*, const char* capability, OSSL_CALLBACK* cb, void* arg) {
    return OSSL_PROVIDER_get_capabilities(decoder_filter()->deflt, capability, cb, arg);
}

void filter_teardown(void*) {}  // the shared default provider stays for the next server

using Fn = void (*)();
const OSSL_DISPATCH filter_dispatch[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<Fn>(filter_teardown)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, reinterpret_cast<Fn>(filter_gettable_params)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, reinterpret_cast<Fn>(filter_get_params)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<Fn>(filter_query)},
    {OSSL_FUNC_PROVIDER_UNQUERY_OPERATION, reinterpret_cast<Fn>(filter_unquery)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, reinterpret_cast<Fn>(filter_get_capabilities)},
    {0, nullptr}};

int filter_init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                void** provctx) {
    const DecoderFilter* f = decoder_filter();
    if (!f) return 0;
    // The algorithms are the default provider's and get its context.
    *provctx = OSSL_PROVIDER_get0_provider_ctx(f->deflt);
    *out = filter_dispatch;
    return 1;
}

}  // namespace

// A context whose server provider failed to load can make no TLS context (the default provider
// is not loaded into it on first use any more), so the fallback is a fresh context.
Server::Impl::LibCtx server_library_context(OSSL_provider_init_fn* init) {
    Server::Impl::LibCtx c(OSSL_LIB_CTX_new());
    if (!c) return c;
    if (OSSL_PROVIDER_add_builtin(c.get(), SERVER_PROVIDER_NAME, init) == 1)
        c.get_deleter().provider = OSSL_PROVIDER_load(c.get(), SERVER_PROVIDER_NAME);
    if (!c.get_deleter().provider) {
        ERR_clear_error();
        c.reset(OSSL_LIB_CTX_new());  // the default provider as it is, loaded on first use
    }
    return c;
}

namespace {

// A server TLS context in `libctx`, with the session cache off: clients of this server open a
// full handshake each time, and a cache entry per connection would only be kept to expire.
ssl::context server_context(OSSL_LIB_CTX* libctx) {
    SSL_CTX* c = libctx ? SSL_CTX_new_ex(libctx, nullptr, TLS_server_method()) : nullptr;
    if (!c) throw ServerError("The TLS library cannot make a server context");
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    return ssl::context(c);
}

}  // namespace

Server::Impl::Impl(ServerOptions o)
    : options(std::move(o)),
      ossl_ctx(server_library_context(filter_init)),
      ssl_context(server_context(ossl_ctx.get())) {
    text_log = options.text_log ? options.text_log : &server_text_log();
    configure_tls(ssl_context, options);
    const auto dir = data_dir_of(options);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ResourceOptions ro;
    ro.pin = options.pin;
    ro.on_event = [this](const std::string& msg) { info(msg); };
    try {
        rsc_server =
            std::make_unique<ResourceServer>(dir / std::string(SERVER_FILE), std::move(ro));
        logger = std::make_shared<dash::hvn3::SQLiteLog>(std::string(LOG_ID), dir, LOG_MAX_ROWS);
        sql_writer = std::make_unique<SqlWriter>(logger);
    } catch (const std::exception& e) {
        throw ServerError(std::string("Cannot prepare the server's files: ") + e.what());
    }
}

void Server::Impl::text(std::string msg) { text_log->log(std::move(msg)); }
void Server::Impl::text(std::string_view prefix, std::shared_ptr<const std::string> msg) {
    text_log->log(prefix, std::move(msg));
}

namespace {
constexpr std::size_t MAX_QUEUED_ROWS = 1 << 16;        // write() waits beyond this
constexpr auto GATHER = std::chrono::milliseconds(10);  // a batch's time to gather a burst
constexpr std::size_t FULL_BATCH = 4096;                // rows that end the gathering at once
}  // namespace

SqlWriter::SqlWriter(std::shared_ptr<dash::hvn3::SQLiteLog> log)
    : log_(std::move(log)), thread_([this] { run(); }) {}

SqlWriter::~SqlWriter() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void SqlWriter::write(std::shared_ptr<const std::string> msg, const char* level) {
    bool was_empty;
    {
        std::unique_lock lock(mutex_);
        // A writer far behind slows the loop rather than eating the memory.
        cv_.wait(lock, [&] { return queue_.size() < MAX_QUEUED_ROWS || closing_; });
        was_empty = queue_.empty();
        queue_.emplace_back(std::move(msg), level);
        ++queued_;
    }
    if (was_empty) cv_.notify_all();  // the writer sleeps only on an empty queue
}

void SqlWriter::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_;
    ++flushing_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return written_ >= target; });
    --flushing_;
}


// One transaction per batch keeps up with any burst; at once when someone waits for it.
void SqlWriter::run() {
    dash::platform::set_thread_name("ieee20305_sqlog");
    detail::use_short_slice();
    std::deque<std::pair<std::shared_ptr<const std::string>, const char*>> taken;
    std::vector<dash::hvn3::LogText> rows;
    std::unique_lock lock(mutex_);
    while (true) {
        cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        cv_.wait_for(lock, GATHER,
                     [&] { return closing_ || flushing_ > 0 || queue_.size() >= FULL_BATCH; });
        taken.swap(queue_);
        lock.unlock();
        cv_.notify_all();  // room in the queue again
        rows.clear();
        rows.reserve(taken.size());
        for (const auto& [msg, level] : taken) rows.push_back({level, *msg});
        try {
            log_->log_texts(rows);
        } catch (const std::exception& e) {
            dash::log(std::string("2030.5 server SQLite log: ") + e.what());
        }
        const std::uint64_t n = taken.size();
        taken.clear();
        lock.lock();
        written_ += n;
        cv_.notify_all();
        if (closing_ && queue_.empty()) return;
    }
}

void Server::Impl::sql(std::string msg, const char* level) {
    sql_writer->write(std::move(msg), level);
}

void Server::Impl::sql(std::shared_ptr<const std::string> msg, const char* level) {
    sql_writer->write(std::move(msg), level);
}

void Server::Impl::info(const std::string& msg) {
    auto shared = std::make_shared<const std::string>(msg);
    text("", shared);
    sql(std::move(shared), dash::hvn3::LOG_INFO);
}

void Server::Impl::error(const std::string& msg) {
    dash::log(msg);
    auto shared = std::make_shared<const std::string>(msg);
    text("", shared);
    sql(std::move(shared), dash::hvn3::LOG_ERROR);
}

void Server::Impl::diag(const std::string& msg) {
    auto shared = std::make_shared<const std::string>(msg);
    sql(shared, dash::hvn3::LOG_DEBUG);
    text("", std::move(shared));
    dash::db_logging::log_raw(msg);
    if (msg.find("received EOF") != std::string::npos || msg.find("error") != std::string::npos) {
        std::function<void()> event;
        {
            std::lock_guard lock(mutex);
            if (!ssl_event) return;
            ssl_error = msg;
            event = ssl_event;
        }
        event();
    }
}

void Server::Impl::fire_response_event() {
    std::function<void()> event;
    {
        std::lock_guard lock(mutex);
        event = response_event;
    }
    if (event) event();
}

void Server::Impl::refresh_served() {
    // A store unchanged since the last look serves the same device.
    if (!rsc_server->dirty() && served_generation == rsc_server->generation()) return;
    served_generation.reset();
    if (!rsc_server->dirty()) served_generation = rsc_server->generation();
    const auto& r = rsc_server->resources();
    Caller c;
    c.sfdi = served_sfdi(r);
    if (r.contains("/edev/1") && r["/edev/1"].contains("EndDevice")) {
        const auto& l = r["/edev/1"]["EndDevice"]["lFDI"];
        if (l.is_string()) c.lfdi = l.get<std::string>();
    }
    std::lock_guard lock(mutex);
    served = std::move(c);
}

std::shared_ptr<const std::string> Server::Impl::reply_log_text(
    const std::shared_ptr<const ReplyRecord>& shared) {
    const ReplyRecord& reply = *shared;
    const auto same = [&](const ReplyRecord& k) {
        return k.code == reply.code && k.time == reply.time && k.reason == reply.reason &&
               k.content == reply.content && k.headers == reply.headers && k.msg == reply.msg;
    };
    // The same shared record needs no comparison: it never changes.
    if (!logged_reply || (logged_reply != shared && !same(*logged_reply))) {
        logged_reply_text = std::make_shared<const std::string>(to_log_text(reply));
    }
    logged_reply = shared;
    return logged_reply_text;
}

net::awaitable<void> Server::Impl::accept_loop() {
    auto self = shared_from_this();
    while (true) {
        auto [ec, socket] = co_await acceptor->async_accept(net::as_tuple(net::use_awaitable));
        if (ec == net::error::operation_aborted || !acceptor->is_open()) break;
        if (ec) {
            // Out of descriptors and the like pass; anything else ends the listener.
            if (ec == net::error::no_descriptors || ec == net::error::connection_aborted) continue;
            serving = false;
            error("Listener error: " + ec.message());
            co_return;
        }
        boost::system::error_code nd;
        socket.set_option(tcp::no_delay(true), nd);  // handshake flights and replies go out at once
        net::co_spawn(acceptor->get_executor(), handle_connection(self, std::move(socket)),
                      [self](std::exception_ptr e) {
                          if (!e) return;
                          try {
                              std::rethrow_exception(e);
                          } catch (const std::exception& ex) {
                              self->error(std::string("Connection error: ") + ex.what());
                          }
                      });
    }
    serving = false;
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() {
    if (impl_->log_server) impl_->log_server->close();
    // The process's text log is never destroyed, so its last lines are written here.
    impl_->text_log->flush();
}

void Server::flush_logs() {
    impl_->sql_writer->flush();
    impl_->text_log->flush();
}

void Server::start(net::io_context& ioc) {
    Impl& s = *impl_;
    s.ioc = &ioc;
    try {
        const tcp::endpoint ep(net::ip::make_address(s.options.host), s.options.port);
        s.acceptor = std::make_unique<tcp::acceptor>(ioc, ep);  // reuse_address by default
    } catch (const std::exception& e) {
        throw ServerError("Cannot listen on " + s.options.host + ":" +
                          std::to_string(s.options.port) + ": " + e.what());
    }
    s.bound_port = s.acceptor->local_endpoint().port();
    s.serving = true;
    const std::string where = s.options.host + ":" + std::to_string(s.bound_port.load());
    s.text("Serving on " + where);
    s.text("Server cert = " + s.options.cert_file.string() + ", key = " +
           s.options.key_file.string() + ", root cert = " + s.options.root_cert_file.string());
    if (s.options.log_service) {
        try {
            s.log_server = std::make_unique<dash::hvn3::WebSocketServiceServer>(
                s.options.log_host, s.options.log_port,
                dash::hvn3::WebSocketServerOptions{.dashboard_port = s.options.dashboard_port,
                                                   .thread_name = "ieee20305_log"});
            s.log_server->add_service_path<dash::hvn3::LogService>("/log", s.logger);
            s.log_server->start();
            s.bound_log_port = s.log_server->port();
        } catch (const std::exception& e) {
            s.acceptor->close();
            s.serving = false;
            s.log_server.reset();
            throw ServerError("Cannot open the log websocket on " + s.options.log_host + ":" +
                              std::to_string(s.options.log_port) + ": " + e.what());
        }
    }
    s.sql("Serving on " + where, dash::hvn3::LOG_INFO);
    net::co_spawn(ioc, s.accept_loop(), [self = impl_](std::exception_ptr e) {
        self->serving = false;
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            self->error(std::string("Server error: ") + ex.what());
        }
    });
}

void Server::stop() {
    dash::log("Stopping 2030.5 server...");
    auto self = impl_;
    if (self->log_server) self->log_server->close();
    if (self->ioc) {
        net::post(*self->ioc, [self] {
            boost::system::error_code ec;
            if (self->acceptor) self->acceptor->close(ec);
            self->serving = false;
        });
    }
}

void Server::close_listener() {
    auto self = impl_;
    if (!self->ioc) return;
    net::post(*self->ioc, [self] {
        boost::system::error_code ec;
        if (self->acceptor) self->acceptor->close(ec);
        self->serving = false;
        self->error("Listener closed");
    });
}

bool Server::serving() const { return impl_->serving; }
unsigned short Server::port() const { return impl_->bound_port; }
unsigned short Server::log_port() const { return impl_->bound_log_port; }
std::shared_ptr<dash::hvn3::SQLiteLog> Server::log() const { return impl_->logger; }
const ServerOptions& Server::options() const { return impl_->options; }

Caller Server::served_identity() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->served;
}

void Server::set_event(std::function<void()> event, const std::string& event_type) {
    std::lock_guard lock(impl_->mutex);
    if (event_type == "response")
        impl_->response_event = std::move(event);
    else if (event_type == "ssl")
        impl_->ssl_event = std::move(event);
}

void Server::del_event(const std::string& event_type) { set_event({}, event_type); }

std::string Server::ssl_error() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ssl_error;
}

ResourceServer::LocalResult Server::handle_local(const std::string& path,
                                                 const std::string& content,
                                                 const std::string& method, const Caller& caller) {
    impl_->text("Manipulating server resources locally, path = " + path + ", content = " + content +
                ", method = " + method + ", sfdi = " + std::to_string(caller.sfdi));
    auto r = impl_->rsc_server->process_local(path, content, method, caller);
    impl_->refresh_served();
    return r;
}

ReplyRecord Server::handle_http(const RequestRecord& req, const std::string& msg_log,
                                const Caller& caller) {
    impl_->text("Manipulating server resources locally req = " + to_text(req) + ", msg_log = " +
                msg_log + ", lfdi = " + caller.lfdi + ", sfdi = " + std::to_string(caller.sfdi));
    ReplyRecord reply = impl_->rsc_server->process_http(req, caller);
    impl_->refresh_served();
    impl_->text("resp = " + to_text(reply));
    return reply;
}

}  // namespace ieee2030_5::server
