#pragma once
// The route framework of the web service: requests, replies, route tables with URL variables
// (`<name>`, `<path:name>`), page templates and file sending. Handlers are plain functions from
// a request to a reply, so they are tested without a socket (App::handle).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/json_text.hpp"

namespace dash::web {

namespace fs = std::filesystem;

inline constexpr const char* CT_JSON = "application/json";
inline constexpr const char* CT_JSON_UTF8 = "application/json; charset=utf-8";
inline constexpr const char* CT_HTML = "text/html; charset=utf-8";
inline constexpr const char* CT_TEXT = "text/plain; charset=utf-8";

struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::map<std::string, std::string, CaseLess>;

struct Request {
    std::string method;                            ///< "GET", "POST", ...
    std::string target;                            ///< raw request target
    std::string path;                              ///< percent-decoded path without the query
    std::map<std::string, std::string> query;      ///< decoded query values (first one wins)
    std::map<std::string, std::string> params;     ///< URL variables of the matched route
    Headers headers;
    std::string body;

    std::string header(const std::string& name) const;
    std::optional<std::string> query_value(const std::string& name) const;
    /// The URL variable `name` (empty when the route has none of that name).
    std::string param(const std::string& name) const;
    /// The body parsed as JSON. @throws HttpError 400 {"reason": ...} when it is not JSON.
    Json json() const;
};

/// A file descriptor closed with its last owner: the regular file send_file checked, kept open
/// for the sending so it is not looked up twice; `size` as it was found then.
class OpenFile {
public:
    OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    /// Hands the descriptor to the caller, who closes it.
    int release() { const int fd = fd_; fd_ = -1; return fd; }

private:
    int fd_;
    std::uint64_t size_;
};

struct Response {
    int status = 200;
    std::string content_type = CT_HTML;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    fs::path file;  ///< when set, the reply body is this file's content
    /// When set (by send_file), the reply body is this open file's content; `file` is then empty.
    /// Beside `shared_body` it is only the file that content came from, held until the reply is
    /// written.
    std::shared_ptr<OpenFile> opened;
    /// When set, the reply body (instead of `body`): a small file's content as send_file found
    /// it, shared with the file cache rather than copied.
    std::shared_ptr<const std::string> shared_body;

    /// JSON text in the program's one-line form.
    static Response json(const Json& value, int status = 200, std::string content_type = CT_JSON);
    static Response text(std::string body, int status = 200, std::string content_type = CT_TEXT);
    static Response html(std::string body, int status = 200);
    /// A reply with an empty body (content type text/html as the framework's default).
    static Response empty(int status);
    /// {"reason": reason} with the given status (the routes' documented error form).
    static Response reason(const std::string& reason, int status = 400,
                           std::string content_type = CT_JSON);
};

/// A long poll: the server calls `check` every `interval` on a timer (no worker thread is held
/// while it waits) until it returns a reply. `check` runs on a server thread and must not block.
struct LongPoll {
    std::function<std::optional<Response>()> check;
    std::chrono::milliseconds interval{1000};
};

using Reply = std::variant<Response, LongPoll>;
using Handler = std::function<Reply(Request&)>;

/// Where the server runs a route's handler. `pool` (the default): on the handler pool, as a
/// handler may block on files, devices, child programs or locks. `connection`: on the thread
/// that read the request, for handlers that never block (sending a file of the program folder),
/// so the reply leaves without a thread hop.
enum class Threading { pool, connection };

/// Thrown by a handler to answer with `response` (no traceback is logged).
class HttpError : public std::runtime_error {
public:
    explicit HttpError(Response response);
    HttpError(int status, const std::string& body, std::string content_type = CT_TEXT);
    Response response;
};

/// MIME type by file extension ("application/octet-stream" when unknown).
std::string mime_type(const fs::path& file);

/// `folder`/`name` when it names a regular file inside `folder` (subfolders allowed); nullopt for
/// "..", absolute paths, drive letters, back-slashes leading out, or a missing file.
std::optional<fs::path> confined_path(const fs::path& folder, const std::string& name);

/// Sends the file `name` of `folder` with the type its extension implies (or `content_type`);
/// a name that leads out of the folder or a missing file answers `missing_status` with an empty body.
/// A small file's content comes from the file cache while the file is unchanged on disk (same
/// file, size and modification and change times); the path is checked on every call.
Response send_file(const fs::path& folder, const std::string& name, int missing_status = 404,
                   const std::string& content_type = "");

/// The wall clock (seconds since the epoch) by which the file cache judges that a file's times
/// are old enough to trust, and in whose each new second a folder's path is looked up again (a
/// folder moved or replaced is seen within a second); tests put it ahead. Returns the clock it
/// replaces (empty: the system's).
using SecondsClock = std::function<std::int64_t()>;
SecondsClock set_file_cache_clock(SecondsClock clock);

class App {
public:
    App(fs::path template_dir, fs::path static_dir);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    /// Adds a route. Patterns: "/results/<path:result_path>", "/models/<id>". Literal routes
    /// match before routes with variables; among those, the first registered wins.
    void route(const std::string& pattern, std::vector<std::string> methods, Handler handler,
               Threading threading = Threading::pool);
    void get(const std::string& pattern, Handler handler, Threading threading = Threading::pool) {
        route(pattern, {"GET"}, std::move(handler), threading);
    }
    void post(const std::string& pattern, Handler handler) { route(pattern, {"POST"}, std::move(handler)); }
    void put(const std::string& pattern, Handler handler) { route(pattern, {"PUT"}, std::move(handler)); }
    void del(const std::string& pattern, Handler handler) { route(pattern, {"DELETE"}, std::move(handler)); }

