#include "dashboard/web/app.hpp"

#include <kainjow/mustache.hpp>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/atomic_file.hpp"
#include "base/db_logging.hpp"

namespace dash::web {
namespace {

// One path segment of a route pattern: a literal, a variable "<name>" or "<path:name>" (the
// rest of the path, slashes included).
struct Segment {
    enum class Kind { literal, var, path } kind;
    std::string text;
};

// The segments of a path, as views into it (a route is looked up without copying them).
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    size_t i = 0;
    if (!path.empty() && path[0] == '/') i = 1;
    while (i <= path.size()) {
        const size_t j = path.find('/', i);
        if (j == std::string_view::npos) { out.push_back(path.substr(i)); break; }
        out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::vector<Segment> parse_pattern(const std::string& pattern) {
    std::vector<Segment> segs;
    for (const auto part : split_path(pattern)) {
        if (part.size() > 2 && part.front() == '<' && part.back() == '>') {
            std::string inner(part.substr(1, part.size() - 2));
            if (inner.rfind("path:", 0) == 0) segs.push_back({Segment::Kind::path, inner.substr(5)});
            else segs.push_back({Segment::Kind::var, inner});
        } else {
            segs.push_back({Segment::Kind::literal, std::string(part)});
        }
    }
    return segs;
}

// `parts` are views into one path: a <path:> variable takes the rest of it from its segment on.
bool match(const std::vector<Segment>& segs, const std::vector<std::string_view>& parts,
           std::map<std::string, std::string>& params) {
    size_t i = 0;
    for (size_t s = 0; s < segs.size(); ++s) {
        const auto& seg = segs[s];
        if (seg.kind == Segment::Kind::path) {
            if (i >= parts.size()) return false;
            const char* end = parts.back().data() + parts.back().size();
            const std::string_view rest(parts[i].data(), static_cast<size_t>(end - parts[i].data()));
            if (rest.empty()) return false;
            params[seg.text] = std::string(rest);
            return s + 1 == segs.size();
        }
        if (i >= parts.size()) return false;
        if (seg.kind == Segment::Kind::literal) {
            if (parts[i] != seg.text) return false;
        } else {
            if (parts[i].empty()) return false;
            params[seg.text] = std::string(parts[i]);
        }
        ++i;
    }
    return i == parts.size();
}

struct Families {
    std::mutex mutex;
    std::vector<std::pair<std::string, FamilyRegistrar>> list;
};
Families& families() {
    static Families f;
    return f;
}

const std::vector<std::string>& family_order() {
    static const std::vector<std::string> order = {
        "devices", "devices_pics", "devices_models", "models", "info", "files", "runnables_ws", "results_ws", "runq_ws", "sim_ws",
        "static_html", "test_runner_ws", "lab_ws", "der20305_ws", "dnp3_agent_ws"};
    return order;
}

kainjow::mustache::data to_mustache(const Json& v) {
    using kainjow::mustache::data;
    if (v.is_object()) {
        data d{data::type::object};
        for (const auto& [k, item] : v.items()) d.set(k, to_mustache(item));
        return d;
    }
    if (v.is_array()) {
        data d{data::type::list};
        for (const auto& item : v) d.push_back(to_mustache(item));
        return d;
    }
    if (v.is_boolean()) return v.get<bool>() ? data{data::type::bool_true} : data{data::type::bool_false};
    if (v.is_null()) return data{std::string()};
    if (v.is_string()) return data{v.get<std::string>()};
    return data{json_dumps(v)};
}

}  // namespace

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
    // Field names are ASCII: lowered without the locale (asked for every header of a request).
    const auto lower = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
    };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return lower(x) < lower(y); });
}

std::string Request::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

std::optional<std::string> Request::query_value(const std::string& name) const {
    auto it = query.find(name);
    if (it == query.end()) return std::nullopt;
    return it->second;
}

std::string Request::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

Json Request::json() const {
    try {
        return json_parse(body);
    } catch (const std::exception& e) {
        throw HttpError(Response::reason(std::string("Request body is not JSON: ") + e.what(), 400));
    }
}

Response Response::json(const Json& value, int status, std::string content_type) {
    Response r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = json_dumps(value);
    return r;
}

Response Response::text(std::string body, int status, std::string content_type) {
    Response r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
}

Response Response::html(std::string body, int status) { return text(std::move(body), status, CT_HTML); }

