#include "dashboard/results/runq_devices.hpp"

#include <mutex>

namespace dash::runq {
namespace {

std::mutex& registry_lock() {
    static std::mutex m;
    return m;
}
std::shared_ptr<const DeviceRegistry>& installed() {
    static std::shared_ptr<const DeviceRegistry> r;
    return r;
}
std::shared_ptr<const DeviceRegistry> current() {
    std::lock_guard g(registry_lock());
    return installed();
}

}  // namespace

void install_device_registry(std::shared_ptr<const DeviceRegistry> registry) {
    std::lock_guard g(registry_lock());
    installed() = std::move(registry);
}

std::optional<std::string> devices_get_did() {
    auto r = current();
    return r ? r->devices_get_did() : std::nullopt;
}

DeviceHandle device_get_by_did(const std::string& did) {
    auto r = current();
    return r ? r->device_get_by_did(did) : nullptr;
}

bool claim_for_run(const DeviceHandle& device) {
    if (!device) return true;
    auto r = current();
    return !r || r->claim_for_run(device);
}

void release_from_run(const DeviceHandle& device) {
    if (!device) return;
    if (auto r = current()) r->release_from_run(device);
}

}  // namespace dash::runq
