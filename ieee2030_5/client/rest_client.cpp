#include "ieee2030_5/client/rest_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "ieee2030_5/model/errors.hpp"

namespace ieee2030_5::client {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

/// Bound on the TLS close after a reply: the peer's close_notify is not waited for longer.
constexpr std::chrono::milliseconds SHUTDOWN_WAIT{500};
constexpr std::string_view KEY_NONE_SUFFIX = "None";

std::string read_file(const std::string& path, const char* what) {
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec))
        throw ClientError(std::string("Unable to load the ") + what + ": no file " + path);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof())
        throw ClientError(std::string("Unable to read the ") + what + " " + path);
    return text.str();
}

/// Splits "key block, then certificate" into (key, certificate).
std::pair<std::string, std::string> split_key_and_cert(const std::string& text,
                                                       const std::string& path) {
    static constexpr std::string_view end_marker = "-----END ";
    std::size_t pos = 0;
    while ((pos = text.find(end_marker, pos)) != std::string::npos) {
        const auto line_end = text.find("-----", pos + end_marker.size());
        if (line_end == std::string::npos)
            break;
        const std::string_view label(text.data() + pos + end_marker.size(),
                                     line_end - pos - end_marker.size());
        const auto after = line_end + 5;
        if (label.ends_with("PRIVATE KEY")) {
            auto cert = text.substr(after);
            const auto first = cert.find_first_not_of(" \t\r\n");
            const auto last = cert.find_last_not_of(" \t\r\n");
            cert = first == std::string::npos ? std::string{}
                                              : cert.substr(first, last - first + 1);
            return {text.substr(0, after) + "\n", cert};
        }
        pos = after;
    }
    throw ClientError("No private key block in " + path);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

std::string with_query(const std::string& path) {
    return path + "?s=" + std::to_string(GET_START) + "&l=" + std::to_string(GET_LIMIT);
}

}  // namespace

ClientResponseError::ClientResponseError(Reply reply)
    : ClientError("Request response error: " + std::to_string(reply.status) + " " + reply.reason),
      reply_(std::move(reply)) {}

struct Client::Impl {
    ClientOptions options;
    ClientLog* logger;
    std::optional<ssl::context> context;
    std::string cert_pem;  ///< the certificate part, for the identity

    std::mutex exchange_lock;  ///< one exchange at a time
    std::mutex state_lock;
    net::io_context* current = nullptr;  ///< the exchange in flight (state_lock)
    bool aborted = false;                 ///< state_lock

    struct Request {
        http::verb method;
        std::string target;
        std::string accept;
        std::optional<std::string> content_type;
        std::string body;
    };

    template <class Stream>
    net::awaitable<Reply> talk(Stream& stream, beast::tcp_stream& lower, const Request& rq) {
        http::request<http::string_body> req{rq.method, rq.target, 11};
        req.set(http::field::host, options.host + ":" + std::to_string(options.port));
        if (!rq.accept.empty())
            req.set(http::field::accept, rq.accept);
        if (rq.content_type)
            req.set(http::field::content_type, *rq.content_type);
        if (rq.method != http::verb::get && rq.method != http::verb::delete_) {
            req.body() = rq.body;
            req.prepare_payload();
        }
        co_await http::async_write(stream, req, net::use_awaitable);

        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(MAX_REPLY_BODY);
        co_await http::async_read_header(stream, buffer, parser, net::use_awaitable);
        Reply reply;
        auto& head = parser.get();
        reply.status = static_cast<int>(head.result_int());
        reply.reason = std::string(head.reason());
        if (auto it = head.find(http::field::content_type); it != head.end())
            reply.content_type = std::string(it->value());
        if (auto length = parser.content_length()) {
            reply.content_length = static_cast<std::size_t>(*length);
            if (*length > 0)
                co_await http::async_read(stream, buffer, parser, net::use_awaitable);
            reply.body = std::move(parser.get().body());
        } else if (parser.chunked()) {
            co_await http::async_read(stream, buffer, parser, net::use_awaitable);
            reply.body = std::move(parser.get().body());
            reply.content_length = reply.body.size();
        }
        (void)lower;
        co_return reply;
    }

