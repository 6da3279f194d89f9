#include "dashboard/web/server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <functional>
#include <mutex>
#include <thread>

#include "base/db_logging.hpp"
#include "base/platform.hpp"
#include "dashboard/web/detail/header_checks.hpp"
#include "dashboard/web/detail/request_target.hpp"

namespace dash::web {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t HEADER_LIMIT = 64 * 1024;
constexpr int MAX_IO_THREADS = 4;
// A reply up to this size goes out in one write, under the request's deadline.
constexpr std::size_t SMALL_FILE = 64 * 1024;

// Threads that may outlive a bounded wait: each one counts itself out when its body ends, so
// the owner can wait with a deadline and leave behind (detach) the ones still busy.
class ThreadGroup {
public:
    void spawn(std::function<void()> body) {
        {
            std::lock_guard lock(mutex_);
            ++running_;
        }
        threads_.emplace_back([this, body = std::move(body)] {
            body();
            std::lock_guard lock(mutex_);
            --running_;
            done_.notify_all();
        });
    }
    /// Joins every thread that ends before `deadline`; returns how many were left behind.
    std::size_t join_until(std::chrono::steady_clock::time_point deadline) {
        std::size_t left = 0;
        {
            std::unique_lock lock(mutex_);
            done_.wait_until(lock, deadline, [&] { return running_ == 0; });
            left = running_;
        }
        for (auto& t : threads_) {
            if (!t.joinable()) continue;
            if (left) t.detach();
            else t.join();
        }
        return left;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t running_ = 0;
    std::vector<std::thread> threads_;
};

// The handler pool: a FIFO of jobs and a fixed set of threads. Handlers that block hold only a
// pool thread; the connection threads go on serving.
class HandlerPool {
public:
    /// `keep` is held by every pool thread: what the jobs and the pool itself live in.
    void start(int n, std::shared_ptr<void> keep) {
        for (int i = 0; i < n; ++i)
            threads_.spawn([this, keep] {
                platform::set_thread_name("http-worker");
                run();
            });
    }
    void submit(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            // After stop a job is kept, never run: destroying it here would end the coroutine
            // that is submitting it from inside.
            jobs_.push_back(std::move(job));
            if (stopped_) return;
        }
        cv_.notify_one();
    }
    /// Drops the jobs not yet started and waits for the running ones until `deadline`.
    std::size_t stop(std::chrono::steady_clock::time_point deadline) {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            dropped.swap(jobs_);
        }
        cv_.notify_all();
        dropped.clear();
        return threads_.join_until(deadline);
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
                if (stopped_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                job();
            } catch (const std::exception& e) {
                log(std::string("HTTP handler pool: ") + e.what());
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopped_ = false;
    ThreadGroup threads_;
};

using Clock = std::chrono::steady_clock;
constexpr auto SWEEP_INTERVAL = std::chrono::seconds(1);

// The deadline of one connection. The loop's sweep closes the connections whose deadline has
// passed, so a request costs no timer of its own (arming and cancelling a timer per read and
// per write would reprogram the loop's timer twice a request).
struct Deadline {
    tcp::socket* socket = nullptr;
    Clock::time_point at = Clock::time_point::max();
    void after(Clock::duration d) { at = Clock::now() + d; }
    void never() { at = Clock::time_point::max(); }
};

// What a loop keeps of its connections; touched only on that loop's thread.
struct LoopState {
    std::list<Deadline*> deadlines;
};

// sendfile has no MSG_NOSIGNAL: writing to a peer that went away raises SIGPIPE, which would
// end the process. The connection threads keep the signal blocked for their whole life, so a
// send costs no mask changes; one that failed has the signal it raised (even a call that sent
// part of the data before it met the closed connection raises it) taken back. On any other
// thread the signal is blocked around the call, and one pending before is left alone.
thread_local bool sigpipe_blocked_here = false;

void block_sigpipe_on_this_thread() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigpipe_blocked_here = ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr) == 0;
}

void take_back_sigpipe(const sigset_t& pipe_set) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
}

