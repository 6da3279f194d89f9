#pragma once
// Build-profile constants: labels, version, ports and the names of files and folders.
#include <array>
#include <string_view>

namespace dash::constants {

inline constexpr std::string_view BUILD_ID = "Korvane_Dashboard";
inline constexpr std::string_view APPLICATION_LABEL = "Korvane Dashboard by Halvorn";
inline constexpr std::string_view SUPPORT_EMAIL = "support@halvorn.example";
inline constexpr std::string_view VERSION = "3.4.7";

inline constexpr int DEFAULT_PORT = 8444;
inline constexpr int DEFAULT_CMDS_PORT = 9444;
inline constexpr int DEFAULT_SERVER_PORT_2030_5 = 8443;
inline constexpr int DEFAULT_LOG_PORT_2030_5 = 9997;
inline constexpr int DEFAULT_LOG_PORT_DNP3 = 9998;

inline constexpr std::string_view SPLASH_INTRO_TEXT =
    "Welcome to Korvane Dashboard by Halvorn Corp.\n"
    "As a valued member of the Korvane Alliance, your feedback will contribute to the "
    "development of this technology and will be reflected in upcoming releases.\n"
    "\n"
    "Use your web browser to access the interface at:";

inline constexpr std::string_view CONFIG_APP_NAME = "Korvane Dashboard by Halvorn";
inline constexpr std::string_view CONFIG_FILE_NAME = "config.json";
inline constexpr std::string_view LOG_FILE_NAME = "hvndashboard";

// Folder lists joined below the user's home folder.
inline constexpr std::array<std::string_view, 3> DEFAULT_CONFIG_PATH = {"AppData", "Local",
                                                                       CONFIG_APP_NAME};
inline constexpr std::array<std::string_view, 4> DEFAULT_RESULTS_DIR = {
    "AppData", "Local", CONFIG_APP_NAME, "Results"};
inline constexpr std::array<std::string_view, 1> DEFAULT_RUNNABLES_PATH = {"runnables"};
inline constexpr std::array<std::string_view, 5> DEFAULT_COMMAND_SCRIPTS_DIR = {
    "AppData", "Local", CONFIG_APP_NAME, "Command Scripts", "IEEE1547"};
inline constexpr std::array<std::string_view, 5> DEFAULT_COMMAND_SCRIPTS_RESULTS_DIR = {
    "AppData", "Local", CONFIG_APP_NAME, "Command Scripts", "Results"};

}  // namespace dash::constants