    net::awaitable<Reply> run_exchange(const Request& rq) {
        auto executor = co_await net::this_coro::executor;
        tcp::resolver resolver(executor);
        const auto deadline = std::chrono::steady_clock::now() + options.timeout;
        auto endpoints = co_await resolver.async_resolve(options.host, std::to_string(options.port),
                                                         net::use_awaitable);
        if (!context) {
            beast::tcp_stream stream(executor);
            stream.expires_at(deadline);
            co_await stream.async_connect(endpoints, net::use_awaitable);
            Reply reply = co_await talk(stream, stream, rq);
            beast::error_code ec;
            stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            co_return reply;
        }
        beast::ssl_stream<beast::tcp_stream> stream(executor, *context);
        auto& lower = beast::get_lowest_layer(stream);
        lower.expires_at(deadline);
        co_await lower.async_connect(endpoints, net::use_awaitable);
        co_await stream.async_handshake(ssl::stream_base::client, net::use_awaitable);
        Reply reply = co_await talk(stream, lower, rq);
        lower.expires_after(std::min<std::chrono::steady_clock::duration>(
            SHUTDOWN_WAIT, deadline - std::chrono::steady_clock::now()));
        auto [ec] = co_await stream.async_shutdown(net::as_tuple(net::use_awaitable));
        (void)ec;  // a peer that closes without close_notify is expected
        co_return reply;
    }

    /// One exchange on a fresh connection, closed afterwards whatever happened.
    Reply exchange(const Request& rq) {
        std::lock_guard exclusive(exchange_lock);
        net::io_context ioc(1);
        {
            std::lock_guard lock(state_lock);
            if (aborted)
                throw ClientError("The client is stopped");
            current = &ioc;
        }
        std::optional<Reply> result;
        std::exception_ptr failure;
        net::co_spawn(ioc, run_exchange(rq), [&](std::exception_ptr e, Reply reply) {
            if (e)
                failure = e;
            else
                result = std::move(reply);
        });
        ioc.run();
        {
            std::lock_guard lock(state_lock);
            current = nullptr;
            if (aborted && !result && !failure)
                throw ClientError("The client is stopped");
        }
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const beast::system_error& e) {
                if (e.code() == beast::error::timeout)
                    throw ClientError("No answer from " + options.host + ":" +
                                      std::to_string(options.port) + " within " +
                                      std::to_string(options.timeout.count()) + " ms");
                throw ClientError(e.code().message());
            }
        }
        if (!result)
            throw ClientError("The client is stopped");
        return std::move(*result);
    }

    Reply send(http::verb method, const std::string& path, std::optional<std::string> type,
               std::string body) {
        Request rq{method, path, {}, std::move(type), std::move(body)};
        Reply reply = exchange(rq);
        if (!is_success(reply.status))
            throw ClientResponseError(std::move(reply));
        return reply;
    }
};

Client::Client(ClientOptions options, ClientLog& logger) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->logger = &logger;
    auto& o = impl_->options;
    if (o.unencrypted) {
        logger.log("Connecting to server without encryption.");
        return;
    }
    std::string key_pem;
    std::string cert_pem;
    if (o.client_key.ends_with(KEY_NONE_SUFFIX)) {
        auto both = split_key_and_cert(read_file(o.client_cert, "client certificate"),
                                       o.client_cert);
        key_pem = std::move(both.first);
        cert_pem = std::move(both.second);
    } else {
        cert_pem = read_file(o.client_cert, "client certificate");
        key_pem = read_file(o.client_key, "client key");
    }
    const std::string root_pem = read_file(o.certs, "root certificate");
    logger.log("Client cert: " + o.client_cert);
    logger.log("Client key: " + o.client_key);
    logger.log("Root cert: " + o.certs);

    ssl::context ctx(ssl::context::tls_client);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (SSL_CTX_set_cipher_list(ctx.native_handle(), CIPHER_SUITE) != 1)
        throw ClientError(std::string("Cipher suite not available: ") + CIPHER_SUITE);
    beast::error_code ec;
    ctx.use_certificate_chain(net::buffer(cert_pem), ec);
    if (ec)
        throw ClientError("Unable to load the client certificate " + o.client_cert + ": " +
                          ec.message());
    ctx.use_private_key(net::buffer(key_pem), ssl::context::pem, ec);
    key_pem.assign(key_pem.size(), '\0');
    if (ec)
        throw ClientError("Unable to load the client key " + o.client_key + ": " + ec.message());
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
        throw ClientError("The client key " + o.client_key + " does not match the certificate");
    ctx.add_certificate_authority(net::buffer(root_pem), ec);
    if (ec)
        throw ClientError("Unable to load the root certificate " + o.certs + ": " + ec.message());
    // The server must chain to the configured root; its name is not checked (IEEE 2030.5
    // device certificates carry no host name).
    ctx.set_verify_mode(ssl::verify_peer);
    impl_->context.emplace(std::move(ctx));
    impl_->cert_pem = std::move(cert_pem);
}

Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

