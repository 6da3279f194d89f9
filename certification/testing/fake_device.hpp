#pragma once
// A scriptable fake device under test for the conformance tests: a korvane2 client device whose
// registers are served from a device-side model store built from a device record (the
// dictionaries of a device file or a simulator configuration). Per point it accepts, refuses
// (an exception reply), ignores (answers but keeps its value), clamps or fails unexpectedly;
// it serves scripted adoption results, runs reversion timers on a fake clock, can fail reads
// past an address and, on a serial line, answers only at its own device address (DA of
// model 1) or, for writes, at the broadcast address 0.
//
// Not thread safe: one test thread drives it.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certification/framework.hpp"
#include "korvane2/client.hpp"

namespace cert::testing {

/// A clock whose time moves only by sleep() and advance(); installs itself as the check clock
/// with `cert::set_clock`.
class FakeClock : public Clock {
public:
    double now() override { return t; }
    void sleep(double secs) override {
        if (secs > 0) t += secs;
        sleeps.push_back(secs);
    }
    double t = 0;
    std::vector<double> sleeps;
};

enum class Behaviour {
    Accept,  ///< stores the value written
    Refuse,  ///< the whole request is answered with an exception (illegal data value)
    Ignore,  ///< the request succeeds, the point keeps its value
    Clamp,   ///< stores the value clamped to [lo, hi] (raw)
    Throw,   ///< an unexpected failure (std::runtime_error) of the request
};

class FakeDevice : public korvane2::ClientDevice, public UnitAddressed {
public:
    /// `record` is {"models": [{"ID", point: raw value, group: ...}]}; the register map starts at
    /// `base_addr`. The client side is scanned at once. `clock` drives the scheduled events
    /// (null: a FakeClock of its own).
    explicit FakeDevice(const Json& record, std::shared_ptr<Clock> clock = nullptr,
                        int base_addr = korvane2::DEFAULT_BASE_ADDR);

    korvane2::Bytes read(int addr, int count, int op = 3) override;
    void write(int addr, const korvane2::Bytes& data, int op) override;
    void connect() override { ++connects; }
    void disconnect() override { ++disconnects; }

    int unit_id() const override { return unit_id_; }
    void set_unit_id(int id) override { unit_id_ = id; }
    bool serial_line() const override { return serial; }

    /// The device-side point of a model (zero-indexed path). @throws PathError.
    korvane2::Point& server_point(int model_id, const std::string& path);
    /// Device-side raw value.
    Json get(int model_id, const std::string& path);
    void set(int model_id, const std::string& path, Json raw);

    void behave(int model_id, const std::string& path, Behaviour b, long long lo = 0, long long hi = 0);
    /// The device reports `len` as the model's length: the model's registers end there (or run
    /// on as zeros), the later models move, and the client side is scanned again.
    void report_model_len(int model_id, int len);
    /// Every read that touches `addr` or a later register fails.
    void fail_reads_from(int addr) { fail_reads_from_ = addr; }
    /// After a write of the model's adoption request, successive reads of its result point
    /// serve these values (the last one repeats).
    void adoption_results(int model_id, std::vector<Json> results);
    /// A reversion timer: a write of `tms_path` with a value d > 0 reverts each target path to
    /// its raw value d seconds later (clock time); 0 cancels. `remain_path` (may be empty)
    /// reads the whole seconds left. Several writes renew the timer.
    void reversion_timer(int model_id, const std::string& tms_path, const std::string& remain_path,
                         std::map<std::string, Json> targets);
    /// Runs `f` at the first request at or after clock time `at`.
    void schedule(double at, std::function<void(FakeDevice&)> f);
    /// Called after a write stored the value of the point (raw value as stored).
    void on_write(int model_id, const std::string& path, std::function<void(FakeDevice&, const Json&)> f);

    /// Serial line: requests must be addressed to DA (reads and writes) or 0 (writes only).
    bool serial = false;
    int connects = 0;
    int disconnects = 0;
    struct Request {
        int op;
        int addr;
        int count;
        int unit;
    };
    std::vector<Request> requests;
    Clock& clock() { return *clock_; }

private:
    struct PointKey {
        int addr;
        bool operator<(const PointKey& o) const { return addr < o.addr; }
    };
    struct Rule {
        Behaviour b = Behaviour::Accept;
        long long lo = 0, hi = 0;
    };
    struct Timer {
        int model_id;
        std::string remain_path;
        std::map<std::string, Json> targets;
        std::optional<double> deadline;
    };
    void run_events();
    void check_unit(bool write);
    korvane2::Bytes image();

    std::shared_ptr<Clock> clock_;
    korvane2::Device server_;
    int unit_id_ = 1;
    std::optional<int> fail_reads_from_;
    std::map<int, Rule> rules_;  // by register address of the point
    std::map<int, std::vector<std::function<void(FakeDevice&, const Json&)>>> hooks_;
    std::map<int, std::vector<Json>> adoption_;  // result point address -> queue
    std::map<int, std::size_t> adoption_pos_;
    std::map<int, int> adoption_req_to_rslt_;
    std::vector<std::pair<double, std::function<void(FakeDevice&)>>> events_;
    std::vector<std::shared_ptr<Timer>> timers_;
};

}  // namespace cert::testing
