#pragma once
// How the run queue reaches the device under test. The open-device registry of the device routes
// plugs in here: it installs a DeviceRegistry whose lookups return its open devices as opaque
// handles. Until one is installed no device is open (runs go on with no device).
//
// Thread safety: install_device_registry() may be called at any time; lookups copy the installed
// registry pointer under a lock and call it outside. The registry itself must be safe to call
// from HTTP worker threads and run threads.
#include <memory>
#include <optional>
#include <string>

#include "base/json_text.hpp"

namespace dash::runq {

/// An open device under test, as the run queue and the test scripts see it.
class DeviceUnderTest {
public:
    virtual ~DeviceUnderTest() = default;
    /// True for a Korvane Modbus device over TCP (its log entries then carry cid 1).
    virtual bool is_tcp() const = 0;
    /// The device's text form for log_active_params.
    virtual std::string describe() const { return "<device>"; }
};
using DeviceHandle = std::shared_ptr<DeviceUnderTest>;

/// The open-device registry (`devices_open`) as the run queue needs it.
class DeviceRegistry {
public:
    virtual ~DeviceRegistry() = default;
    /// `devices_get_did`: the did of the first open device, or nullopt when none is open.
    virtual std::optional<std::string> devices_get_did() const = 0;
    /// `device_get_by_did`: the open device with that did, or null.
    virtual DeviceHandle device_get_by_did(const std::string& did) const = 0;
    /// A run starts and stops using `device`: while it does, the registry refuses to close it.
    /// The claim fails (false) when `device` was closed since the run looked it up.
    virtual bool claim_for_run(const DeviceHandle&) const { return true; }
    virtual void release_from_run(const DeviceHandle&) const {}
};

/// Installs the registry (null: none, no device is ever open).
void install_device_registry(std::shared_ptr<const DeviceRegistry> registry);
std::optional<std::string> devices_get_did();
DeviceHandle device_get_by_did(const std::string& did);
/// Claims `device` (null: nothing) for the live run, and releases it when the run has ended.
/// @returns false (nothing claimed) when the device has been closed meanwhile.
bool claim_for_run(const DeviceHandle& device);
void release_from_run(const DeviceHandle& device);

}  // namespace dash::runq
