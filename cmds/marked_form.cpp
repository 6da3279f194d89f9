#include "cmds/marked_form.hpp"

#include "base/atomic_file.hpp"

namespace cmds::marked_form {

namespace {

std::array<std::uint8_t, 256> identity_map() {
    std::array<std::uint8_t, 256> m{};
    for (int i = 0; i < 256; ++i) m[static_cast<size_t>(i)] = static_cast<std::uint8_t>(i);
    return m;
}

}  // namespace

const std::array<std::uint8_t, 256>& to_map() {
    static const auto m = identity_map();
    return m;
}

const std::array<std::uint8_t, 256>& from_map() {
    static const auto m = [] {
        std::array<std::uint8_t, 256> inv{};
        const auto& fwd = to_map();
        for (int i = 0; i < 256; ++i) inv[fwd[static_cast<size_t>(i)]] = static_cast<std::uint8_t>(i);
        return inv;
    }();
    return m;
}

std::string latin1_to_utf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string utf8_to_latin1(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += text[i];
            continue;
        }
        if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
            (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
            ++i;
            continue;
        }
        throw MarkedFormError("Text holds a character that latin-1 cannot encode");
    }
    return out;
}

std::string encode(const std::string& text) {
    const std::string bytes = utf8_to_latin1(text);
    std::string out;
    out.reserve(bytes.size() + 2);
    out += static_cast<char>(MARKER_1);
    out += static_cast<char>(MARKER_2);
    const auto& m = to_map();
    for (const char ch : bytes) out += static_cast<char>(m[static_cast<unsigned char>(ch)]);
    return out;
}

std::string decode(const std::string& content) {
    if (!content.empty() && static_cast<unsigned char>(content[0]) == MARKER_1) {
        if (content.size() < 2 || static_cast<unsigned char>(content[1]) != MARKER_2) return {};
        const auto& m = from_map();
        std::string bytes;
        bytes.reserve(content.size() - 2);
        for (size_t i = 2; i < content.size(); ++i)
            bytes += static_cast<char>(m[static_cast<unsigned char>(content[i])]);
        return latin1_to_utf8(bytes);
    }
    if (!content.empty() && content[0] == '{') return latin1_to_utf8(content);
    throw MarkedFormError("Invalid file format");
}

void to_file(const std::string& text, const std::filesystem::path& file) {
    dash::write_file_atomic(file, encode(text));
}

std::string from_file(const std::filesystem::path& file) { return decode(dash::read_file(file)); }

dash::Json load_file(const std::filesystem::path& file) {
    const std::string text = from_file(file);
    if (text.empty()) return nullptr;
    return dash::json_parse(text);
}

void dump_file(const dash::Json& script, const std::filesystem::path& file) {
    to_file(dash::json_dumps_indent(script, 2), file);
}

void write_plain(const dash::Json& value, const std::filesystem::path& file) {
    dash::write_file_atomic(file, dash::json_dumps_indent(value, 2));
}

}  // namespace cmds::marked_form
