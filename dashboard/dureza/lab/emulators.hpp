#pragma once
// The four lab-instrument emulators: line-based text servers that speak like an AC grid
// simulator, a power analyzer, a DC source and a PV array simulator and act on the run's
// simulated DERs through the `Lab`.
//
// A `TCPServer` is the transport (listener, one session per connection, the line framing and
// its time-out); each kind turns one request line into reply lines (`handle`), which the tests
// call without a socket. All of it runs on one event loop (the lab runner's thread): run(),
// close_server() and handle() must be called on that loop's thread or while it does not run.
#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "dashboard/dureza/lab/lab.hpp"

namespace boost::asio {
class io_context;
}

namespace dash::dureza::lab {

/// A command that fails; its message goes into the connection's error queue.
class CmdError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Longest request line a connection takes; a longer one drops the connection.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

/// A number as an instrument keeps it: a whole number, or a decimal number stored from a
/// command (printed with at least one digit after the point).
struct Num {
    double value = 0;
    bool real = false;
    static Num whole(double v) { return {v, false}; }
    static Num decimal(double v) { return {v, true}; }
};
/// "0", "3", "400.0", "0.1", "1e-05": the shortest form that reads back as the same number.
std::string num_text(const Num& n);
/// The shortest decimal text of `v` with at least one digit after the point ("400.0").
std::string float_text(double v);
/// A finite number. @throws CmdError `message` otherwise.
double parse_real(const std::string& text, const std::string& message);
/// A whole number (also written with a zero fraction, "3.0"). @throws CmdError `message`.
long long parse_whole(const std::string& text, const std::string& message);
/// One command: the keyword part before the first blank, and the ","-separated arguments
/// after it (each without surrounding blanks).
struct Command {
    std::string head;
    std::vector<std::string> args;
    bool query = false;  ///< the head holds "?"
};
Command parse_command(const std::string& cmd);
/// `s` cut at every `sep`.
std::vector<std::string> split(const std::string& s, char sep);
/// `s` without surrounding white space.
std::string trim(const std::string& s);

/// The refusal message: "-999, " and `text` in double quotes.
std::string refusal(const std::string& text);

/// Per-connection state: the delimiter, the error queue (oldest first, at most 64 entries, the
/// last of a full queue "-350, \"Queue overflow\"") and the state the
/// power analyzer and the PV simulator keep per connection.
struct TCPConnection {
    char delimiter = '\n';
    std::deque<std::string> status_queue;
    std::size_t number = ITEM_INDEX_COUNT_MAX;  ///< power analyzer: items a value query returns
    std::string tech = "cSi";                   ///< PV simulator: technology of new curves
};

struct ServerOptions {
    std::string host = "0.0.0.0";
    unsigned short port = 0;  ///< 0: an ephemeral port (see bound_port())
    /// Time the rest of a line may take after its first byte.
    std::chrono::milliseconds line_timeout{std::chrono::seconds(10)};
    /// A connection that sends nothing for this long is closed.
    std::chrono::milliseconds idle_timeout{std::chrono::minutes(30)};
    /// Connections beyond this many are closed as soon as they are accepted.
    std::size_t max_connections = 32;
};

class TCPServer {
public:
    TCPServer(boost::asio::io_context& io, Lab& lab, std::string label, ServerOptions options,
              char delimiter = '\n');
    virtual ~TCPServer();
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    /// Starts listening; logs "Serving %s on %s". @throws std::system_error when the address
    /// cannot be bound.
    void run();
    /// Closes every open connection and the listener; logs "<label> server closed".
    void close_server();
    /// The port listened on (the ephemeral one for port 0); 0 before run().
    unsigned short bound_port() const { return bound_port_; }
    const std::string& label() const { return label_; }
    char delimiter() const { return delimiter_; }
    std::size_t open_connections() const;

