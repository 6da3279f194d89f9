// A stand-in for the outside DNP3 agent: "-ip ADDRESS -p PORT". It prints a few lines on both
// streams, listens on ADDRESS:PORT (0: any free port, printed) and answers each request frame
// (0x02 JSON 0x03) with 0x02 {"status": "ok", "request": <the request>} 0x03; "stop" ends it.
// FAKE_AGENT_MODE: "exit" fails at once, "ignore_term" ignores SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void out(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

void err(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// Serves one connection until it closes; returns true when a "stop" request came.
bool serve(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\x03')) != std::string::npos) {
            const size_t start = pending.find('\x02');
            std::string req = start < end ? pending.substr(start + 1, end - start - 1) : "";
            pending.erase(0, end + 1);
            out("request " + req);
            const std::string reply = "\x02{\"status\": \"ok\", \"request\": " + req + "}\x03";
            if (::write(fd, reply.data(), reply.size()) < 0) return false;
            if (req.find("\"op\": \"stop\"") != std::string::npos) return true;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string ip, port;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "-ip") == 0)
            ip = argv[i + 1];
        else if (std::strcmp(argv[i], "-p") == 0)
            port = argv[i + 1];
    }
    const char* mode_env = std::getenv("FAKE_AGENT_MODE");
    const std::string mode = mode_env ? mode_env : "";
    if (mode == "exit" || ip.empty() || port.empty()) {
        err("fatal: cannot reach the outstations");
        return 2;
    }
    if (mode == "ignore_term") ::signal(SIGTERM, SIG_IGN);

    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 ||
        ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 4) != 0) {
        err("fatal: cannot listen on " + ip + ":" + port);
        return 3;
    }
    socklen_t len = sizeof addr;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
    out("fake agent listening on " + ip + ":" + std::to_string(ntohs(addr.sin_port)));
    out("");
    out("   padded line\t ");
    out("bad \xff byte");
    err("warning from fake agent");
    for (;;) {
        const int fd = ::accept(ls, nullptr, nullptr);
        if (fd < 0) continue;
        const bool stop = serve(fd);
        ::close(fd);
        if (stop) {
            out("stopping");
            return 0;
        }
    }
}
