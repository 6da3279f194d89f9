#pragma once
// A temporary HOME for one test: created fresh, set as $HOME, removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>

namespace kovadash_test {

class TempDir {
public:
    explicit TempDir(const std::string& tag = "kd") {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                (tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// Sets $HOME to a fresh folder for the lifetime of the object and restores it afterwards.
class TempHome {
public:
    TempHome() : dir_("kd-home") {
        if (const char* h = std::getenv("HOME")) old_ = h;
        ::setenv("HOME", dir_.path().c_str(), 1);
    }
    ~TempHome() {
        if (old_.empty()) ::unsetenv("HOME");
        else ::setenv("HOME", old_.c_str(), 1);
    }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string old_;
};

}  // namespace kovadash_test
