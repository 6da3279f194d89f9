#pragma once
// The registry of loaded target definitions (one per process) and the gathering of enabled
// target definitions and a project template's parameter definitions for the PICS workbook.
//
// The registry is filled once at start-up (cmds::load_target_defs) before any server starts
// and only read afterwards, so reads take no lock.
#include <stdexcept>
#include <string>

#include "cmds/target_registry.hpp"
#include "base/json_text.hpp"
#include "dashboard/kovalib/pics_error.hpp"

namespace dash {

/// The PICS failure class (one for the whole program).
using kovalib::PICSError;

/// The process's registry of target classes by target type name.
cmds::TargetRegistry& target_defs();

/// {"tdefs": type name -> description (enabled ones), "pdefs": category -> {params_script_name,
/// pdef_name, params, pdef_label}} of the program's template `project`; empty maps without one.
/// @throws PICSError for a missing template, "Project" folder, parameters script or definition;
/// read and parse failures pass through.
Json get_tdefs_and_params(const std::string& project);

}  // namespace dash
