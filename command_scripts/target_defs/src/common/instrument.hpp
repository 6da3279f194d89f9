#pragma once
// The base of the instrument targets: the connection from the target's "host", "port" and
// "timeout", the error-queue check after settings, and the dispatch of a command's op to the
// target's table, with every failure turned into the command's error.
#include <functional>
#include <map>

#include "common/tdef_support.hpp"

namespace tdef {

class InstrumentTarget : public cmds::Target {
public:
    using Op = std::function<void(cmds::Cmd&, const Json& params)>;

    InstrumentTarget(cmds::Cmd& cmd, int default_port, char delimiter, std::string error_query)
        : client_(text_param(cmd.params, "host", "127.0.0.1"), port_param(cmd.params, default_port),
                  delimiter, timeout_param(cmd.params)),
          error_query_(std::move(error_query)) {
        if (cmd.cxt) cmd.cxt->add_to_close_list(this);
    }

    void cmd_run(cmds::Cmd& cmd) override {
        const auto it = ops_.find(cmd.op);
        if (it == ops_.end()) return cmd.error("Unsupported operation: " + cmd.op);
        try {
            it->second(cmd, cmd.params.is_object() ? cmd.params : Json::object());
        } catch (const std::exception& e) {
            cmd.error(std::string(e.what()));
        }
    }

    void close() override { client_.close(); }

protected:
    /// Sends settings, then asks the error queue; a queued error fails the command.
    void set(const std::string& request) {
        client_.send(request);
        check_errors(request);
    }
    void check_errors(const std::string& request) {
        const std::string err = client_.query(error_query_);
        if (err != "0" && !err.empty() && err.rfind("0,", 0) != 0)
            throw InstrumentError("Instrument refused " + request + ": " + err);
    }
    /// A query's reply; an empty reply (a refused query) fails with the queued error.
    std::string ask(const std::string& request) {
        std::string r = client_.query(request);
        if (r.empty()) check_errors(request);
        return r;
    }
    double ask_num(const std::string& request) {
        const std::string r = ask(request);
        const auto v = parse_num(r);
        if (!v) throw InstrumentError("Reply to " + request + " is no number: " + r);
        return *v;
    }

    LineClient client_;
    std::string error_query_;
    std::map<std::string, Op> ops_;
};

}  // namespace tdef
