// The IEEE 2030.5 XML reader: any bytes give an object or a model error; what was read
// writes as a document that reads back, and writing what was read back is a fixed point
// (the first write may normalise: an empty text is written in the short form, read as null).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ieee2030_5/model/element.hpp"
#include "ieee2030_5/model/errors.hpp"

namespace {

using namespace ieee2030_5;

std::string write(const Object& obj) {
    if (const Element* e = obj.as_element()) return e->to_xml_str(namespace_root_attributes());
    return obj.as_value()->to_xml_str(std::string(obj.type_name())).value_or("");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string doc(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<Object> obj;
    try {
        obj = parse_content(doc);
    } catch (const ModelError&) {
        return 0;
    }
    if (!obj) return 0;
    if (const Element* e = obj->as_element()) {
        (void)e->to_dict_str();
        if (parse_content(e->to_xml_str({}, true))->as_element()->to_xml_str() != e->to_xml_str())
            __builtin_trap();
    }
    const std::string first = write(*obj);
    if (first.empty()) return 0;  // a value root without text holds null
    auto again = parse_content(first);
    const std::string second = write(*again);
    if (second.empty()) return 0;
    if (write(*parse_content(second)) != second) __builtin_trap();
    return 0;
}