ssize_t sendfile_without_sigpipe(int socket, int fd, off_t* offset, std::size_t count) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    if (sigpipe_blocked_here) {
        const ssize_t k = ::sendfile(socket, fd, offset, count);
        // Only EPIPE raises the signal, and then this thread's own one is taken first; after any
        // other error a SIGPIPE pending would be the process's, someone else's to take.
        if (k < 0 && errno == EPIPE) {
            const int err = errno;
            take_back_sigpipe(pipe_set);
            errno = err;
        }
        return k;
    }
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigset_t pending;
    sigemptyset(&pending);
    const bool was_pending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    const ssize_t k = ::sendfile(socket, fd, offset, count);
    const int err = errno;
    if (!was_pending && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE))
        take_back_sigpipe(pipe_set);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return k;
}

// The processors this process may run on (its affinity mask; a pinned process gets fewer loops).
int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return static_cast<int>(std::thread::hardware_concurrency());
}

bool out_of_descriptors(const beast::error_code& ec) {
    return ec == net::error::no_descriptors ||
           ec == boost::system::errc::too_many_files_open_in_system ||
           ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

// `text` is `name`, ":" and `port` in decimal (asked on every request: no allocation).
bool is_name_and_port(std::string_view text, std::string_view name, unsigned short port) {
    if (text.size() <= name.size() || text.substr(0, name.size()) != name ||
        text[name.size()] != ':')
        return false;
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
    return text.substr(name.size() + 1) == std::string_view(digits, end - digits);
}

bool host_is_ours(std::string_view host, unsigned short port) {
    return is_name_and_port(host, "127.0.0.1", port) || is_name_and_port(host, "localhost", port) ||
           (port == 80 && (host == "127.0.0.1" || host == "localhost"));
}

bool origin_is_ours(std::string_view origin, unsigned short port) {
    return is_name_and_port(origin, "http://127.0.0.1", port) ||
           is_name_and_port(origin, "http://localhost", port);
}

// A peek that finds the end of the stream: the peer closed its side (a pipelined request's bytes
// are left in place for the next read).
bool peer_closed(tcp::socket& socket) {
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

std::optional<Response> check_sender(const std::string& method, const std::string& host,
                                     const std::string& origin, unsigned short port,
                                     bool is_upgrade, unsigned short dashboard_port) {
    if (!host_is_ours(host, port)) return Response::text("Forbidden: unknown host", 403);
    const bool changes_state = is_upgrade || method == "POST" || method == "PUT" ||
                               method == "PATCH" || method == "DELETE";
    if (changes_state && !origin.empty()) {
        const unsigned short own = dashboard_port ? dashboard_port : port;
        if (!origin_is_ours(origin, own) && !origin_is_ours(origin, port))
            return Response::text("Forbidden: foreign origin", 403);
    }
    return std::nullopt;
}

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    App& app;
    ServerOptions opts;
    // One event loop per connection thread; a connection lives on one of them, so a request is
    // read, routed and answered without a thread hop unless its handler runs on the pool.
    std::vector<std::unique_ptr<LoopState>> loop_states;  // outlives the loops' coroutines
    std::vector<std::unique_ptr<net::io_context>> loops;
    // Keeps the loops running while they have no connection yet.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> idle_work;
    tcp::acceptor acceptor;
    unsigned short bound_port = 0;
    std::size_t next_loop = 0;
    ThreadGroup io_threads;
    HandlerPool pool;
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    std::condition_variable cv;

    Impl(App& a, ServerOptions o) : app(a), opts(std::move(o)), acceptor(make_loops()) {}

    net::io_context& make_loops() {
        int n = opts.io_threads;
        if (n <= 0) n = std::clamp(usable_cpus(), 1, MAX_IO_THREADS);
        for (int i = 0; i < n; ++i) {
            loop_states.push_back(std::make_unique<LoopState>());
            loops.push_back(std::make_unique<net::io_context>(1));
            idle_work.push_back(net::make_work_guard(*loops.back()));
        }
        return *loops.front();
    }

    // A reply that needs no field beyond its type and length (those the handler checked).
    static bool plain(const Response& r) {
        return r.headers.empty() && r.content_type.find_first_of("\r\n") == std::string::npos;
    }
    static std::string plain_header(const Response& r, unsigned version, bool keep_alive,
                                    std::size_t length) {
        const auto reason = http::obsolete_reason(static_cast<http::status>(r.status));
        char status[16], size[24];
        const auto status_end = std::to_chars(status, status + sizeof status, r.status).ptr;
        const auto size_end = std::to_chars(size, size + sizeof size, length).ptr;
        std::string header;
        header.reserve(96 + reason.size() + r.content_type.size());  // one allocation
        header += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        header.append(status, status_end);
        header += ' ';
        header.append(reason.data(), reason.size());
        header += "\r\nContent-Type: ";
        header += r.content_type;
        if (version == 10 && keep_alive) header += "\r\nConnection: keep-alive";
        if (version != 10 && !keep_alive) header += "\r\nConnection: close";
        header += "\r\nContent-Length: ";
        header.append(size, size_end);
        header += "\r\n\r\n";
        return header;
    }
    [[noreturn]] static void throw_errno() {
        throw boost::system::system_error(
            boost::system::error_code(errno, boost::system::system_category()));
    }

    // Sends what the socket takes now of the header, then of the file `fd` up to `size` (the
    // header held back with MSG_MORE, so a reply leaves as one train); `hdone` and `offset` say
    // how far it got. True when all is out. A file that shrank meanwhile ends the connection, as
    // its announced length cannot be kept.
    static bool send_file_now(int s, std::string_view header, std::size_t& hdone, int fd,
                              off_t& offset, off_t size) {
        while (hdone < header.size()) {
            const ssize_t k = ::send(s, header.data() + hdone, header.size() - hdone,
                                     MSG_DONTWAIT | MSG_NOSIGNAL | (offset < size ? MSG_MORE : 0));
            if (k >= 0)
                hdone += static_cast<std::size_t>(k);
            else if (errno == EAGAIN || errno == EWOULDBLOCK)
                return false;
            else if (errno != EINTR)
                throw_errno();
        }
        while (offset < size) {
            const ssize_t k =
                sendfile_without_sigpipe(s, fd, &offset, static_cast<std::size_t>(size - offset));
            if (k > 0) continue;
            if (k == 0) {
                log("HTTP file shorter than announced; connection closed");
                throw boost::system::system_error(net::error::connection_reset);
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            if (errno != EINTR) throw_errno();
        }
        return true;
    }

    // The rest of a reply of the header and `size` bytes of the file `fd` (not ours to close),
    // waiting for the socket whenever it takes no more.
    static net::awaitable<void> send_file_rest(tcp::socket& stream, std::string_view header,
                                               std::size_t hdone, int fd, off_t offset,
                                               off_t size) {
        while (!send_file_now(stream.native_handle(), header, hdone, fd, offset, size))
            co_await stream.async_wait(tcp::socket::wait_write, net::use_awaitable);
    }

    // The header, then `size` bytes of the open file `fd` (ours to close) straight from the page
    // cache, without a copy through this process.
    net::awaitable<void> send_with_file(tcp::socket& stream, std::string header, int fd,
                                        off_t size) {
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        co_await send_file_rest(stream, header, 0, fd, 0, size);
    }

    // Writes what the socket takes at once of `header` and `body` in one call (the usual case is
    // all of it, so the reply costs no completion round through the loop); returns how much.
    static std::size_t send_now(tcp::socket& stream, std::string_view header, std::string_view body) {
        iovec iov[2] = {{const_cast<char*>(header.data()), header.size()},
                        {const_cast<char*>(body.data()), body.size()}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        const ssize_t sent = ::sendmsg(stream.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) throw_errno();
        return 0;
    }
    // The rest of a reply send_now began, `done` bytes in.
    static net::awaitable<void> send_rest(tcp::socket& stream, std::string_view header,
                                          std::string_view body, std::size_t done) {
        std::array<net::const_buffer, 2> rest{
            net::buffer(header.data(), header.size()) + std::min(done, header.size()),
            net::buffer(body.data(), body.size()) + (done > header.size() ? done - header.size() : 0)};
        co_await net::async_write(stream, rest, net::use_awaitable);
    }
    // A reply of cached file content (no field beyond type and length) written at once from the
    // session without a coroutine of its own. False when it is no such reply (`header` left
    // empty: write_response writes it) or when the socket did not take it whole (`header` set and
    // `done` bytes of it and the body sent: send_rest writes the rest).
    bool try_send_cached(tcp::socket& stream, Deadline& deadline, const Response& r,
                         unsigned version, bool keep_alive, bool head, std::string& header,
                         std::size_t& done) {
        if (!r.shared_body || !plain(r) || r.shared_body->size() > SMALL_FILE) return false;
        header = plain_header(r, version, keep_alive, r.shared_body->size());
        const std::string_view content(r.shared_body->data(), head ? 0 : r.shared_body->size());
        done = send_now(stream, header, content);
        if (done >= header.size() + content.size()) return true;
        deadline.after(opts.write_timeout);
        return false;
    }

    // A reply of a file send_file opened (no field beyond type and length) written at once from
    // the session, header and file in one train. False when it is no such reply (`header` left
    // empty) or when the socket did not take it whole (`header`, `done` and `offset` say how far
    // it got: send_file_rest writes the rest).
    bool try_send_opened(tcp::socket& stream, Deadline& deadline, const Response& r,
                         unsigned version, bool keep_alive, bool head, std::string& header,
                         std::size_t& done, off_t& offset) {
        if (r.shared_body || !r.opened || r.opened->fd() < 0 || !r.file.empty() || !plain(r))
            return false;
        const auto size = static_cast<off_t>(r.opened->size());
        header = plain_header(r, version, keep_alive, static_cast<std::size_t>(size));
        if (send_file_now(stream.native_handle(), header, done, r.opened->fd(), offset,
                          head ? 0 : size))
            return true;
        deadline.after(opts.write_timeout);
        return false;
    }

    // `deadline_set`: the request's read deadline still runs and covers a reply held in memory.
    net::awaitable<void> write_response(tcp::socket& stream, Deadline& deadline, Response r,
                                        unsigned version, bool keep_alive, bool head,
                                        bool deadline_set = false) {
        if (r.shared_body) {
            const std::shared_ptr<const std::string> body = std::move(r.shared_body);
            const std::shared_ptr<OpenFile> source = std::move(r.opened);  // closed once written
            if (!plain(r)) {
                r.body = *body;  // headers of a handler: the general path checks and writes them
            } else {
                // A file's content as the cache holds it: header and body in one write, no copy.
                if (!deadline_set || body->size() > SMALL_FILE) deadline.after(opts.write_timeout);
                std::string header = plain_header(r, version, keep_alive, body->size());
                const std::string_view content(body->data(), head ? 0 : body->size());
                const std::size_t done = send_now(stream, header, content);
                if (done < header.size() + content.size())
                    co_await send_rest(stream, header, content, done);
                co_return;
            }
        }
        if (r.opened || !r.file.empty()) {
            // The file send_file opened (checked regular then), or opened here without blocking
            // on a FIFO or device that replaced the file meanwhile; ours to close either way.
            int fd = -1;
            struct stat st {};
            if (r.opened && r.opened.use_count() == 1) {
                st.st_mode = S_IFREG;
                st.st_size = static_cast<off_t>(r.opened->size());
                fd = r.opened->release();
            } else {
                fd = r.opened ? ::dup(r.opened->fd())
                              : ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
                if (fd >= 0 && ::fstat(fd, &st) != 0) st.st_mode = 0;
            }
            r.opened.reset();
            if (fd < 0 || !S_ISREG(st.st_mode)) {
                if (fd >= 0) ::close(fd);
                co_await write_response(stream, deadline, Response::empty(404), version, keep_alive,
                                        head, deadline_set);
                co_return;
            }
            if (plain(r)) {
                if (!deadline_set || st.st_size > static_cast<off_t>(SMALL_FILE))
                    deadline.after(opts.write_timeout);
                co_await send_with_file(
                    stream, plain_header(r, version, keep_alive, static_cast<std::size_t>(st.st_size)),
                    fd, head ? 0 : st.st_size);
                co_return;
            }
            if (st.st_size <= static_cast<off_t>(SMALL_FILE)) {
                // A small file goes out with its header in one write.
                std::string body(static_cast<std::size_t>(st.st_size), '\0');
                std::size_t got = 0;
                while (got < body.size()) {
                    const ssize_t k = ::read(fd, body.data() + got, body.size() - got);
                    if (k < 0 && errno == EINTR) continue;
                    if (k <= 0) break;
                    got += static_cast<std::size_t>(k);
                }
                ::close(fd);
                body.resize(got);
                r.file.clear();
                r.body = std::move(body);
            } else {
                deadline.after(opts.write_timeout);
                http::response<http::file_body> res{static_cast<http::status>(r.status), version};
                beast::file f;
                f.native_handle(fd);  // owns it from here
                beast::error_code ec;
                res.body().reset(std::move(f), ec);
                if (ec) {
                    co_await write_response(stream, deadline, Response::empty(404), version,
                                            keep_alive, head, true);
                    co_return;
                }
                res.set(http::field::content_type, r.content_type);
                for (const auto& [k, v] : r.headers) res.set(k, v);
                res.keep_alive(keep_alive);
                res.prepare_payload();
                if (head) {
                    http::response_serializer<http::file_body> sr{res};
                    co_await http::async_write_header(stream, sr, net::use_awaitable);
                } else {
                    co_await http::async_write(stream, res, net::use_awaitable);
                }
                co_return;
            }
        }
        if (!deadline_set || r.body.size() > SMALL_FILE) deadline.after(opts.write_timeout);
        http::response<http::string_body> res{static_cast<http::status>(r.status), version};
        res.set(http::field::content_type, r.content_type);
        for (const auto& [k, v] : r.headers) res.set(k, v);
        res.keep_alive(keep_alive);
        const std::size_t length = r.body.size();
        if (!head) res.body() = std::move(r.body);
        res.prepare_payload();
        if (head) res.content_length(length);
        co_await http::async_write(stream, res, net::use_awaitable);
    }

    // Runs the handler on the pool and resumes the session on its own loop with the reply. The
    // job owns the request, so a session that ends meanwhile leaves nothing dangling.
    template <class Token>
    auto handle_on_pool(std::shared_ptr<Request> req, Token&& token) {
        return net::async_initiate<Token, void(Reply)>(
            [this](auto handler, std::shared_ptr<Request> r) {
                auto work = net::make_work_guard(net::get_associated_executor(handler));
                using H = decltype(handler);
                struct Job {
                    H handler;
                    decltype(work) guard;
                };
                auto job = std::make_shared<Job>(Job{std::move(handler), std::move(work)});
                pool.submit([self = shared_from_this(), job, r] {
                    auto reply = std::make_shared<Reply>(self->app.handle(*r));
                    auto ex = job->guard.get_executor();
                    net::post(ex, [job, reply] { std::move(job->handler)(std::move(*reply)); });
                    job->guard.reset();
                });
            },
            token, std::move(req));
    }

    // nullopt when the peer went away while a long poll waited: nobody is left to answer.
    net::awaitable<std::optional<Response>> resolve(Reply reply, tcp::socket& socket) {
        if (auto* r = std::get_if<Response>(&reply)) co_return std::move(*r);
        auto poll = std::get<LongPoll>(std::move(reply));
        net::steady_timer timer(co_await net::this_coro::executor);
        for (;;) {
            std::optional<Response> r;
            try {
                r = poll.check();
            } catch (const std::exception& e) {
                log(std::string("Long poll failed: ") + e.what());
                co_return Response::html("Internal Server Error", 500);
            }
            if (r) co_return std::move(*r);
            if (stopped) co_return Response::empty(503);
            if (peer_closed(socket)) co_return std::nullopt;
            timer.expires_after(poll.interval);
            co_await timer.async_wait(net::use_awaitable);
        }
    }

    // Reads into `buffer` until `parser` has the request's header, straight on the socket (the
    // composed read of the library costs a layer of operations a request). As that read: a stream
    // ended before any byte is end_of_stream, one ended within the header is the parser's error.
    static net::awaitable<std::tuple<beast::error_code, std::size_t>> read_header(
        tcp::socket& stream, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser) {
        constexpr std::size_t READ_SIZE = 65536;
        beast::error_code ec;
        std::size_t total = 0;
        for (;;) {
            if (buffer.size() > 0) {
                const std::size_t used = parser.put(buffer.data(), ec);
                buffer.consume(used);
                total += used;
                if (ec == http::error::need_more) ec = {};
                else if (ec || parser.is_header_done()) co_return std::tuple{ec, total};
            }
            if (buffer.size() >= buffer.max_size())
                co_return std::tuple{beast::error_code(http::error::buffer_overflow), total};
            auto [rec, n] = co_await stream.async_read_some(
                buffer.prepare(beast::read_size(buffer, READ_SIZE)), net::as_tuple(net::use_awaitable));
            if (rec == net::error::eof) {
                if (parser.got_some()) {
                    parser.put_eof(ec);
                    if (!ec) ec = http::error::partial_message;
                } else {
                    ec = http::error::end_of_stream;
                }
                co_return std::tuple{ec, total};
            }
            if (rec) co_return std::tuple{rec, total};
            buffer.commit(n);
        }
    }

    net::awaitable<void> session(tcp::socket socket, LoopState& state) {
        tcp::socket& stream = socket;
        Deadline deadline;
        deadline.socket = &socket;
        state.deadlines.push_front(&deadline);
        struct Unlist {
            LoopState& state;
            std::list<Deadline*>::iterator it;
            ~Unlist() { state.deadlines.erase(it); }
        } unlist{state, state.deadlines.begin()};
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(HEADER_LIMIT);
            parser.body_limit(opts.body_limit);
            deadline.after(opts.read_timeout);
            auto [ec, n] = co_await read_header(stream, buffer, parser);
            // Fields that make the request ambiguous are refused before its body is read.
            std::optional<Response> bad;
            if (!ec) bad = detail::check_header_fields(parser.get().base());
            if (!ec && !bad && !parser.is_done())
                std::tie(ec, n) = co_await http::async_read(stream, buffer, parser,
                                                            net::as_tuple(net::use_awaitable));
            if (ec == http::error::end_of_stream || ec == net::error::eof ||
                ec == beast::error::timeout || ec == net::error::operation_aborted ||
                ec == net::error::connection_reset)
                break;
            if (ec == http::error::body_limit)
                bad = Response::text("Request body too large", 413);
            else if (ec)
                bad = Response::text("Bad Request", 400);
            if (bad) {
                co_await write_response(stream, deadline, *bad, 11, false, false);
                break;
            }
            auto& msg = parser.get();
            Request req;
            req.method = std::string(msg.method_string());
            req.target = std::string(msg.target());
            for (const auto& f : msg)
                req.headers[std::string(f.name_string())] = std::string(f.value());
            req.body = std::move(msg.body());
            const bool keep_alive = msg.keep_alive();
            const unsigned version = msg.version();
            const bool head = req.method == "HEAD";
            std::optional<Response> res;
            bool deadline_set = true;  // the read deadline covers an answer given at once
            // A request handed to the pool lives as long as this reply: a long poll may read it.
            std::shared_ptr<Request> pooled;
            if (opts.check_sender)
                res = check_sender(req.method, req.header("Host"), req.header("Origin"), bound_port);
            if (!res) {
                detail::parse_target(req);
                std::optional<Reply> here = app.handle_here(req);
                Reply reply;
                if (here) {
                    reply = std::move(*here);
                } else {
                    deadline.never();  // a handler may take its time
                    deadline_set = false;
                    pooled = std::make_shared<Request>(std::move(req));
                    reply = co_await handle_on_pool(pooled, net::use_awaitable);
                }
                if (auto* r = std::get_if<Response>(&reply)) {
                    res = std::move(*r);
                } else {
                    deadline.never();
                    deadline_set = false;
                    res = co_await resolve(std::move(reply), stream);
                    if (!res) break;
                }
            }
            std::string header;
            std::size_t done = 0;
            off_t offset = 0;
            const bool sent = try_send_opened(stream, deadline, *res, version, keep_alive, head,
                                              header, done, offset);
            if (!sent && !header.empty())
                co_await send_file_rest(stream, header, done, res->opened->fd(), offset,
                                        head ? 0 : static_cast<off_t>(res->opened->size()));
            else if (!sent && !try_send_cached(stream, deadline, *res, version, keep_alive, head,
                                               header, done)) {
                if (!header.empty())
                    co_await send_rest(stream, header,
                                       std::string_view(res->shared_body->data(),
                                                        head ? 0 : res->shared_body->size()),
                                       done);
                else
                    co_await write_response(stream, deadline, std::move(*res), version,
                                            keep_alive, head, deadline_set);
            }
            if (!keep_alive) break;
        }
        beast::error_code ignored;
        stream.shutdown(tcp::socket::shutdown_send, ignored);
    }

    // Closes the connections of one loop whose deadline has passed (a read, a write or a
    // handshake that takes too long); the session sees its operation aborted and ends.
    net::awaitable<void> sweep(LoopState& state) {
        net::steady_timer timer(co_await net::this_coro::executor);
        for (;;) {
            timer.expires_after(SWEEP_INTERVAL);
            auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
            if (ec) co_return;
            const auto now = Clock::now();
            for (Deadline* d : state.deadlines)
                if (d->at <= now) {
                    beast::error_code ignored;
                    d->socket->cancel(ignored);
                    d->socket->shutdown(tcp::socket::shutdown_both, ignored);
                    d->never();
                }
        }
    }

    net::awaitable<void> listen() {
        net::steady_timer backoff(acceptor.get_executor());
        bool reported = false;  // once per server: a busy machine may run short again and again
        for (;;) {
            auto& loop = *loops[next_loop];
            auto& state = *loop_states[next_loop];
            auto [ec, socket] = co_await acceptor.async_accept(
                loop.get_executor(), net::as_tuple(net::use_awaitable));
            if (ec) {
                if (ec == net::error::operation_aborted || stopped) co_return;
                if (out_of_descriptors(ec)) {
                    // The pending connection stays queued; retrying at once would spin. The
                    // connections already open go on being served meanwhile.
                    if (!reported)
                        log("HTTP server out of file descriptors (" + ec.message() +
                            "): new connections wait until one is free");
                    reported = true;
                    backoff.expires_after(opts.accept_backoff);
                    co_await backoff.async_wait(net::as_tuple(net::use_awaitable));
                    continue;
                }
                log("HTTP accept failed: " + ec.message());
                continue;
            }
            next_loop = (next_loop + 1) % loops.size();
            // Replies go out as header and body writes: without no_delay the body waits for the
            // peer's delayed acknowledgement.
            beast::error_code nd_ec;
            socket.set_option(tcp::no_delay(true), nd_ec);
            net::co_spawn(loop, session(std::move(socket), state), [](std::exception_ptr e) {
                if (!e) return;
                try {
                    std::rethrow_exception(e);
                } catch (const boost::system::system_error& se) {
                    const auto c = se.code();
                    if (c == net::error::operation_aborted || c == beast::error::timeout ||
                        c == net::error::broken_pipe || c == net::error::connection_reset)
                        return;
                    log(std::string("HTTP session failed: ") + se.what());
                } catch (const std::exception& ex2) {
                    log(std::string("HTTP session failed: ") + ex2.what());
                }
            });
        }
    }
};

HttpServer::HttpServer(App& app, ServerOptions options)
    : impl_(std::make_shared<Impl>(app, std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
    auto& i = *impl_;
    const tcp::endpoint ep(net::ip::make_address(i.opts.address), i.opts.port);
    try {
        i.acceptor.open(ep.protocol());
        i.acceptor.set_option(net::socket_base::reuse_address(true));
        i.acceptor.bind(ep);
        i.acceptor.listen(net::socket_base::max_listen_connections);
        i.bound_port = i.acceptor.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        throw std::system_error(e.code().value(), std::generic_category(),
                                "cannot serve on " + i.opts.address + ":" +
                                    std::to_string(i.opts.port));
    }
    net::co_spawn(*i.loops.front(), i.listen(), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log(std::string("HTTP listener failed: ") + ex.what());
        }
    });
    for (std::size_t k = 0; k < i.loops.size(); ++k)
        net::co_spawn(*i.loops[k], i.sweep(*i.loop_states[k]), net::detached);
    i.pool.start(std::max(1, i.opts.threads), impl_);
    for (auto& loop : i.loops) {
        net::io_context* l = loop.get();
        i.io_threads.spawn([self = impl_, l] {
            platform::set_thread_name("http-io");
            block_sigpipe_on_this_thread();
            for (;;) {
                try {
                    l->run();
                    break;
                } catch (const std::exception& e) {
                    log(std::string("HTTP connection thread: ") + e.what());
                }
            }
        });
    }
}

unsigned short HttpServer::port() const { return impl_->bound_port; }

void HttpServer::wait() {
    std::unique_lock lock(impl_->mutex);
    impl_->cv.wait(lock, [&] { return impl_->stopped.load(); });
}

bool HttpServer::stop() {
    auto& i = *impl_;
    if (i.stopped.exchange(true)) return true;
    const auto deadline = std::chrono::steady_clock::now() + i.opts.stop_timeout;
    net::post(*i.loops.front(), [&i] {
        beast::error_code ec;
        i.acceptor.close(ec);
    });
    for (auto& loop : i.loops) loop->stop();
    std::size_t left = i.io_threads.join_until(deadline);
    if (left == 0) {  // no loop runs any more: the port is free at once
        beast::error_code ec;
        i.acceptor.close(ec);
    }
    left += i.pool.stop(deadline);
    if (left)
        log("HTTP server stopped with " + std::to_string(left) +
            " handler(s) still running; their threads are left behind");
    {
        std::lock_guard lock(i.mutex);
    }
    i.cv.notify_all();
    return left == 0;
}

}  // namespace dash::web
