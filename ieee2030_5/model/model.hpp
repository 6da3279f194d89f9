#pragma once
// The IEEE 2030.5 resource model in one include.
#include "ieee2030_5/model/catalogue.hpp"    // IWYU pragma: export
#include "ieee2030_5/model/dict_text.hpp"    // IWYU pragma: export
#include "ieee2030_5/model/element.hpp"      // IWYU pragma: export
#include "ieee2030_5/model/errors.hpp"       // IWYU pragma: export
#include "ieee2030_5/model/identity.hpp"     // IWYU pragma: export
#include "ieee2030_5/model/names.hpp"        // IWYU pragma: export
#include "ieee2030_5/model/value.hpp"        // IWYU pragma: export
