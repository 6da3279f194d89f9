#pragma once
// The web-service process: start-up of the shared state of every subsystem in its fixed order,
// then the HTTP server on 127.0.0.1:8444 until the process ends.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "dashboard/web/app.hpp"

namespace dash::service {

namespace fs = std::filesystem;

/// Where the subsystems plug into start-up. Each is optional; an empty one is skipped.
struct StartupSeams {
    /// Sets the model-definition search path of the model library.
    std::function<void(const std::vector<fs::path>&)> set_model_defs_path;
    /// Loads the target-definition plug-ins; returns the registry for the log line.
    std::function<Json()> load_target_defs;
    /// The project-template listing: name -> {template, enabled}, in listing order.
    std::function<Json()> get_project_templates;
    /// Starts the command-script service thread at addr:port (throws when it cannot start).
    std::function<void(const std::string&, int)> start_cmds_service;
};
StartupSeams& seams();

/// The project templates handed to the index page: [{id, label, enabled}].
Json proj_templates();
/// Rebuilds proj_templates from the listing (enabled is the negation of the listing's flag).
void get_proj_templates();

/// Copies the tree `from` into `to`, overwriting files of the same name and keeping the others.
void merge_tree(const fs::path& from, const fs::path& to);

/// Start-up step 3: merges "dureza_models" into "models" and makes "models" the one folder of
/// the model-definition search path.
void setup_model_defs(const fs::path& exe);

/// Start-up step 6: starts the command-script service thread through its seam and logs
/// "Command script thread started", or the failure; without a service nothing is started.
void start_cmds_thread(const std::string& addr, int port);

/// The ports the pages are rendered with: the dashboard's bound port (0 until it listens) and
/// the command-script service's bound port (its default until the service listens).
unsigned short dashboard_port();
void set_dashboard_port(unsigned short port);
int cmds_port();
void set_cmds_port(int port);

/// Adds the application's own routes ("/" and "/static/...") and every route family to `app`.
void add_routes(web::App& app);

struct RunOptions {
    std::string addr = "127.0.0.1";
    int port = 8444;
    int cmds_port = 9444;  ///< port of the command-script service
    fs::path exe_dir;
    /// Called once the server listens, with its bound port.
    std::function<void(unsigned short)> on_listening;
};

/// Start-up steps 1-8; serves until the process ends or a SIGINT/SIGTERM arrives. A failure of
/// a start-up step is written to the error stream and returns non-zero.
int run(const RunOptions& options);

}  // namespace dash::service
