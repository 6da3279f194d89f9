#pragma once
// Constants of the IEEE 2030.5 test server: reply reasons and codes, body kinds, the data
// folder and its files, the default certificate names, limits, time-outs and settings keys.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ieee2030_5::server {

// Body kinds of a request.
inline constexpr int CONTENT_XML = 1;
inline constexpr int CONTENT_JSON = 2;

// Reason phrases (RFC 9110 15) and their status codes (`http_codes`).
inline constexpr std::string_view OK = "OK";
inline constexpr std::string_view CREATED = "Created";
inline constexpr std::string_view NO_CONTENT = "No Content";
inline constexpr std::string_view MOVED_PERMANENTLY = "Moved Permanently";
inline constexpr std::string_view BAD_REQUEST = "Bad Request";
inline constexpr std::string_view UNAUTHORIZED = "Unauthorized";
inline constexpr std::string_view NOT_FOUND = "Not Found";
inline constexpr std::string_view METHOD_NOT_ALLOWED = "Method Not Allowed";
inline constexpr std::string_view INTERNAL_SERVER_ERROR = "Internal Server Error";
/// The status code of a reason phrase; nullopt for a phrase not in the table.
std::optional<int> http_code(std::string_view reason);

inline constexpr std::string_view CONTENT_TYPE_SEP_XML = "application/sep+xml";

// Data folder "DER20305_1547" of the per-user data folder and what it holds.
inline constexpr std::string_view DATA_FOLDER = "DER20305_1547";
inline constexpr std::string_view SERVER_FILE = "server.rsc";
inline constexpr std::string_view TEXT_LOG_BASE = "rsc_server_http";
inline constexpr std::string_view LOG_ID = "DER20305_server";
inline constexpr std::int64_t LOG_MAX_ROWS = 2500;
inline constexpr std::string_view CERT_FOLDER = "cert";

// Certificate files of the server in <data folder>/cert, and the defaults they are copied from
// (<program>/command_scripts/target_defs/cert, made by tools/gen_lab_pki.cmake at build time).
inline constexpr std::string_view CERT_FILE = "cert.pem";            ///< leaf + intermediate chain
inline constexpr std::string_view KEY_FILE = "key.pem";              ///< ECDSA P-256 key, mode 0600
inline constexpr std::string_view ROOT_CERT_FILE = "root_cert.pem";  ///< trust anchor of clients
inline constexpr std::string_view DEFAULT_CERT_SOURCE = "prb-svr_mca-mica-dev_53630-10-1_00001.pem";
inline constexpr std::string_view DEFAULT_KEY_SOURCE = "prb-key_dev_53630-10-1_00001.pem";
inline constexpr std::string_view DEFAULT_ROOT_SOURCE = "prb-root.pem";
// The simulated DER client's defaults in <program>/cert, from the same root: its certificate
// (leaf + intermediate), its key and the root.
inline constexpr std::string_view CLIENT_DEFAULT_CERT =
    "prb-cli_mca-mica-dev_1400-13-1-1_der_sim_001.pem";
inline constexpr std::string_view CLIENT_DEFAULT_KEY = "prb-key_dev_1400-13-1-1_der_sim_001.pem";
inline constexpr std::string_view CLIENT_DEFAULT_ROOT = "prb-root.pem";

/// TLS_ECDHE_ECDSA_WITH_AES_128_CCM_8 (RFC 7251), the one suite the server offers (TLS 1.2).
inline constexpr std::string_view CIPHER_SUITE = "ECDHE-ECDSA-AES128-CCM8";

// Configuration keys of "config.json".
inline constexpr std::string_view CONFIG_SERVER_PORT = "2030-5_server_port";
inline constexpr std::string_view CONFIG_LOG_PORT = "2030-5_log_port";
inline constexpr std::string_view CONFIG_LOG_HOST = "2030-5_log_host";
inline constexpr std::string_view CONFIG_PIN = "2030-5_server_pin";

/// The registration PIN served at "/edev/1/rg" unless the configuration names another.
inline constexpr std::int64_t DEFAULT_PIN = 284730;
/// pollRate / postRate of the default tree and of what POST makes (seconds).
inline constexpr std::int64_t POLL_RATE = 5;

// Limits of one request and the waits for it.
inline constexpr std::size_t MAX_HEAD_SIZE = 65536;  ///< the head's empty line begins within
inline constexpr std::size_t MAX_BODY_SIZE = 4 * 1024 * 1024;  ///< largest Content-Length taken
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{10000};  ///< per head, per body
inline constexpr std::chrono::milliseconds HANDSHAKE_TIMEOUT{10000};

/// <home>/AppData/Local/<app>/DER20305_1547 (not created).
std::filesystem::path default_data_dir();

}  // namespace ieee2030_5::server
