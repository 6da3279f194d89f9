// Requests of the simulator websocket and its server (Boost.Beast, C++20 coroutines on one
// event-loop thread "sim-ws").
#include "dashboard/dureza/durezax/sim_ws.hpp"

#include <pthread.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cmath>
#include <set>
#include <thread>

#include "dashboard/dureza/durezax/accept_backoff.hpp"
#include "korvane2/device.hpp"
#include "korvane2/point.hpp"
#include "korvane2/types.hpp"

namespace dash::dureza {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

class RequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Json computed_dict(korvane2::Group& g) {
    Json out = Json::object();
    for (const auto& p : g.points()) out[p->name()] = p->cvalue();
    for (const auto& sub : g.groups()) {
        if (sub.repeated) {
            Json list = Json::array();
            for (const auto& inst : sub.list) list.push_back(computed_dict(*inst));
            out[sub.name] = std::move(list);
        } else if (!sub.list.empty()) {
            out[sub.name] = computed_dict(*sub.list.front());
        }
    }
    return out;
}

std::string key_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The raw value a write stores: the value itself, or a scaled value unscaled to the nearest
// whole raw value. @throws for a scaled value that is no number or has no scale factor.
Json raw_of(korvane2::Point& p, const Json& v, bool computed) {
    if (!computed || v.is_null() || !p.sf_required() || korvane2::type_is_float(p.type()))
        return v;
    if (!v.is_number()) throw RequestError("Scaled value " + v.dump() + " is not a number");
    const auto sf = p.scale_factor();
    if (!sf) throw RequestError("No scale factor for point " + p.path());
    const double d = v.get<double>();
    const double raw = *sf >= 0 ? d / std::pow(10.0, *sf) : d * std::pow(10.0, -*sf);
    if (!std::isfinite(raw) || std::fabs(raw) > 9.2e18)
        throw RequestError("Scaled value " + v.dump() + " is out of range for point " + p.path());
    return static_cast<std::int64_t>(std::llround(raw));
}

// Writes one point as a Modbus write would: a value its type cannot hold is not stored, and a
// value its handler refuses is put back; either answers the reason.
std::optional<std::string> write_point(DUREza& der, korvane2::Point& p, const Json& value,
                                       bool computed) {
    const Json raw = raw_of(p, value, computed);
    const Json previous = p.stored();
    p.store(raw);
    std::string unfit;
    try {
        std::vector<std::uint8_t> regs(static_cast<std::size_t>(p.len()) * 2);
        p.encode_to(regs.data());
    } catch (const std::exception& e) {
        unfit = e.what();
    }
    p.store(previous);
    if (!unfit.empty())
        return "Value " + value.dump() + " does not fit point " + p.path() + ": " + unfit;
    der.take_refusal();
    p.set_value(raw);
    if (auto refusal = der.take_refusal()) return "Value " + value.dump() + ": " + *refusal;
    return std::nullopt;
}

// Processes one group request; returns the first error met (the keys done before it stay done).
std::optional<std::string> process_group(DUREza& der, korvane2::Group& g, const Json& req,
                                         bool write, bool computed, Json& reply) {
    reply = Json::object();
    if (!req.is_object()) return "Group request of " + g.name() + " is not an object";
    if (req.empty() && !write) {
        reply = computed ? computed_dict(g) : g.get_dict();
        return std::nullopt;
    }
    for (const auto& [key, value] : req.items()) {
        if (auto* p = g.find_point(key)) {
            try {
                if (!write)
                    reply[key] = computed ? p->cvalue() : p->value();
                else if (auto refused = write_point(der, *p, value, computed))
                    return refused;
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
            continue;
        }
        const auto* subs = g.find_groups(key);
        if (!subs) {
            const std::string where = g.name().empty() ? std::string("model") : g.name();
            return "Point or group " + key + " not found in " + where;
        }
        bool repeated = false;
        for (const auto& s : g.groups())
            if (s.name == key) repeated = s.repeated;
        if (repeated) {
            Json list = Json::array();
            std::optional<std::string> first;
            for (const auto& inst : *subs) {
                Json r;
                auto err = process_group(der, *inst, value, write, computed, r);
                if (err && !first) first = err;
                list.push_back(std::move(r));
            }
            reply[key] = std::move(list);
            if (first) return first;
        } else if (!subs->empty()) {
            Json r;
            auto err = process_group(der, *subs->front(), value, write, computed, r);
            if (!r.empty()) reply[key] = std::move(r);
            if (err) return err;
        }
    }
    return std::nullopt;
}

Json process_models(DUREza& der, korvane2::Device& dev, const Json& models, bool write,
                    bool computed) {
    if (!models.is_array()) throw RequestError("\"models\" is not a list");
    Json out = Json::array();
    std::optional<std::string> first_error;
    for (const auto& m : models) {
        if (!m.is_object()) throw RequestError("Model request is not an object");
        korvane2::Model* model = nullptr;
        std::string found_by;
        if (m.contains("model_id")) {
            const Json& id = m["model_id"];
            int mid_num = 0;
            try {
                mid_num = id.is_string() ? std::stoi(id.get<std::string>()) : id.get<int>();
            } catch (const std::exception&) {
                throw RequestError("Invalid model_id: " + key_text(id));
            }
            auto it = dev.models().find(mid_num);
            if (it == dev.models().end() || it->second.empty())
                throw RequestError("Model " + key_text(id) + " not found in device");
            if (it->second.size() == 1) {
                model = it->second.front();
                found_by = "model_id";
            }
        }
        if (!model && m.contains("mid")) {
            model = dev.find_mid(key_text(m["mid"]));
            if (!model) throw RequestError("Model mid " + key_text(m["mid"]) + " not found in device");
            found_by = "mid";
        }
        if (!model) {
            if (m.contains("model_id"))
                throw RequestError("Model " + key_text(m["model_id"]) +
                                   " has several instances: name it by \"mid\"");
            continue;
        }
        if (!m.contains("model")) continue;
        Json greply;
        auto err = process_group(der, *model, m["model"], write, computed, greply);
        if (err && !first_error) first_error = *err;  // an earlier model's error is kept
        if (greply.empty()) continue;
        Json entry = Json::object();
        entry[found_by] = found_by == "mid" ? model->mid : Json(model->model_id);
        entry["model"] = std::move(greply);
        out.push_back(std::move(entry));
    }
    if (first_error) throw RequestError(*first_error);
    return out;
}

bool falsy_repeat(const Json& r) {
    return r.is_null() || (r.is_boolean() && !r.get<bool>()) ||
           (r.is_number() && r.get<double>() == 0) || (r.is_string() && r.get<std::string>().empty());
}

void check_repeat(const Json& params) {
    if (!params.is_object() || !params.contains("repeat")) return;
    const Json& r = params["repeat"];
    if (falsy_repeat(r)) return;
    bool ok = false;
    if (r.is_number_integer()) {
        ok = r.get<long long>() >= 1;
    } else if (r.is_string()) {
        const std::string s = r.get<std::string>();
        try {
            std::size_t used = 0;
            long long n = std::stoll(s, &used);
            ok = used == s.size() && n >= 1;
        } catch (const std::exception&) {
        }
    }
    if (!ok) throw RequestError("Invalid repeat value: " + key_text(r));
}

}  // namespace

Json sim_ws_reply(DUREza& der, const std::string& text) {
    Json reply = Json::object();
    try {
        Json req;
        try {
            req = dash::json_parse(text);
        } catch (const std::exception& e) {
            throw RequestError(std::string("Invalid request: ") + e.what());
        }
        if (!req.is_object()) throw RequestError("Invalid request: not a JSON object");
        if (req.contains("req_id")) reply["req_id"] = req["req_id"];
        const Json params = req.value("params", Json::object());
        const bool computed =
            params.is_object() && params.contains("computed") && params["computed"] == true;
        const std::string op = req.contains("op") ? key_text(req["op"]) : std::string();
        Json device_req;
        if (req.contains("device") && req["device"].is_object() && !req["device"].empty())
            device_req = req["device"];
        if (device_req.is_null())
            throw RequestError("No device in request");
        const Json uid = device_req.value("uid", Json(1));
        auto lock = der.lock();
        korvane2::Device* dev = der.device();
        if (!dev) throw RequestError("The device has no model store");
        if (op == "info") {
            Json models = Json::array();
            for (const auto& m : dev->model_list()) models.push_back({{"model_id", m->model_id}});
            reply["status"] = "ok";
            reply["device_info"] = {{"uid", uid}, {"models", std::move(models)}};
            reply["device"] = dev->get_dict();
        } else if (op == "read" || op == "write") {
            if (op == "read") check_repeat(params);
            Json models = process_models(der, *dev, device_req.value("models", Json::array()),
                                         op == "write", computed);
            reply["status"] = "ok";
            reply["device"] = {{"models", std::move(models)}, {"uid", uid}};
        } else {
            throw RequestError("Unknown op: " + op);
        }
    } catch (const std::exception& e) {
        Json err = Json::object();
        if (reply.contains("req_id")) err["req_id"] = reply["req_id"];
        err["status"] = "error";
        err["err"] = e.what();
        err["detail"] = dynamic_cast<const RequestError*>(&e) ? Json(nullptr)
                                                              : Json(std::string(typeid(e).name()));
        return err;
    }
    return reply;
}

std::string sim_ws_process_msg(DUREza& der, const std::string& text) {
    return sim_ws_reply(der, text).dump();
}

// ---- the server ----

struct SimWsConnection {
    explicit SimWsConnection(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<tcp::socket> ws;
    bool writing = false;
    bool closing = false;
};

struct SimWsServer::Impl {
    std::shared_ptr<DUREza> der;
    Logger& log;
    SimWsOptions opts;
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::set<std::shared_ptr<SimWsConnection>> connections;  // loop thread only
    std::size_t heads = 0;  // connections whose handshake is being read; loop thread only
    std::atomic<std::size_t> count{0};
    std::atomic<unsigned short> bound{0};
    std::mutex mutex;
    bool started = false, stopped = false;

