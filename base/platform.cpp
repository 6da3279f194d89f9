#include "base/platform.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace dash::platform {
namespace {

std::mutex g_mutex;
fs::path g_program_dir;
std::function<bool(const std::string&)> g_opener;
thread_local std::string t_thread_name;

bool xdg_open(const std::string& target) {
    try {
        pid_t pid = spawn_process("xdg-open", {target});
        // Reap it in the background so no zombie is left behind.
        std::thread([pid] { int st = 0; waitpid(pid, &st, 0); }).detach();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

fs::path program_dir() {
    std::lock_guard lock(g_mutex);
    if (!g_program_dir.empty()) return g_program_dir;
    if (const char* env = std::getenv("KOVADASH_PROGRAM_DIR"); env && *env) return fs::path(env);
    return fs::path(KOVADASH_DEFAULT_PROGRAM_DIR);
}

void set_program_dir(const fs::path& dir) {
    std::lock_guard lock(g_mutex);
    g_program_dir = dir;
}

fs::path home_dir() {
    if (const char* env = std::getenv("HOME"); env && *env) return fs::path(env);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return {};
}

fs::path documents_dir() {
    const fs::path home = home_dir();
    fs::path cfg_home = home / ".config";
    if (const char* env = std::getenv("XDG_CONFIG_HOME"); env && *env) cfg_home = env;
    std::ifstream in(cfg_home / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DOCUMENTS_DIR=";
        if (line.rfind(key, 0) != 0) continue;
        std::string v = line.substr(key.size());
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (v.rfind("$HOME", 0) == 0) v = home.string() + v.substr(5);
        if (!v.empty() && v != home.string() && v != home.string() + "/") return fs::path(v);
    }
    return home / "Documents";
}

bool open_with_default(const std::string& target) {
    std::function<bool(const std::string&)> opener;
    {
        std::lock_guard lock(g_mutex);
        opener = g_opener;
    }
    return opener ? opener(target) : xdg_open(target);
}

void set_opener(std::function<bool(const std::string&)> opener) {
    std::lock_guard lock(g_mutex);
    g_opener = std::move(opener);
}

pid_t spawn_process(const std::string& exe, const std::vector<std::string>& args) {
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(exe);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = exe.find('/') == std::string::npos
                       ? posix_spawnp(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ)
                       : posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + exe);
    return pid;
}

fs::path self_exe() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

int terminate_and_wait(pid_t pid, int sig) {
    if (pid <= 0) return -1;
    ::kill(pid, sig);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

void set_thread_name(const std::string& name) {
    t_thread_name = name;
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string thread_name() {
    if (!t_thread_name.empty()) return t_thread_name;
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

void redirect_stderr(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    if (::dup2(fd, STDERR_FILENO) < 0) {
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "dup2 stderr");
    }
    ::close(fd);
}

}  // namespace dash::platform
