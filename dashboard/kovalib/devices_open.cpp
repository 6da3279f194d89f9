#include "dashboard/kovalib/devices_open.hpp"

#include <algorithm>

#include "base/json_text.hpp"

namespace dash::kovalib {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<OpenDevicePtr> list;
};

Registry& registry() {
    static Registry r;
    return r;
}

class RunqRegistry final : public runq::DeviceRegistry {
public:
    std::optional<std::string> devices_get_did() const override {
        return kovalib::devices_get_did();
    }
    runq::DeviceHandle device_get_by_did(const std::string& did) const override {
        return kovalib::device_get_by_did(did);
    }
    bool claim_for_run(const runq::DeviceHandle& d) const override {
        auto open = std::dynamic_pointer_cast<OpenDevice>(d);
        return !open || device_claim_for_run(open);
    }
    void release_from_run(const runq::DeviceHandle& d) const override {
        if (auto open = std::dynamic_pointer_cast<OpenDevice>(d)) device_release_from_run(open);
    }
};

}  // namespace

struct RegistryAccess {
    static int& runs_using(OpenDevice& d) { return d.runs_using_; }
};

namespace {

// Caller holds the registry's lock.
void check_free(const OpenDevicePtr& d, const char* action) {
    if (RegistryAccess::runs_using(*d) > 0)
        throw DeviceInUse("A test run is using the device " + d->did() + ": stop the run or wait "
                          "for its end before " + action);
}

}  // namespace

OpenDevice::OpenDevice(std::unique_ptr<korvane2::Device> device, std::string dtype,
                       std::string address)
    : device_(std::move(device)),
      did_(device_->did),
      dtype_(std::move(dtype)),
      address_(std::move(address)) {
    if (auto* client = dynamic_cast<korvane2::ClientDevice*>(device_.get()))
        client->trace_func = [this](const std::string& line) { on_trace(line); };
}

void OpenDevice::on_trace(const std::string& line) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(trace_mutex_);
        trace_.push_back(line);
        if (trace_.size() > TRACE_KEEP) trace_.pop_front();
        ++trace_next_;
        if (trace_hook_thread_ == std::this_thread::get_id()) hook = trace_hook_;
    }
    if (hook) hook(line);
}

void OpenDevice::set_trace_hook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(trace_mutex_);
    trace_hook_ = std::move(hook);
    trace_hook_thread_ = std::this_thread::get_id();
}

std::pair<std::vector<std::string>, std::size_t> OpenDevice::trace_since(std::size_t since) const {
    std::lock_guard lock(trace_mutex_);
    std::size_t first = trace_next_ - trace_.size();
    std::vector<std::string> out;
    for (std::size_t i = std::max(since, first); i < trace_next_; ++i)
        out.push_back(trace_[i - first]);
    return {std::move(out), trace_next_};
}

OpenDevice::~OpenDevice() { close(); }

std::string OpenDevice::describe() const {
    return "{'did': " + dash::quoted_text(did_) + ", 'dtype': " + dash::quoted_text(dtype_) + "}";
}

void OpenDevice::close() {
    if (closed_.exchange(true)) return;
    // Not under the lock: a request in progress holds it until its link gives up.
    if (auto* mb = dynamic_cast<korvane2::ModbusDevice*>(device_.get())) mb->abort();
    std::lock_guard lock(mutex_);
    device_->close();
}

void devices_register(OpenDevicePtr device) {
    std::vector<OpenDevicePtr> old;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        for (const auto& d : r.list) check_free(d, "opening another device");
        old.swap(r.list);
        r.list.push_back(std::move(device));
    }
    for (auto& d : old) d->close();
}

void devices_close() {
    std::vector<OpenDevicePtr> old;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        old.swap(r.list);
    }
    for (auto& d : old) d->close();
}

std::optional<std::string> devices_get_did() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.list.empty()) return std::nullopt;
    return r.list.front()->did();
}

OpenDevicePtr device_get_by_did(const std::string& did) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& d : r.list)
        if (d->did() == did) return d;
    return nullptr;
}

void device_close(const std::string& did) {
    OpenDevicePtr found;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        for (auto it = r.list.begin(); it != r.list.end(); ++it)
            if ((*it)->did() == did) {
                check_free(*it, "closing it");
                found = *it;
                r.list.erase(it);
                break;
            }
    }
    if (found) found->close();
}

void devices_check_free() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& d : r.list) check_free(d, "opening another device");
}

bool device_claim_for_run(const OpenDevicePtr& device) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (std::find(r.list.begin(), r.list.end(), device) == r.list.end()) return false;
    ++RegistryAccess::runs_using(*device);
    return true;
}

void device_release_from_run(const OpenDevicePtr& device) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (RegistryAccess::runs_using(*device) > 0) --RegistryAccess::runs_using(*device);
}

std::vector<OpenDevicePtr> devices_open() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.list;
}

std::shared_ptr<const runq::DeviceRegistry> devices_registry() {
    static const auto r = std::make_shared<RunqRegistry>();
    return r;
}

}  // namespace dash::kovalib