    /// A fresh connection state for this kind.
    TCPConnection make_connection() const;
    /// One request line (already framed): its commands split on ";" run in order. @returns
    /// the reply lines (without delimiter). Logs the request and each reply.
    std::vector<std::string> handle(TCPConnection& conn, const std::string& request);

protected:
    /// Runs one command. @returns its reply, or nullopt when it has none. @throws CmdError
    /// (or any std::exception) for a failed command.
    virtual std::optional<std::string> command(TCPConnection& conn, const std::string& cmd) = 0;
    /// Called once per request before its commands.
    virtual void before_request() {}
    /// Whether every command holding "?" gets a reply line (empty when unknown or failed).
    virtual bool replies_to_every_query() const { return true; }
    /// The error query's prefix ("SYST:ERR"; the power analyzer's "STAT:ERR").
    virtual const char* error_query() const { return "SYST:ERR"; }
    /// Answers the error query when `cmd` is one.
    std::optional<std::string> error_reply(TCPConnection& conn, const std::string& cmd) const;

    Lab& lab_;

private:
    class Session;
    class Impl;
    void forget(Session* session);
    std::string label_;
    ServerOptions options_;
    char delimiter_;
    unsigned short bound_port_ = 0;
    std::unique_ptr<Impl> impl_;
};

/// AC grid simulator (label "AmetekAC").
class AmetekACServer : public TCPServer {
public:
    AmetekACServer(boost::asio::io_context& io, Lab& lab, ServerOptions options);

    int output = 0;
    std::array<Num, 3> v{Num::decimal(kOutputOffVoltage), Num::decimal(kOutputOffVoltage),
                         Num::decimal(kOutputOffVoltage)};
    Num hz = Num::decimal(kNominalFrequency);
    std::array<std::string, 3> phas{"0.0", "0.0", "0.0"};
    std::array<std::string, 3> func{"UNKNOWN", "UNKNOWN", "UNKNOWN"};
    int regen = 0;
    int nsel = 1;
    Num i_max, v_max;
    std::optional<Num> hz_slew_rate;

protected:
    std::optional<std::string> command(TCPConnection& conn, const std::string& cmd) override;

private:
    void set_output(int on);
};

/// Power analyzer (label "Yokogawa").
class YokogawaServer : public TCPServer {
public:
    YokogawaServer(boost::asio::io_context& io, Lab& lab, ServerOptions options);

protected:
    std::optional<std::string> command(TCPConnection& conn, const std::string& cmd) override;
    void before_request() override;
    bool replies_to_every_query() const override { return false; }
    const char* error_query() const override { return "STAT:ERR"; }

private:
    std::array<std::string, ITEM_INDEX_COUNT_MAX> slot_source_;  // "URMS,1" per assigned slot
};

/// DC source (label "NHR").
class NHResearchDCServer : public TCPServer {
public:
    NHResearchDCServer(boost::asio::io_context& io, Lab& lab, ServerOptions options);

    int output = 0;
    Num mode, enable, voltage, current, power, resistance, bdv, conf_cin;
    /// v_min, v_min_time, v_max, v_max_time, i_max_sink, i_max_sink_time, i_max_src,
    /// i_max_src_time, p_max_sink, p_max_sink_time, p_max_src, p_max_src_time, temp_max.
    std::array<Num, 13> limits{};

protected:
    std::optional<std::string> command(TCPConnection& conn, const std::string& cmd) override;

private:
    void apply_output();
};

/// PV array simulator (label "TerraSAS", carriage-return delimiter).
class TerraSASServer : public TCPServer {
public:
    /// Switches the first DER's DC simulation to a constant irradiance of 1000.
    /// @throws LabError without a DER with a DC simulation.
    TerraSASServer(boost::asio::io_context& io, Lab& lab, ServerOptions options);

    std::size_t channel_count = 0;
    std::map<std::size_t, Num> irradiance;

protected:
    std::optional<std::string> command(TCPConnection& conn, const std::string& cmd) override;

private:
    std::size_t channel(const std::string& cmd) const;
};

}  // namespace dash::dureza::lab