    Impl(std::shared_ptr<DUREza> d, Logger& l, SimWsOptions o)
        : der(std::move(d)), log(l), opts(std::move(o)) {}

    bool origin_allowed(const std::string& origin) const {
        if (origin.empty()) return true;
        const std::string port = std::to_string(opts.website_port);
        for (const std::string& h : {std::string("127.0.0.1"), std::string("localhost"), opts.host})
            if (origin == "http://" + h + ":" + port) return true;
        return false;
    }

    net::awaitable<void> accept_loop() {
        net::steady_timer backoff(io);
        bool reported = false;  // once per server
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
            if (ec) {
                if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
                if (out_of_descriptors(ec)) {
                    if (!reported)
                        log.log("Websocket out of file descriptors (" + ec.message() +
                                    "): new connections wait until one is free",
                                LOG_MSG_ERROR, std::nullopt, LOG_MODULE_WS);
                    reported = true;
                    backoff.expires_after(kAcceptBackoff);
                    co_await backoff.async_wait(net::as_tuple(net::use_awaitable));
                }
                continue;
            }
            // Handshakes still being read count too: a crowd of silent clients is capped.
            if (heads + connections.size() >= opts.max_connections) {
                beast::error_code ignored;
                sock.close(ignored);
                continue;
            }
            net::co_spawn(io, serve(std::move(sock)), net::detached);
        }
    }

