// Result listings for the result pages, suite/test file expansion and result deletion.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "base/atomic_file.hpp"
#include "base/db_logging.hpp"
#include "dashboard/results/results.hpp"

namespace dash::results {
namespace {

std::vector<std::string> newer_rlt_names(const fs::path& folder, const std::string& after) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->path().extension() != RESULT_EXT) continue;
        const std::string base = it->path().stem().string();
        if (base > after) names.push_back(base);
    }
    std::sort(names.rbegin(), names.rend());
    return names;
}

Json summary_of(const fs::path& folder, const std::optional<std::string>& rid,
                const std::optional<std::string>& status, bool log_path) {
    Json list = Json::array();
    const auto names = newer_rlt_names(folder, rid.value_or(""));
    const bool with_status = status && !status->empty();
    for (const auto& name : names) {
        if (!with_status) {
            list.push_back(name);
            continue;
        }
        Json st;
        const fs::path file = folder / (name + std::string(RESULT_EXT));
        try {
            const Json record = json_parse(read_regular_file(file));
            if (!record.is_object() || !record.contains("target") || !record["target"].is_object())
                throw ResultsError("no target in " + file.string());
            st = record["target"].value("status", Json());
        } catch (const std::exception& e) {
            log(std::string("Traceback: ") + e.what());
            if (log_path) log("Error loading file: " + file.string());
        }
        list.push_back(Json{{"rid", name}, {"status", st}});
    }
    return list;
}

// `open` holds the suite files being expanded around this one, so a suite that lists itself
// (directly or through its members) is an error instead of an endless recursion.
Json expand(const fs::path& file, const std::optional<fs::path>& path,
            std::vector<fs::path>& open) {
    try {
        std::error_code ec;
        fs::path key = fs::weakly_canonical(file, ec);
        if (ec) key = file.lexically_normal();
        if (std::find(open.begin(), open.end(), key) != open.end())
            throw ResultsError("Suite lists itself: " + file.string());
        if (static_cast<int>(open.size()) >= MAX_SUITE_DEPTH)
            throw ResultsError("Suites nested deeper than " + std::to_string(MAX_SUITE_DEPTH));
        Json node = json_parse(read_regular_file(file));
        if (!node.is_object()) throw ResultsError("not a JSON object");
        const Json type = node.value("type", Json());
        if (type == "suite") {
            Json members = Json::array();
            const Json listed = node.value("members", Json::array());
            if (!listed.is_array()) throw ResultsError("members is not a list");
            open.push_back(key);
            for (const auto& m : listed) {
                if (!m.is_string()) throw ResultsError("member is not a file name: " + text_form(m));
                const fs::path member_file = path ? *path / m.get<std::string>()
                                                  : fs::path(m.get<std::string>());
                members.push_back(expand(member_file, path, open));
            }
            open.pop_back();
            node["members"] = std::move(members);
            node["selected"] = true;
            node["status"] = nullptr;
        } else if (type == "test") {
            node["selected"] = true;
            node["log"] = Json::array();
        }
        return node;
    } catch (const std::exception& e) {
        throw ResultsError("Error expanding " + file.string() + ": " + e.what());
    }
}

}  // namespace

Json find_results_summary(const std::optional<std::string>& rid,
                          const std::optional<std::string>& status) {
    return summary_of(results_dir(), rid, status, true);
}

Json find_cert_results_summary(const std::optional<std::string>& rid,
                               const std::optional<std::string>& status,
                               const std::optional<std::string>& path) {
    if (!path || path->empty()) return Json::array();
    return summary_of(fs::path(*path), rid, status, false);
}

Json expand_entry_file(const std::string& filename, const std::optional<fs::path>& path) {
    std::vector<fs::path> open;
    return expand(path ? *path / filename : fs::path(filename), path, open);
}

void delete_results(const std::vector<std::string>& rids) {
    const fs::path folder = results_dir();
    for (const auto& rid : rids) {
        if (!is_plain_rid(rid)) continue;
        if (result_running(rid)) {
            log("Result " + rid + " is running: not deleted");
            continue;
        }
        try {
            const fs::path file = folder / (rid + std::string(RESULT_EXT));
            if (fs::is_regular_file(fs::symlink_status(file))) fs::remove(file);
            // A journal no run holds any more goes with its result.
            const fs::path journal = folder / (rid + std::string(JOURNAL_EXT));
            if (fs::is_regular_file(fs::symlink_status(journal))) {
                const int fd = ::open(journal.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) fs::remove(journal);
                if (fd >= 0) ::close(fd);
            }
        } catch (const std::exception& e) {
            log(std::string("Traceback: ") + e.what());
        }
    }
}

}  // namespace dash::results
