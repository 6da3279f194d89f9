#include "korvane2/client.hpp"

#include <chrono>
#include <cstring>
#include <thread>

#include "korvane2/error.hpp"
#include "korvane2/mdef.hpp"

namespace korvane2 {
namespace {

int reg16(const Bytes& b, std::size_t at) { return (b[at] << 8) | b[at + 1]; }

void pause(double delay) {
    if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
}

}  // namespace

ClientDevice::ClientDevice() {
    model_factory = [](int model_id, int model_addr, int model_len,
                       std::span<const std::uint8_t> data, ClientDevice& device) {
        return Model::from_data(model_id, model_addr, model_len, data, nullptr, &device);
    };
}

void ClientDevice::find_marker(double delay) {
    std::string last_error = "no reply";
    for (int addr : base_addrs) {
        try {
            Bytes b = read(addr, 2);
            if (b.size() == 4 && std::memcmp(b.data(), KOVA_MARKER.data(), 4) == 0) {
                base_addr = addr;
                return;
            }
            last_error = "no marker at " + std::to_string(addr);
        } catch (const std::exception& e) {
            last_error = e.what();
        }
        pause(delay);
    }
    throw KorvaneError("Device marker not found: " + last_error);
}

int ClientDevice::registers_to_read(int model_id, int model_len, bool full_model_read) {
    if (full_model_read) return model_len;
    try {
        auto fixed = mdef::get_group_len_points_index((*get_model_def(model_id))[mdef::GROUP]);
        return std::min(model_len, fixed - 2);
    } catch (const KorvaneError&) {
        return 0;  // the model is built with the lookup failure in its error text
    }
}

bool ClientDevice::scan(Progress progress, double delay, bool do_connect, bool full_model_read) {
    if (do_connect) connect();
    clear_models();
    find_marker(delay);
    int addr = base_addr + 2;
    while (true) {
        if (addr + 1 > MB_ADDR_MAX)
            throw KorvaneError("Device model map runs past the register space");
        pause(delay);
        Bytes data = read(addr, 2);
        if (data.size() != 4)
            throw KorvaneError("Short read of a model header at " + std::to_string(addr));
        int model_id = reg16(data, 0), model_len = reg16(data, 2);
        if (model_id == KOVA_END_MODEL_ID) break;
        if (addr + 2 + model_len - 1 > MB_ADDR_MAX)
            throw KorvaneError("Model " + std::to_string(model_id) + " at " + std::to_string(addr) +
                               " runs past the register space");
        if (progress &&
            !progress("Scanning model " + std::to_string(model_id) + " at " + std::to_string(addr)))
            return false;
        int want = registers_to_read(model_id, model_len, full_model_read);
        if (want > 0) {
            pause(delay);
            Bytes body = read_registers(addr + 2, want);
            data.insert(data.end(), body.begin(), body.end());
        }
        add_model(model_factory(model_id, addr, model_len, data, *this));
        addr += model_len + 2;
    }
    return true;
}

std::string trace_line(const char* direction, std::span<const std::uint8_t> frame) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = std::string(direction) + " ";
    out.reserve(out.size() + frame.size() * 2);
    for (auto b : frame) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

ImageDevice::ImageDevice(Bytes image, int image_addr)
    : image_(std::move(image)), image_addr_(image_addr) {
    base_addrs = {image_addr};
}

void ImageDevice::check_range(int addr, int count) const {
    long long begin = static_cast<long long>(addr) - image_addr_;
    if (addr < 0 || count < 0 || begin < 0 ||
        (begin + count) * 2 > static_cast<long long>(image_.size()))
        throw KorvaneError("Registers " + std::to_string(addr) + " to " +
                           std::to_string(addr + count - 1) + " lie outside the image");
}

Bytes ImageDevice::read(int addr, int count, int op) {
    if (record) requests.push_back({op, addr, count});
    check_range(addr, count);
    auto begin = image_.begin() + (addr - image_addr_) * 2;
    return Bytes(begin, begin + count * 2);
}

void ImageDevice::write(int addr, const Bytes& data, int op) {
    int count = static_cast<int>(data.size() / 2);
    if (record) requests.push_back({op, addr, count});
    check_range(addr, count);
    if (!data.empty())
        std::memcpy(image_.data() + (addr - image_addr_) * 2, data.data(), data.size());
}

}  // namespace korvane2
