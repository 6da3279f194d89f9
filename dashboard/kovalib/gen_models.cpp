#include "dashboard/kovalib/gen_models.hpp"

#include <algorithm>
#include <iostream>
#include <optional>
#include <utility>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/db_logging.hpp"
#include "korvane2/mdef.hpp"
#include "korvane2/model_workbook.hpp"
#include "korvane2/xdef.hpp"

namespace dash::kovalib::gen_models {
namespace {

// A definition file larger than this is refused before it is read (the shipped ones are far
// below 1 MiB; the XML form has the same bound).
constexpr std::uintmax_t kMaxDefinitionBytes = korvane2::xdef::XDEF_MAX_BYTES;
constexpr std::uintmax_t kMaxSchemaBytes = 1u << 20;
constexpr const char* kSchemaErrorLine = "JSON Schema Error.\n";

std::string with_xlsx(const std::string& name) {
    return name.ends_with(".xlsx") ? name : name + ".xlsx";
}

enum class Form { json, xml };

struct DefFile {
    fs::path path;
    int model_id;
};

// Step 2 and 3 of the folder walk: the files taken, in id order.
std::vector<DefFile> definition_files(const fs::path& dir, Form& form) {
    std::vector<fs::path> names;
    try {
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file()) names.push_back(e.path());
    } catch (const fs::filesystem_error& e) {
        throw PICSError("Unable to read the folder " + dir.string() + ": " + e.what());
    }
    std::sort(names.begin(), names.end());  // the listing order is the name order
    std::optional<Form> fixed;
    std::vector<DefFile> out;
    for (const auto& p : names) {
        const std::string name = p.filename().string();
        if (name.find("model") == std::string::npos && name.find("xdef") == std::string::npos)
            continue;
        const std::string ext = p.extension().string();
        std::optional<Form> f;
        if (ext == ".json") f = Form::json;
        if (ext == ".xml") f = Form::xml;
        if (!f || (fixed && *fixed != *f)) continue;
        auto id = *f == Form::json ? korvane2::mdef::model_filename_to_id(name)
                                   : korvane2::xdef::model_filename_to_id(name);
        if (!id) {
            dash::log("Model conversion: no model id in the file name " + name + ", skipped");
            continue;
        }
        fixed = f;
        out.push_back({p, *id});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const DefFile& a, const DefFile& b) { return a.model_id < b.model_id; });
    if (fixed) form = *fixed;
    return out;
}

Json read_json_definition(const fs::path& file) {
    try {
        if (fs::file_size(file) > kMaxDefinitionBytes) throw PICSError("file too large");
        return dash::json_parse(dash::read_file(file));
    } catch (const std::exception& e) {
        throw PICSError("Unable to read the model definition " + file.string() + ": " + e.what());
    }
}

// The error text of a JSON definition: schema line, then the library's validation text, then a
// model id that differs from the file's (its sheet would stand under the wrong id).
std::string json_definition_errors(const ModelSchema& schema, const Json& def, const DefFile& f) {
    std::string text;
    if (!schema.check(def).empty()) text += kSchemaErrorLine;
    text += korvane2::mdef::validate_model_def(def);
    const Json id = def.is_object() ? def.value(korvane2::mdef::ID, Json()) : Json();
    if (text.empty() && id != Json(f.model_id))
        text = "Model id " + dash::json_dumps(id) + " does not match the file name " +
               f.path.filename().string();
    return text;
}

// The definition of one workbook sheet, checked against the schema and the library.
Json checked_sheet(korvane2::ModelWorkbook& wb, const ModelSchema& schema,
                   const std::string& sheet) {
    Json def = wb.from_xlsx(sheet);
    const std::string violations = schema.check(def);
    if (!violations.empty())
        throw PICSError("Model " + sheet + " does not satisfy the model schema:\n" + violations);
    const std::string text = korvane2::mdef::validate_model_def(def);
    if (!text.empty()) {
        const std::string msg = "Validation error for model " + sheet + ":\n" + text;
        std::cout << msg << std::endl;
        throw ModelValidationError(msg);
    }
    return def;
}

bool is_whole_number(const std::string& title) {
    return !title.empty() && title.find_first_not_of("0123456789") == std::string::npos;
}

// "<id> Error": the library's sheet of a model whose definition had errors.
bool is_error_sheet(const std::string& title) {
    const std::string suffix = korvane2::MODEL_WB_ERROR_SUFFIX;
    return title.ends_with(suffix) &&
           is_whole_number(title.substr(0, title.size() - suffix.size()));
}

