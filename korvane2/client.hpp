#pragma once
// Client devices: a device whose models come from a scan of a register map through a
// transport. Transports (Modbus TCP, RTU, an in-memory image) implement connect, disconnect
// and the single-request read and write of Device; the scan, the model reads and the model
// writes are the library's.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvane2/device.hpp"

namespace korvane2 {

class ClientDevice : public Device {
public:
    /// Progress of a scan: one message per step; returning false stops the scan.
    using Progress = std::function<bool(const std::string& msg)>;
    /// Builds one scanned model from (model_id, model_addr, model_len, data from the ID
    /// register, device). The default builds a plain Model with Model::from_data.
    using ModelFactory = std::function<std::unique_ptr<Model>(
        int model_id, int model_addr, int model_len, std::span<const std::uint8_t> data,
        ClientDevice& device)>;

    ClientDevice();

    /// Opens the transport; harmless when connected.
    virtual void connect() {}
    /// Closes the transport; the next access connects again.
    virtual void disconnect() {}
    void close() override { disconnect(); }

    /// Finds the marker at one of `base_addrs` and builds the models up to the end model,
    /// replacing any models held. `delay` (seconds) pauses between requests; with
    /// `full_model_read` false only each model's fixed part (get_group_len_points_index) is
    /// read. @returns false when `progress` stopped the scan. @throws KorvaneError when no
    /// marker is found ("Device marker not found: ..."), the map runs past the address space,
    /// or a read fails.
    virtual bool scan(Progress progress = {}, double delay = 0, bool connect = true,
                      bool full_model_read = true);

    std::vector<int> base_addrs{BASE_ADDRS.begin(), BASE_ADDRS.end()};
    ModelFactory model_factory;
    /// Frame trace of a transport: called with one line per frame, ">" and the frame sent or
    /// "<" and the frame received in upper-case hex ("> 0001000000060103..."). A failure of the
    /// hook reaches the caller of the request. Empty: no trace.
    std::function<void(const std::string& line)> trace_func;

private:
    void find_marker(double delay);
    static int registers_to_read(int model_id, int model_len, bool full_model_read);
};

/// The trace line of one frame: `direction` (">" sent, "<" received), a blank and the bytes
/// as upper-case hex digits without separators.
std::string trace_line(const char* direction, std::span<const std::uint8_t> frame);

/// A client device over an in-memory register image (decoding, tests and device dumps).
/// Reads and writes outside the image fail with KorvaneError; `requests` records every request
/// as (function code, address, register count).
class ImageDevice : public ClientDevice {
public:
    struct Request {
        int op;
        int addr;
        int count;
        bool operator==(const Request&) const = default;
    };

    ImageDevice(Bytes image, int image_addr);

    Bytes read(int addr, int count, int op = 3) override;
    void write(int addr, const Bytes& data, int op) override;

    const Bytes& image() const { return image_; }
    int image_addr() const { return image_addr_; }
    std::vector<Request> requests;
    /// Record requests (off by default: decoding does not need them).
    bool record = false;

private:
    void check_range(int addr, int count) const;
    Bytes image_;
    int image_addr_;
};

}  // namespace korvane2
