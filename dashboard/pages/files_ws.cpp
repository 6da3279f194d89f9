// Route family files: the disk browser of the pages.
#include "dashboard/pages/files_ws.hpp"

#include <algorithm>
#include <cctype>

#include "base/constants.hpp"
#include "base/db_logging.hpp"
#include "base/platform.hpp"
#include "dashboard/web/app.hpp"

namespace dash::files {

namespace fs = std::filesystem;

namespace {
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
}  // namespace

Json get_entries(const std::string& path) {
    if (path.empty()) return nullptr;
    struct Entry { std::string name; std::string path; bool is_dir; };
    std::vector<Entry> entries;
    for (const auto& e : fs::directory_iterator(path)) {
        std::error_code ec;
        const bool dir = e.is_directory(ec);
        if (!dir && !e.is_regular_file(ec)) continue;
        entries.push_back({e.path().filename().string(), (fs::path(path) / e.path().filename()).string(), dir});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        const auto la = lower(a.name), lb = lower(b.name);
        if (la != lb) return la < lb;
        return a.is_dir && !b.is_dir;
    });
    Json out = Json::array();
    for (const auto& e : entries) out.push_back({{"name", e.name}, {"path", e.path}, {"is_dir", e.is_dir}});
    return out;
}

Json get_dir_entries(const std::string& path) {
    std::error_code ec;
    if (path.empty() || path.find('\0') != std::string::npos || !fs::is_directory(path, ec))
        return nullptr;
    std::string name = fs::path(path).filename().string();
    if (name.empty()) name = fs::path(path).parent_path().filename().string();
    std::string p = path;
    if (path.size() == 3 && path[1] == ':') p = name = path.substr(0, 2);
    return {{"name", name}, {"path", p}, {"is_dir", true}, {"entries", get_entries(path)}};
}

}  // namespace dash::files

namespace {
using namespace dash::web;
namespace fs = std::filesystem;

// The file system reads a path only up to its first NUL, so such a path names no folder.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }
}  // namespace

DASH_ROUTE_FAMILY(files) {
    app.get("/files/dir", [](Request& r) -> Reply {
        try {
            const std::string path = r.query_value("path").value();
            dash::Json entries = nullptr;
            if (!path.empty()) {
                if (has_nul(path) || !fs::is_directory(path))
                    throw std::runtime_error("not a folder");
                entries = dash::files::get_entries(path);
            }
            return Response::json({{"name", fs::path(path).filename().string()}, {"path", path},
                                   {"is_dir", true}, {"entries", entries}});
        } catch (const std::exception& e) {
            dash::log(std::string("files/dir: ") + e.what());
            return Response::empty(406);
        }
    });
    app.get("/files/entry", [](Request& r) -> Reply {
        const std::string path = r.query_value("path").value_or("");
        std::error_code ec;
        if (path.empty() || has_nul(path) || !fs::is_directory(path, ec))
            return Response::empty(404);
        try {
            return Response::json(dash::files::get_dir_entries(path));
        } catch (const std::exception& e) {
            return Response::reason(e.what(), 403);
        }
    });
    app.get("/files/home", [](Request&) -> Reply {
        try {
            const fs::path home = dash::platform::documents_dir() / std::string(dash::constants::CONFIG_APP_NAME);
            fs::create_directories(home);
            return Response::json({{"name", std::string(dash::constants::CONFIG_APP_NAME)},
                                   {"path", home.string()}, {"is_dir", true}, {"entries", nullptr}});
        } catch (const std::exception& e) {
            dash::log(std::string("files/home: ") + e.what());
            return Response::empty(500);
        }
    });
}
