#pragma once
// The IEEE 2030.5 REST client of a simulated DER: HTTPS with a client certificate (TLS 1.2
// suite ECDHE-ECDSA-AES128-CCM8, IEEE 2030.5 6.11.1; TLS 1.3 left on), or plain HTTP when
// encryption is off, to one server. The server's certificate must chain to the configured root
// file alone (never the system store); no host name is checked, as IEEE 2030.5 device
// certificates carry none.
//
// Every exchange runs on a fresh TCP (and TLS) connection that is closed afterwards, so a
// failed exchange never leaves a stale reply to be read as the next answer. Connect, handshake,
// write and read share one deadline per exchange (`ClientOptions::timeout`). `abort()` ends the
// exchange in flight at once and refuses later ones; the owner's stop calls it.
//
// Thread safety: exchanges are serialised by one lock (the polling and posting cycles share the
// client); abort() may be called from any thread.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "base/json_text.hpp"
#include "ieee2030_5/client/client_log.hpp"
#include "ieee2030_5/model/element.hpp"
#include "ieee2030_5/model/identity.hpp"

namespace ieee2030_5::client {

inline constexpr const char* RSC_PATH = "/config/rsc";
inline constexpr const char* TREE_PATH = "/config/tree";
inline constexpr const char* LOG_PATH = "/config/log";
inline constexpr const char* SEP_XML = "application/sep+xml; charset=utf-8";
inline constexpr const char* JSON_UTF8 = "application/json; charset=utf-8";
inline constexpr const char* JSON_TYPE = "application/json";
/// The TLS 1.2 suite of IEEE 2030.5 (6.11.1).
inline constexpr const char* CIPHER_SUITE = "ECDHE-ECDSA-AES128-CCM8";
/// Paging query of every GET: start index and limit.
inline constexpr int GET_START = 0;
inline constexpr int GET_LIMIT = 10;
/// Deadline of one exchange (connect, handshake, request and reply).
inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{10000};
/// Largest reply body read (bytes).
inline constexpr std::size_t MAX_REPLY_BODY = 4 * 1024 * 1024;
/// The identity reported without a certificate (plain-HTTP mode).
inline constexpr const char* FIXED_LFDI = "247bd68e3378fe57ba604e3c8bdf9e3f78a3d743";
inline constexpr std::uint64_t FIXED_SFDI = 683475070343ULL;

class ClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One HTTP reply.
struct Reply {
    int status = 0;
    std::string reason;
    std::optional<std::string> content_type;
    std::optional<std::size_t> content_length;
    std::string body;
};

/// A status outside 200 to 299: "Request response error: <status> <reason>".
class ClientResponseError : public ClientError {
public:
    explicit ClientResponseError(Reply reply);
    const Reply& reply() const { return reply_; }

private:
    Reply reply_;
};

struct ClientOptions {
    std::string host = "127.0.0.1";
    unsigned short port = 8443;
    std::string client_cert, client_key, certs;  ///< PEM paths; key "…None": key in the cert file
    bool unencrypted = false;
    std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;
};

/// The result of `get`: failed (the empty text), null, a resource object or a JSON value.
struct GetResult {
    enum class Kind { failed, null, resource, json };
    Kind kind = Kind::failed;
    std::shared_ptr<Element> resource;  ///< kind resource
    dash::Json json;                    ///< kind json

    bool failed() const { return kind == Kind::failed; }
    /// The resource, or nullptr for any other kind.
    Element* element() const { return kind == Kind::resource ? resource.get() : nullptr; }
};

class Client {
public:
    /// Loads the certificate, key and root. @throws ClientError naming what cannot be loaded
    Client(ClientOptions options, ClientLog& logger);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// (lfdi, sfdi) of the client certificate; the fixed pair without one.
    DeviceIdentity cert_lfdi();

    /// Reads one resource ("?s=0&l=10" appended). Never throws: failures log
    /// "Client Get error: …" and give the failed result.
    GetResult get(const std::string& path, const std::string& accept = {});
    /// Send the content; @throws ClientResponseError, ClientError
    Reply post(const Element& content, const std::string& path = {},
               const std::string& content_type = SEP_XML);
    Reply put(const Element& content, const std::string& path = {},
              const std::string& content_type = SEP_XML);
    Reply put_text(const std::string& body, const std::string& path,
                   const std::string& content_type = JSON_UTF8);
    Reply patch(const Element& content, const std::string& path = {});
    Reply del(const std::string& path);

    Reply rsc_post(const Element& content, const std::string& path = {});
    Reply rsc_put(const Element& content, const std::string& path = {});
    Reply rsc_patch(const Element& content, const std::string& path = {});
    Reply rsc_delete(const std::string& path);

    GetResult tree_get(const std::string& path);
    Reply log_post(const dash::Json& content);
    Reply log_put(const dash::Json& content);
    Reply log_delete();
    Reply log_init(const std::optional<std::string>& test = std::nullopt,
                   const std::optional<std::string>& cid = std::nullopt);

    /// Ends the exchange in flight and refuses every later one. Any thread.
    void abort();
    bool aborted() const;

    const ClientOptions& options() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ieee2030_5::client