    net::awaitable<void> serve(tcp::socket sock) {
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(16 * 1024);
        beast::tcp_stream stream(std::move(sock));
        ++heads;
        stream.expires_after(opts.head_timeout);  // a handshake arrives whole or not at all
        auto [ec, n] =
            co_await http::async_read(stream, buf, parser, net::as_tuple(net::use_awaitable));
        --heads;
        if (ec) co_return;
        req = parser.release();
        auto refuse = [&](http::status st, std::string why) -> net::awaitable<void> {
            http::response<http::string_body> res{st, req.version()};
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            res.body() = std::move(why);
            res.prepare_payload();
            res.keep_alive(false);
            stream.expires_after(opts.head_timeout);
            co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
            beast::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        };
        if (!websocket::is_upgrade(req)) {
            co_await refuse(http::status::bad_request, "A websocket handshake is expected");
            co_return;
        }
        if (!origin_allowed(std::string(req[http::field::origin]))) {
            log.log("Websocket refused: Origin " + std::string(req[http::field::origin]),
                    LOG_MSG_WARNING, std::nullopt, LOG_MODULE_WS);
            co_await refuse(http::status::forbidden, "Forbidden origin");
            co_return;
        }
        if (connections.size() >= opts.max_connections) {
            co_await refuse(http::status::service_unavailable, "Too many connections");
            co_return;
        }
        stream.expires_never();
        auto c = std::make_shared<SimWsConnection>(stream.release_socket());
        c->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        c->ws.read_message_max(opts.max_message);
        connections.insert(c);
        count = connections.size();
        auto [aec] = co_await c->ws.async_accept(req, net::as_tuple(net::use_awaitable));
        if (!aec) {
            log.log("New websocket: " + std::string(req.target()), LOG_MSG_DEBUG, std::nullopt,
                    LOG_MODULE_WS);
            co_await talk(c);
        }
        connections.erase(c);
        count = connections.size();
    }

