#pragma once
// Shared helpers of the PICS tests: the source tree and running a command line.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace pics_test {

inline std::filesystem::path source_dir() { return KOVADASH_SOURCE_DIR; }

/// Runs `cmd` through the shell; its exit status, or -1 when it did not exit.
inline int run(const std::string& cmd) {
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace pics_test
