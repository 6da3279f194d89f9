#pragma once
// The command scripts of a lab project as the PICS writer reads them ("Targets.cmds" and the
// parameter scripts of its test categories): plain JSON text or the marked form. The codec is
// the one the command-script storage uses, so a script written by either side reads on the other.
#include <filesystem>
#include <string>

#include "cmds/marked_form.hpp"
#include "base/json_text.hpp"

namespace dash::kovalib::pics_script {

using cmds::marked_form::MarkedFormError;

/// The file's JSON text: marked form decoded (0x17 then another byte: empty text), plain form
/// (first byte "{") as latin-1. @throws MarkedFormError "Invalid file format" otherwise.
inline std::string from_file(const std::filesystem::path& fname) {
    return cmds::marked_form::from_file(fname);
}
/// The script record of the file, or null when its text is empty. @throws as from_file, or the
/// JSON parse failure.
inline Json load_file(const std::filesystem::path& fname) {
    return cmds::marked_form::load_file(fname);
}
/// Writes `s` in the marked form. @throws MarkedFormError for a character latin-1 cannot hold.
inline void to_file(const std::string& s, const std::filesystem::path& fname) {
    cmds::marked_form::to_file(s, fname);
}
/// Writes a script record in the marked form, as JSON indented by 2 spaces.
inline void dump_file(const Json& script, const std::filesystem::path& fname) {
    cmds::marked_form::dump_file(script, fname);
}

}  // namespace dash::kovalib::pics_script
