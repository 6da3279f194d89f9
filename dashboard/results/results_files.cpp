// The result files: ".rlt" (indented JSON), ".txt" (text dump) and ".xlsx" (summary and log
// sheets), each replaced atomically so a kill between steps leaves a complete file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

#include <xlsxwriter.h>

#include "base/atomic_file.hpp"
#include "dashboard/results/results.hpp"

namespace dash::results {
namespace {

constexpr double SUMMARY_TEST_WIDTH = 37;
constexpr double SUMMARY_RESULT_WIDTH = 10;
constexpr size_t MAX_SHEET_NAME = 31;  // xlsx limit on worksheet names

bool empty_status(const Json& node) {
    auto it = node.find("status");
    return it == node.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
}

std::string label_of(const Json& node) {
    auto it = node.find("label");
    if (it == node.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : text_form(*it);
}

std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Cuts `s` to at most `n` bytes on a character boundary.
std::string fit(std::string s, size_t n) {
    if (s.size() <= n) return s;
    s.resize(n);
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
    if (!s.empty() && (static_cast<unsigned char>(s.back()) & 0x80)) s.pop_back();
    return s;
}

std::string trim_apostrophes(std::string s) {
    while (!s.empty() && s.front() == '\'') s.erase(0, 1);
    while (!s.empty() && s.back() == '\'') s.pop_back();
    return s;
}

// A sheet name the workbook accepts: at most 31 characters, none of []:*?/\ or control
// characters, no apostrophe at either end, not the reserved "History", and unique in the
// workbook without regard to case. `used` holds the lower-case names already taken.
std::string sheet_name(const std::string& label, std::set<std::string>& used) {
    std::string base;
    for (char c : label) {
        const bool bad = std::string("[]:*?/\\").find(c) != std::string::npos ||
                         (static_cast<unsigned char>(c) < 0x20);
        base += bad ? '_' : c;
    }
    base = trim_apostrophes(fit(base, MAX_SHEET_NAME));
    if (base.empty() || lower_ascii(base) == "history") base = "Sheet";
    std::string name = base;
    for (int n = 2; used.count(lower_ascii(name)); ++n) {
        const std::string suffix = " (" + std::to_string(n) + ")";
        name = trim_apostrophes(fit(base, MAX_SHEET_NAME - suffix.size())) + suffix;
    }
    used.insert(lower_ascii(name));
    return name;
}

// Column set of one workbook's log sheets: time, level, type, msg, and cid once one is met.
struct Columns {
    std::vector<std::pair<std::string, double>> list{
        {"time", 28}, {"level", 5}, {"type", 20}, {"msg", 100}};
    void add_cid() {
        for (auto& c : list)
            if (c.first == "cid") return;
        list.emplace_back("cid", 5);
    }
};

void write_cell(lxw_worksheet* ws, lxw_row_t row, lxw_col_t col, const std::string& key,
                const Json& v, lxw_format* fmt) {
    if (v.is_null()) return;
    if (key == "time" || v.is_object()) {
        worksheet_write_string(ws, row, col, json_dumps(v).c_str(), fmt);
    } else if (v.is_string()) {
        worksheet_write_string(ws, row, col, v.get_ref<const std::string&>().c_str(), fmt);
    } else if (v.is_boolean()) {
        worksheet_write_boolean(ws, row, col, v.get<bool>(), fmt);
    } else if (v.is_number()) {
        worksheet_write_number(ws, row, col, v.get<double>(), fmt);
    } else {
        worksheet_write_string(ws, row, col, json_dumps(v).c_str(), fmt);
    }
}

struct Book {
    lxw_workbook* wb;
    lxw_format* header;
    lxw_format* cell;
    Columns columns;
    std::set<std::string> used_names;
};

void write_log_sheet(Book& book, const Json& suite) {
    lxw_worksheet* ws =
        workbook_add_worksheet(book.wb, sheet_name(label_of(suite), book.used_names).c_str());
    // Whatever the label, the suite gets its sheet: a name of our own when the library refuses.
    for (int n = static_cast<int>(book.used_names.size()); !ws; ++n) {
        const std::string fallback = "Sheet " + std::to_string(n);
        if (book.used_names.count(lower_ascii(fallback))) continue;
        book.used_names.insert(lower_ascii(fallback));
        ws = workbook_add_worksheet(book.wb, fallback.c_str());
        if (n > 100000) throw ResultsError("Unable to add log sheet for " + label_of(suite));
    }
    lxw_col_t c = 0;
    for (const auto& [name, width] : book.columns.list) {
        worksheet_set_column(ws, c, c, width, nullptr);
        worksheet_write_string(ws, 0, c++, name.c_str(), book.header);
    }
    lxw_row_t row = 1;
    const auto members = suite.value("members", Json::array());
    if (!members.is_array()) return;
    for (const auto& member : members) {
        if (!member.is_object()) continue;
        const auto last = static_cast<lxw_col_t>(book.columns.list.size() - 1);
        if (last > 0)
            worksheet_merge_range(ws, row, 0, row, last, label_of(member).c_str(), book.header);
        else
            worksheet_write_string(ws, row, 0, label_of(member).c_str(), book.header);
        ++row;
        auto log_it = member.find("log");
        if (log_it == member.end() || !log_it->is_array()) continue;
        for (const auto& entry : *log_it) {
            if (!entry.is_object()) continue;
            if (entry.contains("cid")) book.columns.add_cid();
            lxw_col_t col = 0;
            for (const auto& [key, width] : book.columns.list) {
                auto v = entry.find(key);
                if (v != entry.end()) write_cell(ws, row, col, key, *v, book.cell);
                ++col;
            }
            ++row;
        }
    }
}

void fill_workbook(Book& book, const Json& members) {
    lxw_worksheet* summary = workbook_add_worksheet(book.wb, "Summary");
    book.used_names.insert("summary");
    worksheet_set_column(summary, 0, 0, SUMMARY_TEST_WIDTH, nullptr);
    worksheet_set_column(summary, 1, 1, SUMMARY_RESULT_WIDTH, nullptr);
    worksheet_write_string(summary, 0, 0, "Test", book.header);
    worksheet_write_string(summary, 0, 1, "Result", book.header);
    lxw_row_t row = 1;
    if (!members.is_array()) return;
    auto write_status = [&](lxw_row_t r, const Json& st, lxw_format* fmt) {
        if (!st.is_null())
            worksheet_write_string(summary, r, 1,
                                   (st.is_string() ? st.get<std::string>() : text_form(st)).c_str(),
                                   fmt);
    };
    for (const auto& top : members) {
        if (!top.is_object() || empty_status(top)) continue;
        // The suite's own result stands beside its label, as its members' do.
        worksheet_write_string(summary, row, 0, label_of(top).c_str(), book.header);
        write_status(row, top["status"], book.header);
        ++row;
        for (const auto& m : top.value("members", Json::array())) {
            if (!m.is_object() || !m.contains("status")) continue;
            worksheet_write_string(summary, row, 0, label_of(m).c_str(), book.cell);
            write_status(row, m["status"], book.cell);
            ++row;
        }
        write_log_sheet(book, top);
    }
}

void fsync_and_rename(const std::string& tmp, const fs::path& target) {
    const int fd = ::open(tmp.c_str(), O_RDONLY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    ::chmod(tmp.c_str(), 0644);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        throw std::system_error(e, std::generic_category(), "cannot replace " + target.string());
    }
}

}  // namespace

std::string text_dump(const Json& node) {
    std::string out;
    if (!node.is_object()) return text_form(node) + "\n";
    for (const auto& [key, value] : node.items()) {
        if (key == "log" && value.is_array()) {
            out += "log:\n";
            for (const auto& e : value) out += text_form(e) + "\n";
        } else if (key == "members" && value.is_array()) {
            out += "members:\n";
            for (const auto& m : value) out += text_dump(m);
        } else {
            out += key + ": " + text_form(value) + "\n";
        }
    }
    return out;
}

void write_result_workbook(const Json& members, const fs::path& file) {
    lxw_workbook* wb = workbook_new(file.c_str());
    if (!wb) throw ResultsError("Unable to create workbook " + file.string());
    Book book{wb, workbook_add_format(wb), workbook_add_format(wb), {}, {}};
    format_set_text_wrap(book.header);
    format_set_align(book.header, LXW_ALIGN_CENTER);
    format_set_align(book.header, LXW_ALIGN_VERTICAL_CENTER);
    format_set_bold(book.header);
    format_set_text_wrap(book.cell);
    try {
        fill_workbook(book, members);
    } catch (...) {
        workbook_close(wb);
        throw;
    }
    const lxw_error err = workbook_close(wb);
    if (err != LXW_NO_ERROR)
        throw ResultsError("Unable to write workbook " + file.string() + ": " +
                           lxw_strerror(err));
}

void write_result_files(const Json& record, const fs::path& folder) {
    const std::string rid = record.value("rid", "");
    if (!is_plain_rid(rid)) throw ResultsError("Not a plain result id: " + rid);
    write_file_atomic(folder / (rid + std::string(RESULT_EXT)), json_dumps_indent(record, 2));
    const Json target = record.value("target", Json());
    write_file_atomic(folder / (rid + std::string(TEXT_EXT)), text_dump(target));

    const fs::path xlsx = folder / (rid + std::string(XLSX_EXT));
    std::string tmp = (folder / ("." + rid + ".xlsx.tmp-XXXXXX")).string();
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(),
                                "cannot create a temporary file beside " + xlsx.string());
    ::close(fd);
    try {
        write_result_workbook(target.is_object() ? target.value("members", Json::array())
                                                 : Json::array(),
                              tmp);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    fsync_and_rename(tmp, xlsx);
}

}  // namespace dash::results
