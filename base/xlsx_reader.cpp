#include "base/xlsx_reader.hpp"

#include <zip.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>

namespace dash::kovalib {
namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;

std::string local_name(const char* qname) {
    const char* colon = std::strchr(qname, ':');
    return colon ? colon + 1 : qname;
}

// Children by local name, so prefixed SpreadsheetML ("x:row") reads like the default namespace.
template <class F>
void each_child(const pugi::xml_node& node, const char* name, F f) {
    for (auto c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_name(c.name()) == name) f(c);
}

pugi::xml_node child(const pugi::xml_node& node, const char* name) {
    for (auto c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
    return {};
}

std::string attr(const pugi::xml_node& node, const char* name) {
    for (auto a = node.first_attribute(); a; a = a.next_attribute())
        if (local_name(a.name()) == name) return a.value();
    return "";
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Undoes the "_xHHHH_" escapes writers use for characters XML cannot carry (control
// characters, "\r"); "_x005F_" stands for a literal "_". Surrogate halves stay as written.
std::string unescape_xstring(const std::string& s) {
    if (s.find("_x") == std::string::npos) return s;
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
            unsigned cp = 0;
            bool hex = true;
            for (std::size_t k = 2; k < 6 && hex; ++k) {
                const int d = hex_digit(s[i + k]);
                hex = d >= 0;
                cp = cp * 16 + static_cast<unsigned>(d < 0 ? 0 : d);
            }
            if (hex && (cp < 0xD800 || cp > 0xDFFF)) {
                append_utf8(out, cp);
                i += 6;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Text of a string item: <t> directly or the <t> of each rich-text run (<rPh> phonetics skipped).
std::string string_item_text(const pugi::xml_node& si) {
    std::string text;
    for (auto c = si.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        const std::string n = local_name(c.name());
        if (n == "t")
            text += c.text().get();
        else if (n == "r")
            text += child(c, "t").text().get();
    }
    return unescape_xstring(text);
}

Json number_value(const std::string& v) {
    if (v.empty()) return nullptr;
    const bool real = v.find_first_of(".eE") != std::string::npos ||
                      v.find("inf") != std::string::npos || v.find("nan") != std::string::npos;
    char* end = nullptr;
    errno = 0;
    if (!real) {
        const long long i = std::strtoll(v.c_str(), &end, 10);
        if (errno == 0 && end && *end == '\0') return i;
    }
    errno = 0;
    const double d = std::strtod(v.c_str(), &end);
    if (!end || *end != '\0') throw XlsxError("Not a number in a numeric cell: " + v);
    return d;
}

}  // namespace

struct XlsxWorkbook::Impl {
    zip_t* zip = nullptr;
    XlsxLimits limits;
    std::size_t total_read = 0;
    std::size_t cell_text = 0;  // bytes of text handed out in cells so far
    std::vector<std::string> shared_strings;
    std::map<std::string, std::string> sheet_parts;  // title -> part name

    ~Impl() {
        if (zip) zip_discard(zip);
    }

    bool has_part(const std::string& name) const {
        return zip_name_locate(zip, name.c_str(), 0) >= 0;
    }

    std::string read_part(const std::string& name) {
        const zip_int64_t index = zip_name_locate(zip, name.c_str(), 0);
        if (index < 0) throw XlsxError("Workbook part missing: " + name);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
            st.size > limits.max_part_bytes)
            throw XlsxError("Workbook part beyond its size limit: " + name);
        zip_file_t* f = zip_fopen_index(zip, index, 0);
        if (!f) throw XlsxError("Unable to open workbook part " + name + ": " + zip_strerror(zip));
        std::string out;
        char buf[READ_CHUNK];
        while (true) {
            const zip_int64_t n = zip_fread(f, buf, sizeof buf);
            if (n < 0) {
                const std::string err = zip_file_strerror(f);
                zip_fclose(f);
                throw XlsxError("Unable to read workbook part " + name + ": " + err);
            }
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            total_read += static_cast<std::size_t>(n);
            if (out.size() > limits.max_part_bytes || total_read > limits.max_total_bytes) {
                zip_fclose(f);
                throw XlsxError("Workbook unpacks beyond its size limit at " + name);
            }
        }
        zip_fclose(f);
        return out;
    }

    pugi::xml_document parse(const std::string& name) {
        const std::string text = read_part(name);
        pugi::xml_document doc;
        const auto res = doc.load_buffer(text.data(), text.size());
        if (!res) throw XlsxError("Broken XML in " + name + ": " + res.description());
        return doc;
    }
};

XlsxWorkbook::XlsxWorkbook(const std::filesystem::path& file, XlsxLimits limits)
    : impl_(std::make_unique<Impl>()) {
    impl_->limits = limits;
    int err = 0;
    impl_->zip = zip_open(file.c_str(), ZIP_RDONLY, &err);
    if (!impl_->zip) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        const std::string msg = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw XlsxError("Unable to open workbook " + file.string() + ": " + msg);
    }
    if (!impl_->has_part("xl/workbook.xml"))
        throw XlsxError("Not an xlsx workbook: " + file.string());

    std::map<std::string, std::string> targets;  // relationship id -> part name
    if (impl_->has_part("xl/_rels/workbook.xml.rels")) {
        auto rels = impl_->parse("xl/_rels/workbook.xml.rels");
        each_child(rels.document_element(), "Relationship", [&](const pugi::xml_node& r) {
            std::string target = attr(r, "Target");
            target = target.rfind('/', 0) == 0 ? target.substr(1) : "xl/" + target;
            targets[attr(r, "Id")] = target;
        });
    }
    auto wb = impl_->parse("xl/workbook.xml");
    each_child(child(wb.document_element(), "sheets"), "sheet", [&](const pugi::xml_node& s) {
        const std::string title = attr(s, "name");
        auto t = targets.find(attr(s, "id"));
        if (t == targets.end()) return;
        titles_.push_back(title);
        impl_->sheet_parts[title] = t->second;
    });
    if (impl_->has_part("xl/sharedStrings.xml")) {
        auto sst = impl_->parse("xl/sharedStrings.xml");
        each_child(sst.document_element(), "si", [&](const pugi::xml_node& si) {
            impl_->shared_strings.push_back(string_item_text(si));
        });
    }
}

XlsxWorkbook::~XlsxWorkbook() = default;

bool XlsxWorkbook::has_sheet(const std::string& title) const {
    return impl_->sheet_parts.count(title) > 0;
}

XlsxSheet XlsxWorkbook::sheet(const std::string& title) {
    auto part = impl_->sheet_parts.find(title);
    if (part == impl_->sheet_parts.end())
        throw XlsxError("Worksheet " + title + " does not exist.");
    auto doc = impl_->parse(part->second);
    XlsxSheet sheet;
    sheet.title = title;
    int row_no = 0;
    each_child(child(doc.document_element(), "sheetData"), "row", [&](const pugi::xml_node& row) {
        const std::string r = attr(row, "r");
        row_no = r.empty() ? row_no + 1 : std::atoi(r.c_str());
        if (row_no < 1 || row_no > XLSX_MAX_ROWS) throw XlsxError("Bad row number in " + title);
        int col_no = 0;
        each_child(row, "c", [&](const pugi::xml_node& c) {
            const std::string ref = attr(c, "r");
            col_no = ref.empty() ? col_no + 1 : parse_cell_ref(ref).second;
            if (col_no < 1 || col_no > XLSX_MAX_COLS) throw XlsxError("Bad column in " + title);
            const std::string type = attr(c, "t");
            const auto v = child(c, "v");
            Json value;
            if (type == "inlineStr") {
                if (auto is = child(c, "is")) value = string_item_text(is);
            } else if (!v) {
                value = nullptr;
            } else if (type == "s") {
                const long idx = std::strtol(v.text().get(), nullptr, 10);
                if (idx < 0 || static_cast<std::size_t>(idx) >= impl_->shared_strings.size())
                    throw XlsxError("Shared string index out of range in " + title);
                value = impl_->shared_strings[static_cast<std::size_t>(idx)];
            } else if (type == "b") {
                value = std::string(v.text().get()) == "1";
            } else if (type == "str" || type == "e" || type == "d") {
                value = std::string(v.text().get());
            } else {
                value = number_value(v.text().get());
            }
            if (value.is_string()) {
                impl_->cell_text += value.get_ref<const std::string&>().size();
                if (impl_->cell_text > impl_->limits.max_cell_text_bytes)
                    throw XlsxError("Workbook cells hold more text than the reader accepts (" +
                                    std::to_string(impl_->limits.max_cell_text_bytes) +
                                    " bytes) in " + title);
            }
            if (!value.is_null()) sheet.cells[row_no][col_no] = std::move(value);
        });
    });
    return sheet;
}

std::pair<int, int> parse_cell_ref(const std::string& ref) {
    std::size_t i = 0;
    long col = 0;
    while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
        col = col * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
        if (col > XLSX_MAX_COLS) throw XlsxError("Bad cell reference: " + ref);
        ++i;
    }
    long row = 0;
    const std::size_t digits = i;
    while (i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i]))) {
        row = row * 10 + (ref[i] - '0');
        if (row > XLSX_MAX_ROWS) throw XlsxError("Bad cell reference: " + ref);
        ++i;
    }
    if (col == 0 || digits == i || i != ref.size() || row == 0)
        throw XlsxError("Bad cell reference: " + ref);
    return {static_cast<int>(row), static_cast<int>(col)};
}

Json XlsxSheet::cell(int row, int col) const {
    auto r = cells.find(row);
    if (r == cells.end()) return nullptr;
    auto c = r->second.find(col);
    return c == r->second.end() ? Json() : c->second;
}

std::vector<std::vector<Json>> XlsxSheet::rows() const {
    std::vector<std::vector<Json>> out(static_cast<std::size_t>(max_row()));
    for (const auto& [r, cols] : cells) {
        auto& row = out[static_cast<std::size_t>(r - 1)];
        row.assign(static_cast<std::size_t>(cols.rbegin()->first), Json());
        for (const auto& [c, v] : cols) row[static_cast<std::size_t>(c - 1)] = v;
    }
    return out;
}

}  // namespace dash::kovalib