Response Response::empty(int status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::reason(const std::string& reason, int status, std::string content_type) {
    return json(Json{{"reason", reason}}, status, std::move(content_type));
}

HttpError::HttpError(Response r)
    : std::runtime_error("HTTP " + std::to_string(r.status)), response(std::move(r)) {}

HttpError::HttpError(int status, const std::string& body, std::string content_type)
    : HttpError(Response::text(body, status, std::move(content_type))) {}

namespace {

// The type of a file name's extension, as fs::path::extension finds it (the last dot of the
// last component, a leading dot not counting), without building a path.
const std::string& mime_of_name(std::string_view name) {
    static const std::map<std::string, std::string, std::less<>> types = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
        {".gif", "image/gif"}, {".svg", "image/svg+xml"}, {".ico", "image/vnd.microsoft.icon"},
        {".pdf", "application/pdf"}, {".txt", "text/plain; charset=utf-8"},
        {".xml", "application/xml"}, {".csv", "text/csv; charset=utf-8"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
        {".map", "application/json"}, {".wasm", "application/wasm"}, {".zip", "application/zip"},
    };
    static const std::string unknown = "application/octet-stream";
    const auto slash = name.find_last_of('/');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const auto dot = base.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || base == "..") return unknown;
    const std::string_view ext = base.substr(dot);
    char lower[16];
    if (ext.size() > sizeof lower) return unknown;
    for (std::size_t i = 0; i < ext.size(); ++i)
        lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(ext[i])));
    auto it = types.find(std::string_view(lower, ext.size()));
    return it == types.end() ? unknown : it->second;
}

}  // namespace

std::string mime_type(const fs::path& file) { return mime_of_name(file.filename().native()); }

namespace {

// Files up to this size are kept in the cache and written from it; larger ones go from the page
// cache to the socket directly (header, then sendfile). Copying a body into the socket makes the
// kernel take and clear fresh buffer pages, which for a page script of 10 KB already costs more
// than the second system call of the sendfile path, and delays the reply's first byte.
constexpr std::size_t CACHED_FILE_MAX = 4 * 1024;

// An O_PATH handle of a folder files are sent from, with the folder's identity when opened and
// the second (of the file cache's clock) in which its path was last found to name it.
struct DirHandle {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    mutable std::atomic<std::int64_t> checked{0};
    DirHandle() = default;
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    ~DirHandle() {
        if (fd >= 0) ::close(fd);
    }
};

std::int64_t cache_seconds();

// The folders' handles, so a request does not open and close its folder. The folder's path is
// looked up again in each new second of the clock and the handle kept only while it names the
// same folder (a folder replaced or moved away gets a new handle within a second). A handle in
// use stays open until its user is done.
class DirCache {
public:
    /// The handle of `folder`, or nullptr with errno set when it cannot be opened.
    std::shared_ptr<const DirHandle> get(const fs::path& folder) {
        const std::int64_t now = cache_seconds();
        std::shared_ptr<const DirHandle> known;
        {
            std::shared_lock lock(mutex_);
            auto it = handles_.find(folder.native());
            if (it != handles_.end()) known = it->second;
        }
        if (known && known->checked.load(std::memory_order_relaxed) == now) return known;
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) return nullptr;
        if (known && known->dev == st.st_dev && known->ino == st.st_ino) {
            known->checked.store(now, std::memory_order_relaxed);
            return known;
        }
        auto h = std::make_shared<DirHandle>();
        h->fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (h->fd < 0) return nullptr;
        struct stat opened {};
        if (::fstat(h->fd, &opened) != 0) return nullptr;
        h->dev = opened.st_dev;
        h->ino = opened.st_ino;
        h->checked.store(now, std::memory_order_relaxed);
        std::unique_lock lock(mutex_);
        if (handles_.size() >= MAX_FOLDERS) handles_.clear();  // many folders: start over
        handles_[folder.native()] = h;
        return h;
    }

private:
    static constexpr std::size_t MAX_FOLDERS = 256;
    std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const DirHandle>> handles_;
};

DirCache& dir_cache() {
    static DirCache* cache = new DirCache;  // never destroyed: used by threads until exit
    return *cache;
}

