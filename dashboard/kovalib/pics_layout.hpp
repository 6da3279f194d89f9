#pragma once
// The PICS workbook's layout: sheet titles and column numbers (from 1, column A) shared by the
// PICS writer, the PICS reader, the runnables and the lab projects' PICS import.
#include <array>
#include <string_view>

namespace dash::kovalib::pics {

inline constexpr std::string_view INSTRUCTIONS_TAB_TITLE = "Instructions";
inline constexpr std::string_view ERRORS_TAB_TITLE = "Errors";
inline constexpr std::string_view PRODUCT_AND_TESTING_INFO_TAB_TITLE = "Product and Testing Info";
inline constexpr std::string_view TDEF_TAB_TITLE = "Test Lab Settings";
inline constexpr std::string_view PDEF_TAB_TITLE = "IEEE 1547 Electrical Test Setup";

// Model sheets (one per model, titled with the model id).
inline constexpr int COL_ADDRESS = 1;
inline constexpr int COL_POINT = 2;
inline constexpr int COL_SUBVALUE = 3;
inline constexpr int COL_VALUE = 4;
inline constexpr int COL_RW = 5;
inline constexpr int COL_MIN = 6;
inline constexpr int COL_MAX = 7;
inline constexpr int COL_NOTES = 8;
inline constexpr std::array<std::string_view, 8> MODEL_SHEET_HEADERS = {
    "Address", "Point", "Subvalue", "Value", "R/W", "Min", "Max", "Conformance Notes"};

// "Test Lab Settings".
inline constexpr int TDEF_COL_NAME = 1;
inline constexpr int TDEF_COL_LABEL = 2;
inline constexpr int TDEF_COL_PARAM_NAME = 3;
inline constexpr int TDEF_COL_PARAM_LABEL = 4;
inline constexpr int TDEF_COL_PARAM_VALUE = 5;
inline constexpr std::string_view TDEF_ENABLED_PARAM_NAME = "_ENABLED";
inline constexpr std::string_view TDEF_ENABLED_LABEL =
    "Set to True if this is an active target configuration.";

// "IEEE 1547 Electrical Test Setup".
inline constexpr int PDEF_COL_TEST_CATEGORY_NAME = 1;
inline constexpr int PDEF_COL_NAME = 2;
inline constexpr int PDEF_COL_LABEL = 3;
inline constexpr int PDEF_COL_PARAM_NAME = 4;
inline constexpr int PDEF_COL_PARAM_LABEL = 5;
inline constexpr int PDEF_COL_PARAM_UNIT = 6;
inline constexpr int PDEF_COL_PARAM_VALUE = 7;

inline constexpr std::string_view PROJECT_IEEE_1547_1_CLAUSE_5_6 = "ieee_1547_1_clause_5_6";
inline constexpr std::string_view PROJECT_IEEE_1547_1_CLAUSE_6_COMM = "ieee_1547_1_clause_6_comm";
inline constexpr std::array<std::string_view, 2> PROJECT_TYPES = {
    PROJECT_IEEE_1547_1_CLAUSE_5_6, PROJECT_IEEE_1547_1_CLAUSE_6_COMM};

}  // namespace dash::kovalib::pics
