// kill -9 of the web service while a test runs, then a restart: the result is completed from its
// journal, the running test ends "Stopped" with a line saying the program ended, and a status
// poll that waits for a change answers at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <thread>

#include "base/atomic_file.hpp"
#include "dashboard/results/results.hpp"
#include "support/http_client.hpp"
#include "support/temp_home.hpp"

namespace {

using dash::Json;
namespace fs = std::filesystem;

const std::string SERVICE = std::string(KOVADASH_TEST_BIN_DIR) + "/results_demo_service";

// The demo web service as a child process under `home`.
class Service {
public:
    explicit Service(const fs::path& home) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::setenv("HOME", home.c_str(), 1);
            ::execl(SERVICE.c_str(), SERVICE.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The first line names the URL: "serving http://127.0.0.1:<port>/".
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        std::smatch m;
        if (std::regex_search(line, m, std::regex(":([0-9]+)/"))) port_ = static_cast<unsigned short>(std::stoi(m[1]));
    }
    ~Service() { kill(SIGTERM); }
    void kill(int sig) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    unsigned short port() const { return port_; }
    kovadash_test::HttpReply get(const std::string& t) const { return kovadash_test::http(port_, "GET", t); }
    kovadash_test::HttpReply post(const std::string& t, const std::string& b) const {
        return kovadash_test::http(port_, "POST", t, b);
    }

private:
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

// A request that may never be answered: the reply, or nullopt after `limit`.
std::optional<kovadash_test::HttpReply> get_within(unsigned short port, const std::string& target,
                                                   std::chrono::seconds limit) {
    auto promise = std::make_shared<std::promise<kovadash_test::HttpReply>>();
    auto future = promise->get_future();
    std::thread([promise, port, target] {
        try {
            promise->set_value(kovadash_test::http(port, "GET", target));
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    }).detach();
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

TEST(Restart, KillDuringATestThenRestartEndsItStoppedAndPollsAnswer) {
    kovadash_test::TempHome home;
    std::string rid;
    size_t ticks_seen = 0;
    {
        Service first(home.path());
        ASSERT_NE(first.port(), 0);
        Json tree = first.get("/runnables/demo").json();
        ASSERT_TRUE(tree.is_object());
        rid = first.post("/runq", dash::json_dumps(tree)).json().get<std::string>();
        // Wait until the slow test has logged a few ticks.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const Json state = first.get("/results/status/" + rid + "/demo/slow?log_index=0&status=x").json();
            if (state.is_object() && state["log"].size() >= 3) {
                ticks_seen = state["log"].size();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_GE(ticks_seen, 3u);
        first.kill(SIGKILL);
    }
    Service second(home.path());
    ASSERT_NE(second.port(), 0);
    // The page's poll: it last saw "Running" and all the lines it had.
    const auto reply = get_within(second.port(),
                                  "/results/status/" + rid + "/demo/slow?log_index=" +
                                      std::to_string(ticks_seen) + "&status=Running",
                                  std::chrono::seconds(30));
    ASSERT_TRUE(reply) << "the status poll did not answer";
    const Json state = reply->json();
    EXPECT_EQ(state["status"], "Stopped");
    ASSERT_FALSE(state["log"].empty());
    EXPECT_EQ(state["log"].back()["msg"], std::string(dash::results::INTERRUPTED_MESSAGE));

    const Json record = second.get("/results/" + rid).json();
    EXPECT_EQ(record["stopped"], true);
    EXPECT_EQ(record["target"]["status"], "Stopped");
    EXPECT_EQ(record["target"]["members"][0]["status"], "Pass");
    const Json& slow = record["target"]["members"][1];
    EXPECT_EQ(slow["status"], "Stopped");
    // Every line the first process served is in the files, and the program's end after them.
    ASSERT_GE(slow["log"].size(), ticks_seen + 1);
    for (size_t i = 0; i < ticks_seen; ++i) EXPECT_EQ(slow["log"][i]["msg"], "tick " + std::to_string(i + 1));
    fs::path rlt;
    for (const auto& e : fs::recursive_directory_iterator(home.path()))
        if (e.path().filename() == rid + ".rlt") rlt = e.path();
    ASSERT_FALSE(rlt.empty());
    EXPECT_EQ(dash::json_parse(dash::read_file(rlt)), record);
    EXPECT_FALSE(fs::exists(fs::path(rlt).replace_extension(".jnl")));
}

}  // namespace
