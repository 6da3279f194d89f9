#pragma once
// The Modbus/TCP server of one simulated device: one listener on the device's event loop,
// any number of connections, each cut into MBAP frames and answered through the register-map
// registry (modbus_process), every request and reply logged in the simulator log.
//
// Thread safety: the server lives on one io_context (the device's "sim-modbus" thread);
// stop() may be called from any thread and reaches the loop through a post.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "dashboard/dureza/durezax/mbap_framer.hpp"

namespace boost::asio {
class io_context;
}

namespace dash::dureza {

class Logger;

struct ModbusServerOptions {
    std::string bind_addr = "0.0.0.0";
    int port = 8502;  ///< 0: an ephemeral port (see ModbusServer::port())
    /// A connection that sends nothing for this long is closed.
    std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
    /// A frame begun but not completed within this time closes the connection.
    std::chrono::milliseconds partial_frame_timeout{std::chrono::seconds(10)};
    /// Connections beyond this many, or beyond a quarter of the process's descriptor limit, are
    /// closed as soon as they are accepted.
    std::size_t max_connections = 4096;
    /// Bytes read from a connection at a time.
    std::size_t read_size = 8192;
    /// The device id stamped on the start line (frame lines carry none).
    std::optional<int> device_id;
    /// Frame lines into the simulator log (off in benchmarks that measure the bare server).
    bool log_frames = true;
};

class ModbusServer {
public:
    /// `processor` answers each frame; by default modbus_process of the registry.
    ModbusServer(boost::asio::io_context& io, Logger& logger, ModbusServerOptions options,
                 FrameProcessor processor = {});
    ~ModbusServer();
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    /// Binds and listens, logs "DER Simulator Modbus Server starting on %s:%s" and starts
    /// accepting on the io_context. @throws ModbusError when the address cannot be bound.
    void start();
    /// Closes the listener and every connection (thread safe; returns at once).
    void stop();
    /// The same, at once; call it on the server's io_context only.
    void close();
    /// The bound port (after start()).
    int port() const;
    /// Connections open now.
    std::size_t connections() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace dash::dureza