// Small files' contents by file identity, valid while the file's size, modification and change
// times are the ones read with it. Times of the last seconds are not trusted (a second write in
// the same clock tick leaves them as they were), so such a file is read afresh every time.
class FileCache {
public:
    /// The content of the open regular file `fd` (`st` its status): the cached one while
    /// unchanged, else read now. nullptr when it cannot be read.
    std::shared_ptr<const std::string> get(int fd, const struct stat& st) {
        const Key key{st.st_dev, st.st_ino};
        {
            std::shared_lock lock(mutex_);
            auto it = entries_.find(key);
            if (it != entries_.end() && same(it->second, st)) return it->second.data;
        }
        auto data = std::make_shared<std::string>(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t got = 0;
        while (got < data->size()) {
            const ssize_t k = ::pread(fd, data->data() + got, data->size() - got,
                                      static_cast<off_t>(got));
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) return nullptr;
            if (k == 0) break;
            got += static_cast<std::size_t>(k);
        }
        struct stat after {};
        // A file that changed while it was read is sent as read and not kept.
        const bool steady = got == data->size() && ::fstat(fd, &after) == 0 && same_times(st, after);
        data->resize(got);
        if (steady && settled(st)) {
            std::unique_lock lock(mutex_);
            if (bytes_ + got > MAX_BYTES) {
                entries_.clear();
                bytes_ = 0;
            }
            auto [it, added] = entries_.try_emplace(key);
            if (!added) bytes_ -= it->second.data->size();
            it->second = Entry{st.st_size, st.st_mtim, st.st_ctim, data};
            bytes_ += got;
        }
        return data;
    }

private:
    struct Key {
        dev_t dev;
        ino_t ino;
        bool operator==(const Key& o) const { return dev == o.dev && ino == o.ino; }
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.ino) * 31 +
                                              static_cast<std::uint64_t>(k.dev));
        }
    };
    struct Entry {
        off_t size = 0;
        timespec mtime{}, ctime{};
        std::shared_ptr<const std::string> data;
    };
    static bool same_time(const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    }
    static bool same_times(const struct stat& a, const struct stat& b) {
        return a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) &&
               same_time(a.st_ctim, b.st_ctim);
    }
    static bool same(const Entry& e, const struct stat& st) {
        return e.size == st.st_size && same_time(e.mtime, st.st_mtim) &&
               same_time(e.ctime, st.st_ctim);
    }
    static bool settled(const struct stat& st) {
        const std::int64_t now = cache_seconds();
        return st.st_mtim.tv_sec + SETTLE_SECONDS < now && st.st_ctim.tv_sec + SETTLE_SECONDS < now;
    }

public:
    static SecondsClock& clock() {
        static SecondsClock c;
        return c;
    }

private:
    static constexpr time_t SETTLE_SECONDS = 2;
    static constexpr std::size_t MAX_BYTES = 32 * 1024 * 1024;
    std::shared_mutex mutex_;
    std::unordered_map<Key, Entry, KeyHash> entries_;
    std::size_t bytes_ = 0;
};

}  // namespace

SecondsClock set_file_cache_clock(SecondsClock clock) {
    std::swap(FileCache::clock(), clock);
    return clock;
}

namespace {

std::int64_t cache_seconds() {
    if (const auto& c = FileCache::clock()) return c();
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);  // whole seconds are all it is asked for
    return ts.tv_sec;
}

FileCache& file_cache() {
    static FileCache* cache = new FileCache;  // never destroyed: used by threads until exit
    return *cache;
}

// The kernel's own check that `name` stays beneath `folder` (symbolic links included), without
// resolving every component from user space: nullopt when the kernel cannot say (no openat2, or a
// link it refuses on principle such as an absolute one), else whether it is a regular file there.
// With `fd_out`, a regular file is left open for reading (without blocking) in *fd_out and its
// status in *st_out.
std::optional<bool> regular_file_beneath(const fs::path& folder, const std::string& name,
                                         int* fd_out, struct stat* st_out) {
#ifdef SYS_openat2
    const auto dir = dir_cache().get(folder);
    if (!dir) return errno == ENOENT || errno == ENOTDIR ? std::optional<bool>(false) : std::nullopt;
    open_how how{};
    how.flags = (fd_out ? O_RDONLY | O_NONBLOCK : O_PATH) | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(::syscall(SYS_openat2, dir->fd, name.c_str(), &how, sizeof how));
    const int err = errno;
    if (fd < 0) {
        if (err == ENOENT || err == ENOTDIR) return false;
        return std::nullopt;  // EXDEV (a link the kernel will not follow), ENOSYS, EPERM, ...
    }
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && fd_out) {
        *fd_out = fd;
        *st_out = st;
    } else {
        ::close(fd);
    }
    return regular;
