#pragma once
// `devices_open`: the registry of the one open device under test, shared by the device routes,
// the run queue and command scripts.
//
// Each open device is held by shared ownership (OpenDevicePtr) with one lock that every use
// takes (OpenDevice::use). close() ends a request in progress on another thread (it fails with
// a DeviceError "... device closed") and every later use fails with "Device <did> is closed";
// the device object lives on while anyone holds it, so nothing is used after it is freed.
//
// Thread safety: every function here and every OpenDevice member is safe from any thread.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/kovalib/device.hpp"
#include "dashboard/results/runq_devices.hpp"

namespace dash::kovalib {

class OpenDevice : public runq::DeviceUnderTest {
public:
    /// `address`: where the device is reached, for the pages ("127.0.0.1:502", a serial
    /// interface, a device file name).
    OpenDevice(std::unique_ptr<korvane2::Device> device, std::string dtype,
               std::string address = {});
    ~OpenDevice() override;

    const std::string& did() const { return did_; }
    /// "tcp", "rtu" or "file".
    const std::string& dtype() const { return dtype_; }
    const std::string& address() const { return address_; }
    bool is_tcp() const override { return dtype_ == "tcp"; }
    std::string describe() const override;

    /// Runs `f(device)` under the device's lock and returns its result.
    /// @throws DeviceError "Device <did> is closed" after close(); whatever `f` throws.
    template <class F>
    decltype(auto) use(F&& f) {
        std::lock_guard lock(mutex_);
        if (closed_) throw DeviceError("Device " + did_ + " is closed");
        return f(*device_);
    }

    /// Ends a request in progress, then closes the device under its lock. Idempotent.
    void close();
    bool closed() const { return closed_; }

    /// The frame trace of a Modbus device: the registry keeps the last TRACE_KEEP lines
    /// (numbered from 0) for the pages, then calls `hook` (null: none) with each line made on
    /// the thread that set the hook, so a test's log gets its own frames and not those of page
    /// requests made meanwhile. Callers that want the frames (a conformance test's log) set a
    /// hook here instead of replacing the device's trace_func. A hook that throws fails the
    /// request it traces.
    void set_trace_hook(std::function<void(const std::string&)> hook);
    /// The kept lines numbered `since` and later, and the number the next line will get.
    std::pair<std::vector<std::string>, std::size_t> trace_since(std::size_t since) const;
    static constexpr std::size_t TRACE_KEEP = 500;

private:
    void on_trace(const std::string& line);

    std::mutex mutex_;
    mutable std::mutex trace_mutex_;
    std::deque<std::string> trace_;
    std::size_t trace_next_ = 0;
    std::function<void(const std::string&)> trace_hook_;
    std::thread::id trace_hook_thread_;
    std::unique_ptr<korvane2::Device> device_;
    std::string did_;
    std::string dtype_;
    std::string address_;
    std::atomic<bool> closed_{false};
    int runs_using_ = 0;  // guarded by the registry's lock
    friend struct RegistryAccess;
};
using OpenDevicePtr = std::shared_ptr<OpenDevice>;

/// An open or close refused because a test run uses the device it would close.
class DeviceInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Registers `device` as the one open device: every device registered before is closed and
/// forgotten first. @throws DeviceInUse (nothing changes) while a run uses one of them.
void devices_register(OpenDevicePtr device);
/// `devices_close`: closes every registered device and empties the registry, whether or not a
/// run uses one (for the end of the process and of tests; the routes use device_close).
void devices_close();
/// Throws DeviceInUse when a run uses a registered device: an open would close it.
void devices_check_free();
/// `devices_get_did`: the did of the first registered device, or nullopt.
std::optional<std::string> devices_get_did();
/// `device_get_by_did`: the registered device, or null.
OpenDevicePtr device_get_by_did(const std::string& did);
/// `device_close`: removes and closes the device of `did`; nothing when it is not open.
/// @throws DeviceInUse (nothing changes) while a run uses that device.
void device_close(const std::string& did);
/// A run starts or stops using `device` (the run queue, through devices_registry()). Claims
/// and the checks of register and close take one lock, so an open or close never closes a
/// device that a run has claimed. A claim of a device no longer registered fails (false).
bool device_claim_for_run(const OpenDevicePtr& device);
void device_release_from_run(const OpenDevicePtr& device);
/// The registered devices in registration order.
std::vector<OpenDevicePtr> devices_open();

/// The registry as the run queue sees it (runq::install_device_registry).
std::shared_ptr<const runq::DeviceRegistry> devices_registry();

}  // namespace dash::kovalib
