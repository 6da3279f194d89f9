#include "dashboard/dureza/durezax/modbus_map.hpp"

#include <cstdio>
#include <cstring>

#include "dashboard/dureza/durezax/der.hpp"
#include "korvane2/error.hpp"
#include "korvane2/mdef.hpp"

namespace dash::dureza {
namespace {

constexpr int REGISTER_SPACE = 0x10000;

bool point_writable(const korvane2::Point& p) {
    return p.pdef().value(korvane2::mdef::ACCESS, std::string(korvane2::mdef::ACCESS_R)) ==
           korvane2::mdef::ACCESS_RW;
}

}  // namespace

void ModbusMap::add_registers(std::uint16_t value) {
    if (next_addr_ >= REGISTER_SPACE) throw ModbusError("Register image runs past register 65535");
    entries_.push_back(Entry{nullptr, 0, value});
    image_.push_back(static_cast<std::uint8_t>(value >> 8));
    image_.push_back(static_cast<std::uint8_t>(value & 0xFF));
    encoded_.push_back(0);
    ++next_addr_;
}

void ModbusMap::add_group(korvane2::Group& group, std::optional<int> model_id) {
    if (group.points().empty() && group.groups().empty()) {
        if (model_id) {
            add_registers(static_cast<std::uint16_t>(*model_id));
            add_registers(static_cast<std::uint16_t>(group.len()));
            for (int i = 0; i < group.len(); ++i) add_registers(0);
        }
        return;
    }
    for (const auto& p : group.points()) {
        for (int i = 0; i < p->len(); ++i) {
            if (next_addr_ >= REGISTER_SPACE)
                throw ModbusError("Register image runs past register 65535");
            entries_.push_back(Entry{p.get(), static_cast<std::uint16_t>(i), 0,
                                     static_cast<std::uint16_t>(p->len())});
            image_.insert(image_.end(), 2, 0);
            encoded_.push_back(0);
            ++next_addr_;
        }
    }
    for (const auto& sub : group.groups())
        for (const auto& g : sub.list) add_group(*g, sub.repeated ? model_id : std::nullopt);
}

const ModbusMap::Entry* ModbusMap::entry(int addr) const {
    if (addr < addr_ || addr >= next_addr_) return nullptr;
    return &entries_[static_cast<std::size_t>(addr - addr_)];
}

void ModbusMap::check_range(int addr, int count) const {
    // Every register of the image has an entry, so a range wholly inside it passes.
    if (count < 0 || addr < addr_ || addr >= next_addr_ || addr + count > next_addr_)
        throw ModbusAddressError("Address range " + std::to_string(addr) + " + " +
                                 std::to_string(count) + " outside the register image");
}

Bytes ModbusMap::read(int addr, int count) const {
    check_range(addr, count);
    Bytes out(static_cast<std::size_t>(count) * 2);
    read_into(addr, count, out.data());
    return out;
}

std::unique_lock<std::recursive_mutex> ModbusMap::lock_points() const {
    return cxt_ ? cxt_->lock() : std::unique_lock<std::recursive_mutex>(own_lock_);
}

void ModbusMap::read_into(int addr, int count, std::uint8_t* out) const {
    check_range(addr, count);
    auto lock = lock_points();
    int a = addr;
    const int end = addr + count;
    if (count > 0 && entries_[static_cast<std::size_t>(a - addr_)].offset != 0)
        std::printf("Partial read response: addr=%d, count=%d, index=%d\n", addr, count, a);
    // Bring every point of the range up to date in the image, then copy the range at once.
    // The step to the next point comes from the dense entries, not from the point itself, so
    // the points' cache misses overlap instead of following one another.
    while (a < end) {
        const auto at = static_cast<std::size_t>(a - addr_);
        const Entry& e = entries_[at];
        if (!e.point) {
            ++a;
            continue;
        }
        korvane2::Point& p = *e.point;
        const std::size_t first = at - e.offset;
        std::uint8_t* regs = image_.data() + first * 2;
        try {
            if (p.read_func()) {
                // The read hook may change the value on every read: never cached.
                encoded_[first] = 0;
                Bytes bytes = p.get_mb();
                std::memcpy(regs, bytes.data(), bytes.size());
            } else if (encoded_[first] != p.version() + 1) {
                encoded_[first] = 0;  // a failed encoding leaves no valid bytes behind
                p.encode_to(regs);
                encoded_[first] = p.version() + 1;
            }
        } catch (const std::exception& ex) {
            throw ModbusError(ex.what());
        }
        a += std::min(e.len - e.offset, end - a);
    }
    if (count > 0)
        std::memcpy(out, image_.data() + static_cast<std::size_t>(addr - addr_) * 2,
                    static_cast<std::size_t>(count) * 2);
}

void ModbusMap::write(int addr, int count, std::span<const std::uint8_t> data) {
    if (data.size() < static_cast<std::size_t>(count) * 2)
        throw ModbusAddressError("Write data shorter than its count");
    try {
        check_range(addr, count);
    } catch (const ModbusAddressError&) {
        std::printf("Modbus write error 1: addr=%d, count=%d\n", addr, count);
        throw;
    }
    // Check the whole request before anything is stored: a refused request changes nothing.
    struct Span {
        korvane2::Point* point;
        int index;
    };
    std::vector<Span> parts;
    for (int index = 0; index < count;) {
        const Entry& e = entries_[static_cast<std::size_t>(addr + index - addr_)];
        if (e.offset != 0) {
            std::printf("Modbus write error 2: addr=%d, count=%d, index=%d\n", addr, count, index);
            throw ModbusAddressError("Write begins inside a point");
        }
        if (!e.point || count - index < e.point->len() || !point_writable(*e.point)) {
            std::printf("Modbus write error 3: addr=%d, count=%d, index=%d\n", addr, count, index);
            throw ModbusAddressError("Write to a register that is not a writable point");
        }
        parts.push_back(Span{e.point, index});
        index += e.point->len();
    }
    auto lock = lock_points();
    if (cxt_) cxt_->take_refusal();
    std::vector<std::pair<korvane2::Point*, Json>> stored;
    for (const Span& part : parts) {
        korvane2::Point& p = *part.point;
        Json previous = p.stored();
        try {
            p.set_mb(data.subspan(static_cast<std::size_t>(part.index) * 2,
                                  static_cast<std::size_t>(p.len()) * 2));
        } catch (const korvane2::KorvaneError& ex) {
            p.store(previous);
            for (auto it = stored.rbegin(); it != stored.rend(); ++it)
                it->first->set_value(it->second);
            throw ModbusFailureError(ex.what());
        }
        stored.emplace_back(&p, std::move(previous));
        if (auto refusal = cxt_ ? cxt_->take_refusal() : std::nullopt) {
            // The refused point is restored by the DER; undo the points before it.
            stored.pop_back();
            for (auto it = stored.rbegin(); it != stored.rend(); ++it)
                it->first->set_value(it->second);
            cxt_->take_refusal();
            throw ModbusValueError(*refusal);
        }
    }
}

// ---- registry ----

namespace {

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

std::map<int, std::shared_ptr<ModbusMap>>& servers() {
    static std::map<int, std::shared_ptr<ModbusMap>> s;
    return s;
}

}  // namespace

void add_server(int sid, std::shared_ptr<ModbusMap> map) {
    std::lock_guard lock(registry_mutex());
    if (!servers().emplace(sid, std::move(map)).second)
        throw ModbusError("Duplicate server id: " + std::to_string(sid));
}

void delete_server(int sid) {
    std::lock_guard lock(registry_mutex());
    if (servers().erase(sid) == 0) throw ModbusError("Unknown server id: " + std::to_string(sid));
}

std::shared_ptr<ModbusMap> find_server(int sid) {
    std::lock_guard lock(registry_mutex());
    auto& s = servers();
    if (s.size() == 1) return s.begin()->second;
    auto it = s.find(sid);
    return it == s.end() ? nullptr : it->second;
}

std::size_t server_count() {
    std::lock_guard lock(registry_mutex());
    return servers().size();
}

}  // namespace dash::dureza