    /// Dispatches a request: 404 for no route, 405 for a known path with another method; a
    /// handler failure is logged with its description and answered 500 "Internal Server Error".
    Reply handle(Request& request) const;

    /// What handle() answers, when that needs no pool thread: no route takes the request (404,
    /// 405) or its route's threading is `connection`. nullopt when the handler is to run on the
    /// pool (through handle()).
    std::optional<Reply> handle_here(Request& request) const;

    /// Renders `templates/<name>` with the named values (mustache). @throws std::runtime_error
    /// when the template is missing.
    Response render(const std::string& name, const Json& values) const;

    const fs::path& template_dir() const { return template_dir_; }
    const fs::path& static_dir() const { return static_dir_; }

private:
    struct Route;
    /// The route that takes `method` on `path` (its URL variables in `params`), or nullptr;
    /// `path_known` tells whether some route matches the path with another method.
    const Route* find(const std::string& method, const std::string& path,
                      std::map<std::string, std::string>& params, bool& path_known) const;
    static Reply call(const Route& route, Request& request);
    // Hashes text and views alike, so a path segment is looked up without a copy.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    std::vector<Route> routes_;
    /// Indexes of routes_ by their first segment where it is literal; the others (a variable
    /// first, or no segment) in `open_first_`. Both in registration order.
    std::unordered_map<std::string, std::vector<std::size_t>, TextHash, std::equal_to<>> by_first_;
    std::vector<std::size_t> open_first_;
    fs::path template_dir_;
    fs::path static_dir_;
};

/// Route families of the subsystems register themselves once at load time; the web service adds
/// them to its App in the fixed family order (unknown names after, in name order).
using FamilyRegistrar = void (*)(App&);
struct RouteFamily {
    RouteFamily(const char* name, FamilyRegistrar registrar);
};
/// Adds every registered family to `app`; returns the names in the order added.
std::vector<std::string> register_route_families(App& app);

}  // namespace dash::web

/// Registers a route family: DASH_ROUTE_FAMILY(results_ws) { app.get(...); }
#define DASH_ROUTE_FAMILY(name)                                                      \
    static void dash_route_family_##name(::dash::web::App& app);                     \
    static const ::dash::web::RouteFamily dash_route_family_reg_##name(#name,        \
                                                   &dash_route_family_##name);       \
    static void dash_route_family_##name([[maybe_unused]] ::dash::web::App& app)
