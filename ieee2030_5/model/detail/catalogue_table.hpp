#pragma once
// The raw descriptor table of the resource classes, as the generator writes it
// (ieee2030_5/model/gen/). Read only by catalogue.cpp, which resolves bases and families.
#include <cstddef>

namespace ieee2030_5::detail {

struct ElementDesc {
    const char* name;
    const char* type;        ///< a class of the model or an "xs:" type
    const char* min_occurs;  ///< "0" or "1"
    const char* max_occurs;  ///< "1", "10" or "unbounded"
    bool complex;            ///< the member holds objects of class `type`
};

struct AttributeDesc {
    const char* name;
    const char* use;            ///< "required" or "optional"
    const char* type;           ///< "xs:anyURI", a primitive or a simple type
    const char* default_text;   ///< nullptr when the attribute has no default
};

struct ClassDesc {
    const char* name;
    const char* base;  ///< "Base" for the roots of the element hierarchy
    const ElementDesc* elements;
    std::size_t element_count;
    const AttributeDesc* attributes;
    std::size_t attribute_count;
};

struct SimpleTypeDesc {
    const char* name;
    const char* primitive;
};

/// Element classes, every base before the classes derived from it.
extern const ClassDesc catalogue_classes[];
extern const std::size_t catalogue_class_count;
extern const SimpleTypeDesc catalogue_simple_types[];
extern const std::size_t catalogue_simple_type_count;

}  // namespace ieee2030_5::detail