#else
    (void)folder;
    (void)name;
    (void)fd_out;
    (void)st_out;
    return std::nullopt;
#endif
}

// `name` with back-slashes read as separators, or nullopt when it could lead out of its folder
// by its text alone: empty, a NUL, absolute, a drive letter, or ".." as any component.
std::optional<std::string> plain_name(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    if (name[0] == '/' || name[0] == '\\') return std::nullopt;
    if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // drive letter
    std::string norm = name;
    std::replace(norm.begin(), norm.end(), '\\', '/');
    for (std::size_t i = 0; i <= norm.size();) {
        std::size_t j = norm.find('/', i);
        if (j == std::string::npos) j = norm.size();
        if (j - i == 2 && norm[i] == '.' && norm[i + 1] == '.') return std::nullopt;
        i = j + 1;
    }
    return norm;
}

// Where the kernel cannot judge: resolved from user space, symbolic links included.
std::optional<fs::path> confined_resolved(const fs::path& folder, const std::string& norm) {
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(folder, ec);
    if (ec) return std::nullopt;
    const fs::path full = fs::weakly_canonical(base / norm, ec);
    if (ec) return std::nullopt;
    // Symbolic links may not lead out of the folder either.
    auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
    if (b != base.end()) return std::nullopt;
    if (!fs::is_regular_file(full, ec)) return std::nullopt;
    return full;
}

std::optional<fs::path> confined(const fs::path& folder, const std::string& name, int* fd_out,
                                 struct stat* st_out) {
    const auto norm = plain_name(name);
    if (!norm) return std::nullopt;
    if (const auto beneath = regular_file_beneath(folder, *norm, fd_out, st_out)) {
        if (!*beneath) return std::nullopt;
        return folder / *norm;
    }
    return confined_resolved(folder, *norm);
}

}  // namespace

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<fs::path> confined_path(const fs::path& folder, const std::string& name) {
    return confined(folder, name, nullptr, nullptr);
}

Response send_file(const fs::path& folder, const std::string& name, int missing_status,
                   const std::string& content_type) {
    const auto norm = plain_name(name);
    if (!norm) return Response::empty(missing_status);
    int fd = -1;
    struct stat st {};
    const auto beneath = regular_file_beneath(folder, *norm, &fd, &st);
    if (beneath && !*beneath) return Response::empty(missing_status);
    Response r;
    r.status = 200;
    if (!beneath) {
        auto p = confined_resolved(folder, *norm);
        if (!p) return Response::empty(missing_status);
        r.content_type = content_type.empty() ? mime_type(*p) : content_type;
        r.file = std::move(*p);
        return r;
    }
    // The type comes from the name as asked, so a file sent from the cache needs no path built.
    r.content_type = content_type.empty() ? mime_of_name(*norm) : content_type;
    if (st.st_size <= static_cast<off_t>(CACHED_FILE_MAX)) {
        r.shared_body = file_cache().get(fd, st);
        if (r.shared_body) {
            // Kept open until the reply is written: its closing is no part of the answer's wait.
            r.opened = std::make_shared<OpenFile>(fd, static_cast<std::uint64_t>(st.st_size));
            return r;
        }
        ::close(fd);
        fd = -1;  // unreadable now: the server opens it again and answers 404 when it cannot
    }
    if (fd >= 0) {
        // Sent from the open file: no path to build.
        r.opened = std::make_shared<OpenFile>(fd, static_cast<std::uint64_t>(st.st_size));
        return r;
    }
    r.file = folder / *norm;
    return r;
}

struct App::Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<std::string> methods;
    Handler handler;
    bool literal;
    Threading threading;
};

App::App(fs::path template_dir, fs::path static_dir)
    : template_dir_(std::move(template_dir)), static_dir_(std::move(static_dir)) {}

App::~App() = default;

