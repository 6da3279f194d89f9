// The JSON schema of the definition format and its check with valijson.
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include "korvane2/model_defs.hpp"

namespace korvane2 {
namespace {

constexpr const char* kSchema = R"json({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "Korvane model definition",
  "type": "object",
  "required": ["id", "group"],
  "properties": {
    "id": {"type": "integer", "minimum": 1, "maximum": 65534},
    "group": {"$ref": "#/definitions/group"}
  },
  "definitions": {
    "group": {
      "type": "object",
      "required": ["name", "type"],
      "properties": {
        "name": {"type": "string", "minLength": 1},
        "type": {"const": "group"},
        "count": {"anyOf": [{"type": "integer", "minimum": 0}, {"type": "string", "minLength": 1}]},
        "label": {"type": "string"},
        "desc": {"type": "string"},
        "detail": {"type": "string"},
        "comments": {"type": "array", "items": {"type": "string"}},
        "points": {"type": "array", "items": {"$ref": "#/definitions/point"}},
        "groups": {"type": "array", "items": {"$ref": "#/definitions/group"}}
      },
      "additionalProperties": false
    },
    "point": {
      "type": "object",
      "required": ["name", "type"],
      "properties": {
        "name": {"type": "string", "minLength": 1},
        "type": {"enum": ["int16", "int32", "int64", "uint16", "uint32", "uint64", "acc16",
                          "acc32", "acc64", "enum16", "enum32", "bitfield16", "bitfield32",
                          "bitfield64", "float32", "float64", "string", "kovasf", "pad",
                          "count", "ipaddr", "ipv6addr", "eui48"]},
        "size": {"type": "integer", "minimum": 1},
        "sf": {"anyOf": [{"type": "string", "minLength": 1}, {"type": "integer"}]},
        "access": {"enum": ["R", "RW"]},
        "static": {"enum": ["S", "D"]},
        "mandatory": {"enum": ["M", "O"]},
        "units": {"type": "string"},
        "label": {"type": "string"},
        "desc": {"type": "string"},
        "detail": {"type": "string"},
        "comments": {"type": "array", "items": {"type": "string"}},
        "value": {"type": ["integer", "number", "string", "null"]},
        "symbols": {"type": "array", "items": {"$ref": "#/definitions/symbol"}}
      },
      "additionalProperties": false
    },
    "symbol": {
      "type": "object",
      "required": ["name", "value"],
      "properties": {
        "name": {"type": "string", "minLength": 1},
        "value": {"type": "integer"},
        "label": {"type": "string"},
        "desc": {"type": "string"},
        "detail": {"type": "string"}
      },
      "additionalProperties": false
    }
  }
})json";

struct ParsedSchema {
    valijson::Schema schema;
    ParsedSchema() {
        nlohmann::json doc = nlohmann::json::parse(kSchema);
        valijson::SchemaParser parser;
        valijson::adapters::NlohmannJsonAdapter adapter(doc);
        parser.populateSchema(adapter, schema);
    }
};

}  // namespace

const std::string& model_def_schema() {
    static const std::string text = kSchema;
    return text;
}

std::string check_model_def_schema(const Json& def) {
    static const ParsedSchema parsed;  // valijson schemas are read-only once built
    nlohmann::json doc = def;
    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter adapter(doc);
    if (validator.validate(parsed.schema, adapter, &results)) return {};
    std::string out;
    valijson::ValidationResults::Error err;
    while (results.popError(err)) {
        std::string where;
        for (const auto& c : err.context) where += c;
        out += (out.empty() ? "" : "\n") + where + ": " + err.description;
    }
    return out;
}

}  // namespace korvane2
