#pragma once
// Value ranges of a generated PICS workbook and the parameter pre-fill of its electrical setup
// sheet: the default profile of ranges for models 1 and 701 to 714, narrowed by the ratings of
// the device's model 702 and its performance categories.
#include <array>
#include <string_view>
#include <utility>

#include "base/json_text.hpp"
#include "korvane2/device.hpp"

namespace dash::kovalib::pics {

/// The default profile: model id text -> entries. Plain entries are keyed by point path
/// ({"min", "max"}); the curve and control tables of models 705 to 712 are grouped under "Crv"
/// ("MustTrip" inside it) or "Ctl", with "Pt" holding lists by point number.
const Json& defaults();

/// The default profile of a model id, or null when there is none.
Json get_model_profile(long long model_id);

/// Builds the min/max table of `device` into `table` (cleared first): model id text -> point
/// path -> {"min", "max"} (either may be null: an empty cell). Models without a profile get no
/// entry. @throws PICSError when the device's model 702 lacks a rating point or a profile entry
/// is missing; the models handled before the failure keep their entries in `table`.
void set_model_min_max_default(korvane2::Device& device, Json& table);

/// IEEE 1547 parameter name of a project's parameter definitions -> model 702 point.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10> MODELS_PARAM_MAP{{
    {"Prated", "WMaxRtg"},
    {"Srated", "VAMaxRtg"},
    {"Qrated_inj", "VarMaxInjRtg"},
    {"Qrated_abs", "VarMaxAbsRtg"},
    {"VN", "VNomRtg"},
    {"VH", "VMaxRtg"},
    {"VL", "VMinRtg"},
    {"norm_op_cat_v", "NorOpCatRtg"},
    {"norm_op_cat_d", "AbnOpCatRtg"},
    {"Irated", "AMaxRtg"},
}};

}  // namespace dash::kovalib::pics