    net::awaitable<void> talk(std::shared_ptr<SimWsConnection> c) {
        beast::flat_buffer buf;
        for (;;) {
            buf.clear();
            auto [ec, n] = co_await c->ws.async_read(buf, net::as_tuple(net::use_awaitable));
            if (ec) co_return;
            std::string reply;
            try {
                reply = sim_ws_process_msg(*der, beast::buffers_to_string(buf.data()));
            } catch (const std::exception& e) {
                reply = Json{{"status", "error"}, {"err", e.what()}, {"detail", nullptr}}.dump();
            }
            if (c->closing) co_return;
            c->ws.text(true);
            c->writing = true;
            auto [wec, wn] = co_await c->ws.async_write(net::buffer(reply),
                                                        net::as_tuple(net::use_awaitable));
            c->writing = false;
            if (wec) co_return;
            if (c->closing) {
                co_await c->ws.async_close(websocket::close_reason(websocket::close_code::going_away,
                                                                   "Server shutdown"),
                                           net::as_tuple(net::use_awaitable));
                co_return;
            }
        }
    }

    net::awaitable<void> shutdown() {
        beast::error_code ignored;
        acceptor.close(ignored);
        auto copy = connections;
        net::steady_timer gap(io);
        bool first = true;
        for (auto& c : copy) {
            if (!first) {
                gap.expires_after(opts.close_gap);
                co_await gap.async_wait(net::as_tuple(net::use_awaitable));
            }
            first = false;
            c->closing = true;
            if (!c->writing && c->ws.is_open())
                net::co_spawn(io, close_one(c), net::detached);
        }
        // Give the closes a moment to finish their handshakes, then end the loop.
        for (int i = 0; i < 20 && !connections.empty(); ++i) {
            gap.expires_after(std::chrono::milliseconds(50));
            co_await gap.async_wait(net::as_tuple(net::use_awaitable));
        }
        io.stop();
    }

    net::awaitable<void> close_one(std::shared_ptr<SimWsConnection> c) {
        co_await c->ws.async_close(
            websocket::close_reason(websocket::close_code::going_away, "Server shutdown"),
            net::as_tuple(net::use_awaitable));
    }
};

SimWsServer::SimWsServer(std::shared_ptr<DUREza> der, Logger& log, SimWsOptions options)
    : impl_(std::make_unique<Impl>(std::move(der), log, std::move(options))) {}

SimWsServer::~SimWsServer() { stop(); }

void SimWsServer::start() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->started) return;
    auto& I = *impl_;
    const tcp::endpoint ep(net::ip::make_address(I.opts.host), I.opts.port);
    I.acceptor.open(ep.protocol());
    I.acceptor.set_option(net::socket_base::reuse_address(true));
    I.acceptor.bind(ep);
    I.acceptor.listen();
    I.bound = I.acceptor.local_endpoint().port();
    I.started = true;
    I.log.log("Starting websocket on " + I.opts.host + ":" + std::to_string(I.bound.load()),
              LOG_MSG_INFO);
    net::co_spawn(I.io, I.accept_loop(), net::detached);
    I.thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "sim-ws");
        for (;;) {
            try {
                impl_->io.run();
                return;
            } catch (const std::exception& e) {
                impl_->log.log(std::string("Websocket service failed: ") + e.what(),
                               LOG_MSG_ERROR, std::nullopt, LOG_MODULE_WS);
            }
        }
    });
}

void SimWsServer::stop() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->started || impl_->stopped) return;
    impl_->stopped = true;
    net::co_spawn(impl_->io, impl_->shutdown(), net::detached);
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->connections.clear();
    impl_->count = 0;
}

unsigned short SimWsServer::port() const { return impl_->bound; }
std::size_t SimWsServer::connection_count() const { return impl_->count; }

}  // namespace dash::dureza