DeviceIdentity Client::cert_lfdi() {
    if (!impl_->context) {
        impl_->logger->log_warning(
            "Unable to get LFDI/SFDI from certificate file. Using hard-coded values.");
        return {FIXED_LFDI, FIXED_SFDI};
    }
    auto identity = cert_to_fdi(pem_certificate_to_der(impl_->cert_pem));
    if (!identity)
        throw ClientError("The client certificate holds no certificate");
    return *identity;
}

GetResult Client::get(const std::string& path, const std::string& accept) {
    try {
        if (path.empty()) {
            impl_->logger->log_error("Attempt to perform GET without a path!");
            throw ClientError("no path");
        }
        Impl::Request rq{http::verb::get, with_query(path), accept, std::nullopt, {}};
        Reply reply = impl_->exchange(rq);
        GetResult result;
        result.kind = GetResult::Kind::null;
        if (reply.content_length) {
            if (!reply.content_type)
                throw ClientError("reply without Content-Type");
            const auto& type = *reply.content_type;
            if (type.find("xml") != std::string::npos) {
                if (!reply.body.empty()) {
                    auto object = parse_content(reply.body);
                    if (auto* element = dynamic_cast<Element*>(object.get())) {
                        object.release();
                        result.resource.reset(element);
                        result.kind = GetResult::Kind::resource;
                    }
                }
            } else if (type.find("json") != std::string::npos) {
                result.json = dash::json_parse(reply.body);
                result.kind = GetResult::Kind::json;
            }
        }
        if (!is_success(reply.status))
            throw ClientResponseError(std::move(reply));
        return result;
    } catch (const std::exception& e) {
        impl_->logger->log_error(std::string("Client Get error: ") + e.what() +
                                 " Traceback: GET " + path);
    }
    return {};
}

namespace {
std::string body_of(const Element& content, const std::string& type) {
    if (type.find("xml") != std::string::npos)
        return content.to_xml_str();
    if (type.find("json") != std::string::npos)
        return content.to_dict().dump();
    return {};
}
std::string href_of(const Element& content, const std::string& path) {
    if (!path.empty())
        return path;
    if (content.has_member("href") && content.get("href").is_string())
        return content.get("href").get<std::string>();
    throw ClientError("No path and no href to send to");
}
}  // namespace

Reply Client::post(const Element& content, const std::string& path, const std::string& type) {
    return impl_->send(http::verb::post, href_of(content, path), type, body_of(content, type));
}

Reply Client::put(const Element& content, const std::string& path, const std::string& type) {
    return impl_->send(http::verb::put, href_of(content, path), type, body_of(content, type));
}

Reply Client::put_text(const std::string& body, const std::string& path, const std::string& type) {
    return impl_->send(http::verb::put, path, type, body);
}

Reply Client::patch(const Element& content, const std::string& path) {
    return impl_->send(http::verb::patch, href_of(content, path), std::nullopt,
                       content.to_xml_str());
}

Reply Client::del(const std::string& path) {
    return impl_->send(http::verb::delete_, path, std::nullopt, {});
}

Reply Client::rsc_post(const Element& content, const std::string& path) {
    return post(content, RSC_PATH + href_of(content, path));
}
Reply Client::rsc_put(const Element& content, const std::string& path) {
    return put(content, RSC_PATH + href_of(content, path));
}
Reply Client::rsc_patch(const Element& content, const std::string& path) {
    return patch(content, RSC_PATH + href_of(content, path));
}
Reply Client::rsc_delete(const std::string& path) { return del(RSC_PATH + path); }

GetResult Client::tree_get(const std::string& path) {
    return get(TREE_PATH + path, JSON_TYPE);
}

Reply Client::log_post(const dash::Json& content) {
    return impl_->send(http::verb::post, LOG_PATH, std::string(JSON_TYPE), content.dump());
}
Reply Client::log_put(const dash::Json& content) {
    return impl_->send(http::verb::put, LOG_PATH, std::string(JSON_TYPE), content.dump());
}
Reply Client::log_delete() { return del(LOG_PATH); }
Reply Client::log_init(const std::optional<std::string>& test,
                       const std::optional<std::string>& cid) {
    dash::Json content = {{"messages", dash::Json::array()}};
    if (test)
        content["test"] = *test;
    if (cid)
        content["cid"] = *cid;
    return log_put(content);
}

void Client::abort() {
    std::lock_guard lock(impl_->state_lock);
    impl_->aborted = true;
    if (impl_->current)
        impl_->current->stop();
}

bool Client::aborted() const {
    std::lock_guard lock(impl_->state_lock);
    return impl_->aborted;
}

}  // namespace ieee2030_5::client