// Library failures (unreadable workbook, a sheet outside the layout) reach the route as PICS
// failures with the library's text.
template <class F>
auto library(F&& f) {
    try {
        return f();
    } catch (const PICSError&) {
        throw;
    } catch (const std::exception& e) {
        throw PICSError(e.what());
    }
}

}  // namespace

struct ModelSchema::Impl {
    nlohmann::json doc;  // the parsed schema keeps references into it
    valijson::Schema schema;
};

ModelSchema::ModelSchema(const fs::path& exe_dir) : impl_(std::make_unique<Impl>()) {
    const fs::path file = model_schema_path(exe_dir);
    try {
        if (fs::file_size(file) > kMaxSchemaBytes) throw PICSError("file too large");
        impl_->doc = dash::json_parse(dash::read_file(file));
        valijson::SchemaParser parser;
        valijson::adapters::NlohmannJsonAdapter adapter(impl_->doc);
        parser.populateSchema(adapter, impl_->schema);
    } catch (const std::exception& e) {
        throw PICSError("Unable to read the model schema " + file.string() + ": " + e.what());
    }
}

ModelSchema::~ModelSchema() = default;

std::string ModelSchema::check(const Json& def) const {
    nlohmann::json doc = def;
    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter adapter(doc);
    if (validator.validate(impl_->schema, adapter, &results)) return {};
    std::string out;
    valijson::ValidationResults::Error err;
    while (results.popError(err)) {
        std::string where;
        for (const auto& c : err.context) where += c;
        out += (out.empty() ? "" : "\n") + where + ": " + err.description;
    }
    return out.empty() ? "the definition does not satisfy the schema" : out;
}

fs::path model_schema_path(const fs::path& exe_dir) {
    return exe_dir / "tests" / "schemas" / "models_schema.json";
}

void models_to_wb(const fs::path& models_dir, const std::string& wb_filename,
                  const fs::path& exe_dir) {
    const ModelSchema schema(exe_dir);
    korvane2::ModelWorkbook wb;
    Form form = Form::json;
    const std::vector<DefFile> files = definition_files(models_dir, form);
    if (files.empty()) throw CreatePICSError("No models found in the directory");
    for (const auto& f : files) {
        if (form == Form::xml) {
            library([&] { wb.to_xlsx(korvane2::xdef::from_xdef_file(f.path)); });
            continue;
        }
        const Json def = read_json_definition(f.path);
        const std::string errors = json_definition_errors(schema, def, f);
        library([&] {
            if (errors.empty())
                wb.to_xlsx(def);
            else
                wb.create_error_sheet(f.model_id, errors);
        });
    }
    library([&] { wb.save(with_xlsx(wb_filename)); });
}

void wb_to_models(const std::string& wb_filename, const fs::path& models_dir,
                  const fs::path& exe_dir) {
    const ModelSchema schema(exe_dir);
    auto wb = library([&] { return std::make_unique<korvane2::ModelWorkbook>(wb_filename); });
    if (!fs::is_directory(models_dir)) throw PICSError("Folder not found: " + models_dir.string());
    const std::vector<std::string> sheets = library([&] { return wb->sheet_names(); });
    for (std::size_t i = 1; i < sheets.size(); ++i) {
        if (is_error_sheet(sheets[i])) continue;
        const Json def = library([&] { return checked_sheet(*wb, schema, sheets[i]); });
        library([&] { return korvane2::mdef::to_json_file(def, models_dir); });
    }
}

void wb_to_wb(const std::string& wb_filename, const std::string& wb2_filename,
              const fs::path& exe_dir) {
    const ModelSchema schema(exe_dir);
    auto in = library([&] { return std::make_unique<korvane2::ModelWorkbook>(wb_filename); });
    korvane2::ModelWorkbook out;
    std::optional<ModelValidationError> stopped;
    for (const auto& sheet : library([&] { return in->sheet_names(); })) {
        if (!is_whole_number(sheet)) continue;
        try {
            const Json def = library([&] { return checked_sheet(*in, schema, sheet); });
            library([&] { out.to_xlsx(def); });
        } catch (const ModelValidationError& e) {
            stopped = e;
            break;
        }
    }
    library([&] { out.save(with_xlsx(wb2_filename)); });
    if (stopped) throw *stopped;
}

}  // namespace dash::kovalib::gen_models
