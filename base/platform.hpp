#pragma once
// Platform layer: the services the program needs of the desktop and the operating system.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace dash::platform {

namespace fs = std::filesystem;

/// The folder that carries the program's data files ("templates", "static", "models", ...).
/// Defaults to the build's source root; KOVADASH_PROGRAM_DIR in the environment or
/// set_program_dir() overrides it.
fs::path program_dir();
void set_program_dir(const fs::path& dir);

/// The user's home folder ($HOME, else the account's entry). Empty when neither is known.
fs::path home_dir();

/// The user's documents folder: XDG_DOCUMENTS_DIR of ~/.config/user-dirs.dirs, else ~/Documents.
fs::path documents_dir();

/// Opens a URL or a file with the desktop's default program (xdg-open, started with an argument
/// vector, never through a shell). Returns false when the program could not be started.
bool open_with_default(const std::string& target);
/// Replaces the opener (tests); an empty function restores xdg-open.
void set_opener(std::function<bool(const std::string&)> opener);

/// Starts `exe` with `args` as a child process (argument vector, no shell); returns its pid.
/// @throws std::system_error when the process cannot be started.
pid_t spawn_process(const std::string& exe, const std::vector<std::string>& args);
/// The path of the running executable (/proc/self/exe).
fs::path self_exe();
/// Sends `sig` to `pid` and waits until it has ended; returns its wait status.
int terminate_and_wait(pid_t pid, int sig);

/// Names the calling thread (the kernel keeps the first 15 characters; thread_name() keeps all).
void set_thread_name(const std::string& name);
std::string thread_name();

/// Sends the process's standard error stream to `path` (created or truncated).
/// @throws std::system_error when the file cannot be opened.
void redirect_stderr(const fs::path& path);

}  // namespace dash::platform
