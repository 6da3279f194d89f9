#pragma once
// Model-definition conversion: a folder of definition files (JSON or XML) to a model-definition
// workbook, a workbook to JSON definition files, and a workbook to a copy holding its valid
// models. Every conversion first reads the model schema the program carries
// (<program folder>/tests/schemas/models_schema.json) and checks each definition against it and
// against the library's own validation.
//
// Definition files are only ever written as "model_<id>.json" from the model's numeric id; no
// text of a workbook names a file. The conversions run on the caller's thread and hold no state.
#include <filesystem>
#include <memory>
#include <string>

#include "base/json_text.hpp"
#include "dashboard/kovalib/pics_error.hpp"

namespace dash::kovalib::gen_models {

namespace fs = std::filesystem;

/// The folder holds no definition files ("No models found in the directory").
class CreatePICSError : public PICSError {
public:
    using PICSError::PICSError;
};

/// A definition that fails the library's validation stopped a workbook conversion. The message
/// is "Validation error for model <sheet>:\n<validation text>"; what was written before the
/// definition stays written.
class ModelValidationError : public PICSError {
public:
    using PICSError::PICSError;
};

/// The schema file below the program folder.
fs::path model_schema_path(const fs::path& exe_dir);

/// The model schema the program carries, read and parsed once. Read-only after construction.
class ModelSchema {
public:
    /// @throws PICSError naming the file when it is missing, unreadable or not a schema.
    explicit ModelSchema(const fs::path& exe_dir);
    ~ModelSchema();
    ModelSchema(const ModelSchema&) = delete;
    ModelSchema& operator=(const ModelSchema&) = delete;

    /// The violations of `def`, one per line; empty when it satisfies the schema.
    std::string check(const Json& def) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Folder of definition files to a new workbook, saved as `wb_filename` (".xlsx" appended unless
/// it ends so). Names holding "model" or "xdef" are taken; the first taken ".json" or ".xml" name
/// fixes the form for the run; a name that yields no model id is skipped. Models go in id
/// order; a JSON definition failing the schema or the validation becomes the model's error
/// sheet. @throws CreatePICSError when no file is taken; PICSError for a missing schema, an
/// unreadable folder or file, a file that is not JSON, or a workbook that cannot be written.
void models_to_wb(const fs::path& models_dir, const std::string& wb_filename,
                  const fs::path& exe_dir);

/// Workbook to "model_<id>.json" files in `models_dir`, one per model sheet after the first
/// (error sheets are skipped). @throws PICSError for a missing schema, an unreadable workbook or
/// sheet, a definition failing the schema, or a missing folder; ModelValidationError at the
/// first definition failing the validation (files of earlier sheets stay).
void wb_to_models(const std::string& wb_filename, const fs::path& models_dir,
                  const fs::path& exe_dir);

/// Workbook to a new workbook `wb2_filename` (".xlsx" appended unless it ends so) holding the
/// models of the sheets whose title is a whole number. @throws as wb_to_models; on a
/// ModelValidationError the new workbook is still saved with the models before the failing one.
void wb_to_wb(const std::string& wb_filename, const std::string& wb2_filename,
              const fs::path& exe_dir);

}  // namespace dash::kovalib::gen_models
