#include "ieee2030_5/server/store_file.hpp"

#include "base/atomic_file.hpp"
#include "ieee2030_5/model/dict_text.hpp"
#include "ieee2030_5/model/errors.hpp"

namespace ieee2030_5::server {

namespace {

// The marked form's byte map is the identity over 0..254 and has no entry for 255.
constexpr unsigned char UNMAPPED_BYTE = 255;

}  // namespace

std::string utf8_to_latin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            const unsigned cp =
                ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            if (cp < 0x80 || cp > 0xFF)
                throw StoreFileError("Text holds a character outside Latin-1");
            out += static_cast<char>(cp);
            i += 2;
        } else {
            throw StoreFileError("Text holds a character outside Latin-1");
        }
    }
    return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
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

std::string store_to_bytes(const dash::Json& store) {
    const std::string latin1 = utf8_to_latin1(dict_text(store));
    std::string out;
    out.reserve(latin1.size() + 2);
    out += static_cast<char>(FILE_MARK_0);
    out += static_cast<char>(FILE_MARK_1);
    for (const char ch : latin1) {
        if (static_cast<unsigned char>(ch) == UNMAPPED_BYTE)
            throw StoreFileError("Byte 255 has no entry in the file map");
        out += ch;
    }
    return out;
}

dash::Json store_from_bytes(std::string_view bytes) {
    std::string_view text;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == FILE_MARK_0 &&
        static_cast<unsigned char>(bytes[1]) == FILE_MARK_1) {
        text = bytes.substr(2);
        if (text.find(static_cast<char>(UNMAPPED_BYTE)) != std::string_view::npos)
            throw StoreFileError("Byte 255 has no entry in the file map");
    } else if (!bytes.empty() && bytes[0] == '{') {
        text = bytes;
    } else {
        throw StoreFileError("Invalid file format");
    }
    try {
        dash::Json store = parse_dict_literal(latin1_to_utf8(text));
        if (!store.is_object()) throw StoreFileError("Invalid file format");
        return store;
    } catch (const ModelError& e) {
        throw StoreFileError(std::string("Invalid file format: ") + e.what());
    }
}

void to_file(const dash::Json& store, const std::filesystem::path& path) {
    dash::write_file_atomic(path, store_to_bytes(store));
}

dash::Json from_file(const std::filesystem::path& path) {
    return store_from_bytes(dash::read_file(path));
}

}  // namespace ieee2030_5::server