void App::route(const std::string& pattern, std::vector<std::string> methods, Handler handler,
                Threading threading) {
    Route r{pattern, parse_pattern(pattern), std::move(methods), std::move(handler), true,
            threading};
    for (const auto& s : r.segments) if (s.kind != Segment::Kind::literal) r.literal = false;
    const std::size_t index = routes_.size();
    if (!r.segments.empty() && r.segments[0].kind == Segment::Kind::literal)
        by_first_[r.segments[0].text].push_back(index);
    else
        open_first_.push_back(index);
    routes_.push_back(std::move(r));
}

const App::Route* App::find(const std::string& method, const std::string& path,
                           std::map<std::string, std::string>& params, bool& path_known) const {
    const auto parts = split_path(path);
    path_known = false;
    // Only the routes whose first segment is the path's or a variable can match; both lists are
    // in registration order and are walked merged, so the first registered still wins.
    static const std::vector<std::size_t> none;
    const auto named = by_first_.find(parts[0]);
    const auto& first = named == by_first_.end() ? none : named->second;
    for (int pass = 0; pass < 2; ++pass) {
        std::size_t a = 0, b = 0;
        while (a < first.size() || b < open_first_.size()) {
            const bool take_a = b == open_first_.size() ||
                                (a < first.size() && first[a] < open_first_[b]);
            const Route& r = routes_[take_a ? first[a++] : open_first_[b++]];
            if (r.literal != (pass == 0)) continue;
            // A literal route has as many segments as the path.
            if (r.literal && r.segments.size() != parts.size()) continue;
            params.clear();
            if (!match(r.segments, parts, params)) continue;
            path_known = true;
            const bool method_ok =
                std::find(r.methods.begin(), r.methods.end(), method) != r.methods.end() ||
                (method == "HEAD" &&
                 std::find(r.methods.begin(), r.methods.end(), "GET") != r.methods.end());
            if (method_ok) return &r;
        }
    }
    return nullptr;
}

Reply App::call(const Route& route, Request& request) {
    try {
        return route.handler(request);
    } catch (const HttpError& e) {
        return e.response;
    } catch (const std::exception& e) {
        log("Exception on " + request.method + " " + request.target + ": " + e.what());
        return Response::html("Internal Server Error", 500);
    } catch (...) {
        log("Unknown exception on " + request.method + " " + request.target);
        return Response::html("Internal Server Error", 500);
    }
}

Reply App::handle(Request& request) const {
    std::map<std::string, std::string> params;
    bool path_known = false;
    if (const Route* r = find(request.method, request.path, params, path_known)) {
        request.params = std::move(params);
        return call(*r, request);
    }
    if (path_known) return Response::html("Method Not Allowed", 405);
    return Response::html("Not Found", 404);
}

std::optional<Reply> App::handle_here(Request& request) const {
    std::map<std::string, std::string> params;
    bool path_known = false;
    if (const Route* r = find(request.method, request.path, params, path_known)) {
        if (r->threading != Threading::connection) return std::nullopt;
        request.params = std::move(params);
        return call(*r, request);
    }
    if (path_known) return Response::html("Method Not Allowed", 405);
    return Response::html("Not Found", 404);
}

Response App::render(const std::string& name, const Json& values) const {
    auto p = confined_path(template_dir_, name);
    if (!p) throw std::runtime_error("template not found: " + name);
    kainjow::mustache::mustache tmpl(read_file(*p));
    if (!tmpl.is_valid()) throw std::runtime_error("template " + name + ": " + tmpl.error_message());
    return Response::html(tmpl.render(to_mustache(values)));
}

RouteFamily::RouteFamily(const char* name, FamilyRegistrar registrar) {
    auto& f = families();
    std::lock_guard lock(f.mutex);
    f.list.emplace_back(name, registrar);
}

std::vector<std::string> register_route_families(App& app) {
    std::vector<std::pair<std::string, FamilyRegistrar>> list;
    {
        auto& f = families();
        std::lock_guard lock(f.mutex);
        list = f.list;
    }
    const auto& order = family_order();
    auto rank = [&](const std::string& n) {
        auto it = std::find(order.begin(), order.end(), n);
        return static_cast<size_t>(it - order.begin());
    };
    std::stable_sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
        const auto ra = rank(a.first), rb = rank(b.first);
        return ra != rb ? ra < rb : (ra == order.size() && a.first < b.first);
    });
    std::vector<std::string> names;
    for (const auto& [name, fn] : list) {
        fn(app);
        names.push_back(name);
    }
    return names;
}

}  // namespace dash::web
