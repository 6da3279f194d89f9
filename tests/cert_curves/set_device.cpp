#include "set_device.hpp"

#include <cmath>

#include "korvane2/group.hpp"

namespace cert_curves {

using cert::testing::Behaviour;
using cert::testing::FakeDevice;

namespace {
constexpr double kTick = 0.25;  // how often the fake updates RvrtRem
}

SetDevice::SetDevice(FakeDevice& dev, int mid) : dev_(dev), mid_(mid), ctl_(mid == 711), group_(ctl_ ? "Ctl" : "Crv") {
    korvane2::Model& m = dev_.model(mid_);
    const auto* list = m.find_groups(group_);
    const korvane2::Group& first = *(*list)[0];
    for (const auto& p : first.points())
        if (p->name() != "ReadOnly") fields_.push_back(p->name());
    for (const auto& sg : first.groups())
        for (const auto& g : sg.list)
            for (const auto& p : g->points())
                fields_.push_back(sg.name + "[" + std::to_string(g->index() - 1) + "]." + p->name());
    // Read-only curves keep their values.
    for (const auto& g : *list)
        if (g->point("ReadOnly").stored() == Json(1))
            for (const auto& f : fields_) dev_.behave(mid_, path(g->index(), f), Behaviour::Ignore);

    const std::string req = ctl_ ? "AdptCtlReq" : "AdptCrvReq";
    dev_.on_write(mid_, req, [this](FakeDevice&, const Json& v) {
        adopt(v.is_number_integer() ? v.get<long long>() : 0, true);
    });
    dev_.on_write(mid_, "Ena", [this](FakeDevice&, const Json& v) {
        const long long tms = raw("RvrtTms");
        if (v.is_number() && v.get<double>() > 0 && tms > 0)
            start(static_cast<double>(tms));
        else
            running_ = false, ++gen_;
    });
    dev_.on_write(mid_, "RvrtTms", [this](FakeDevice&, const Json& v) {
        const long long tms = v.is_number_integer() ? v.get<long long>() : 0;
        if (tms == 0) {
            if (!faults.no_cancel) running_ = false, ++gen_;
            return;
        }
        if (raw("Ena") <= 0) return;
        if (running_ && faults.no_renew) return;
        start(static_cast<double>(tms));
    });
}

std::string SetDevice::path(int n, const std::string& rel) const {
    return group_ + "[" + std::to_string(n - 1) + "]." + rel;
}

long long SetDevice::raw(const std::string& p) {
    const Json v = dev_.get(mid_, p);
    return v.is_number_integer() ? v.get<long long>() : 0;
}

void SetDevice::adopt(long long n, bool client) {
    ++adoptions;
    const std::string rslt = ctl_ ? "AdptCtlRslt" : "AdptCrvRslt";
    const long long count = raw(ctl_ ? "NCtl" : "NCrv");
    const long long r = raw(ctl_ ? "RvrtCtl" : "RvrtCrv");
    if (faults.fail_adopt || n < 1 || n > count || r > count) {
        dev_.set(mid_, rslt, 2);
        return;
    }
    if (!faults.stuck) {
        if (r == 1) {
            std::vector<Json> copy;
            for (const auto& f : fields_) copy.push_back(dev_.get(mid_, path(1, f)));
            if (n == 1 && saved_)
                for (std::size_t i = 0; i < fields_.size(); ++i) dev_.set(mid_, path(1, fields_[i]), (*saved_)[i]);
            saved_ = std::move(copy);
        }
        if (n != 1)
            for (const auto& f : fields_) {
                if (faults.keep_pmin && f == "PMin") continue;
                dev_.set(mid_, path(1, f), dev_.get(mid_, path(static_cast<int>(n), f)));
            }
    }
    dev_.set(mid_, rslt, 1);
    running_ = false;
    ++gen_;
    dev_.set(mid_, "RvrtRem", 0);
    if (client && raw("RvrtTms") > 0 && raw("Ena") == 1) start(static_cast<double>(raw("RvrtTms")));
}

void SetDevice::start(double secs) {
    running_ = true;
    full_ = dev_.clock().now() + secs;
    deadline_ = dev_.clock().now() + (faults.early ? secs / 2 : secs);
    const int gen = ++gen_;
    dev_.set(mid_, "RvrtRem", static_cast<long long>(secs));
    dev_.schedule(dev_.clock().now() + kTick, [this, gen](FakeDevice&) { tick(gen); });
}

void SetDevice::tick(int gen) {
    if (gen != gen_ || !running_) return;
    const double now = dev_.clock().now();
    if (now >= deadline_) {
        running_ = false;
        ++gen_;
        dev_.set(mid_, "RvrtRem", 0);
        if (faults.never_revert) return;
        ++reversions;
        adopt(raw(ctl_ ? "RvrtCtl" : "RvrtCrv"), false);
        return;
    }
    dev_.set(mid_, "RvrtRem", static_cast<long long>(std::ceil(full_ - now)));
    dev_.schedule(now + kTick, [this, gen](FakeDevice&) { tick(gen); });
}

}  // namespace cert_curves
