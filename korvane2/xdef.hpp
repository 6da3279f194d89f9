#pragma once
// The XML form of a model definition, one model per file ("xdef_701.xml"):
//
//   <model id="701">
//     <group name="DERMeasureAC" type="group" label="...">
//       <point name="ID" type="uint16" value="701" mandatory="M" static="S"/>
//       <point name="ACType" type="enum16">
//         <symbol name="SINGLE_PHASE" value="0" label="..."/>
//       </point>
//       <group name="Crv" type="group" count="NCrv"> ... </group>
//     </group>
//   </model>
//
// Attributes are the definition keys; "size", symbol values and whole "count"/"sf" texts
// become numbers, and "value" does too unless the point is a string. <comment> children hold
// the "comments" list. A DOCTYPE, unknown elements or attributes, stray text, a file beyond
// XDEF_MAX_BYTES and groups nested deeper than XDEF_MAX_DEPTH are refused.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text.hpp"

namespace korvane2::xdef {

using dash::Json;

inline constexpr std::size_t XDEF_MAX_BYTES = 8u << 20;
inline constexpr int XDEF_MAX_DEPTH = 32;

/// The model id of an XML definition file name: "xdef_701.xml" or "model_701.xml" -> 701;
/// nullopt otherwise.
std::optional<int> model_filename_to_id(const std::string& filename);

/// The definition {"id", "group"} in an XML definition file (not validated here).
/// @throws KorvaneError naming the file for a missing or unreadable file, broken XML or a
/// document outside the form.
Json from_xdef_file(const std::filesystem::path& path);
/// Same for XML text; `source` names it in error messages.
Json from_xdef_text(const std::string& text, const std::string& source = "XML definition");

}  // namespace korvane2::xdef
