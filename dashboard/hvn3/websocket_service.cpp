// The request/reply framing shared by every websocket service.
#include <cxxabi.h>

#include <typeinfo>

#include "dashboard/hvn3/websocket.hpp"

namespace dash::hvn3 {

namespace {

std::string type_name(const std::exception& e) {
    int status = 0;
    const char* mangled = typeid(e).name();
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string out = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    return out;
}

}  // namespace

WebSocketService::WebSocketService(std::shared_ptr<ServiceConnection> connection, std::string path)
    : connection_(std::move(connection)), path_(std::move(path)) {}

WebSocketService::~WebSocketService() = default;

void WebSocketService::add_operation(const std::string& op, Operation fn) {
    operations_[op] = std::move(fn);
}

Json WebSocketService::reply_to(const std::string& text) {
    Json op = nullptr;
    Json req_id = nullptr;
    Json reply = Json::object();
    try {
        const Json req = json_parse(text);
        if (req.is_null() || (req.is_object() && req.empty()))
            throw WebSocketCmdError("Request format error: empty request");
        if (req.is_object()) req_id = req.value("req_id", Json(nullptr));
        if (!req.is_object() || !req.contains("op"))
            throw WebSocketCmdError("Request format error: op missing");
        op = req["op"];
        auto it = op.is_string() ? operations_.find(op.get<std::string>()) : operations_.end();
        if (it == operations_.end())
            throw WebSocketCmdError("Unknown operation " + text_form(op) + " for service " +
                                    (name_ ? *name_ : std::string("None")));
        Json params = req.value("params", Json(nullptr));
        if (params.is_null()) params = Json::object();
        if (!params.is_object()) throw WebSocketCmdError("Request format error: params not a map");
        Json result = it->second(params);
        if (result.is_object()) reply = std::move(result);
        reply["op"] = op;
        reply["req_id"] = req_id;
        reply["status"] = "ok";
    } catch (const WebSocketCmdError& e) {
        reply = Json::object({{"op", op},
                              {"req_id", req_id},
                              {"status", "error"},
                              {"err", e.what()},
                              {"detail", nullptr}});
    } catch (const std::exception& e) {
        reply = Json::object({{"op", op},
                              {"req_id", req_id},
                              {"status", "error"},
                              {"err", e.what()},
                              {"detail", type_name(e) + ": " + e.what()}});
    }
    return reply;
}

void WebSocketService::process_msg(const std::string& text) {
    try {
        send_msg(reply_to(text));
    } catch (const std::exception&) {  // a failed send ends with the connection itself
    }
}

void WebSocketService::send_msg(const Json& msg) {
    if (connection_) connection_->send_text(json_dumps(msg));
}

void WebSocketService::close() {
    if (connection_) connection_->close();
}

}  // namespace dash::hvn3
