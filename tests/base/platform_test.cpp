#include "base/platform.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace dash::platform;

TEST(Platform, DocumentsFolderFollowsUserDirsElseDocuments) {
    kovadash_test::TempHome home;
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(documents_dir(), home.path() / "Documents");
    fs::create_directories(home.path() / ".config");
    std::ofstream(home.path() / ".config" / "user-dirs.dirs")
        << "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    EXPECT_EQ(documents_dir(), home.path() / "Dokumente");
    EXPECT_EQ(home_dir(), home.path());
}

TEST(Platform, OpenerIsReplaceable) {
    std::string seen;
    set_opener([&](const std::string& t) { seen = t; return true; });
    EXPECT_TRUE(open_with_default("http://localhost:8444"));
    EXPECT_EQ(seen, "http://localhost:8444");
    set_opener({});
}

TEST(Platform, SpawnPassesArgumentsWithoutAShell) {
    kovadash_test::TempDir dir;
    const fs::path out = dir.path() / "out";
    // A shell would expand `$(...)` and `;`; an argument vector hands them over unchanged.
    pid_t pid = spawn_process("/bin/sh", {"-c", "printf '%s' \"$1\" > \"$2\"", "sh",
                                          "a; $(echo no) `x`", out.string()});
    int st = 0;
    waitpid(pid, &st, 0);
    std::ifstream in(out);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(s, "a; $(echo no) `x`");
    EXPECT_THROW(spawn_process("/no/such/program", {}), std::system_error);
}

TEST(Platform, TerminateEndsTheChild) {
    pid_t pid = spawn_process("sleep", {"30"});
    const int st = terminate_and_wait(pid, SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(st));
}

TEST(Platform, ThreadNameKeepsTheFullName) {
    std::string got;
    std::thread([&] { set_thread_name("ieee20305_server"); got = thread_name(); }).join();
    EXPECT_EQ(got, "ieee20305_server");
}
