#include "certification/testing/fake_device.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "certification/tables.hpp"
#include "korvane2/mb.hpp"
#include "korvane2/modbus_client.hpp"

namespace cert::testing {

namespace {

korvane2::Point* point_at(korvane2::Device& dev, int addr) {
    for (const auto& m : dev.model_list())
        for (auto* p : m->all_points())
            if (m->model_addr + p->offset() == addr) return p;
    return nullptr;
}

}  // namespace

FakeDevice::FakeDevice(const Json& record, std::shared_ptr<Clock> clock, int base_addr)
    : clock_(clock ? std::move(clock) : std::make_shared<FakeClock>()) {
    server_.base_addr = base_addr;
    server_._set_dict(record);
    base_addrs = {base_addr};
    name = "fake device";
    scan();
}

korvane2::Point& FakeDevice::server_point(int model_id, const std::string& path) {
    korvane2::Model* m = server_.find_model(model_id);
    if (!m) throw PathError("Model " + std::to_string(model_id) + " not in the fake device");
    return resolve_path(*m, path);
}

Json FakeDevice::get(int model_id, const std::string& path) { return server_point(model_id, path).stored(); }

void FakeDevice::set(int model_id, const std::string& path, Json raw) {
    server_point(model_id, path).store(std::move(raw));
}

void FakeDevice::report_model_len(int model_id, int len) {
    korvane2::Model* m = server_.find_model(model_id);
    if (!m) throw PathError("Model " + std::to_string(model_id) + " not in the fake device");
    m->set_len(len);
    m->point("L").store(len);
    int addr = server_.base_addr + 2;
    for (const auto& model : server_.model_list()) {
        model->model_addr = addr;
        addr += model->len() + 2;
    }
    scan();
}

void FakeDevice::behave(int model_id, const std::string& path, Behaviour b, long long lo, long long hi) {
    rules_[server_point(model_id, path).mb_addr()] = Rule{b, lo, hi};
}

void FakeDevice::adoption_results(int model_id, std::vector<Json> results) {
    korvane2::Model* m = server_.find_model(model_id);
    if (!m) throw PathError("Model " + std::to_string(model_id) + " not in the fake device");
    const bool ctl = m->find_point("AdptCtlReq") != nullptr;
    korvane2::Point& req = m->point(ctl ? "AdptCtlReq" : "AdptCrvReq");
    korvane2::Point& rslt = m->point(ctl ? "AdptCtlRslt" : "AdptCrvRslt");
    adoption_[rslt.mb_addr()] = std::move(results);
    adoption_req_to_rslt_[req.mb_addr()] = rslt.mb_addr();
}

void FakeDevice::reversion_timer(int model_id, const std::string& tms_path, const std::string& remain_path,
                                 std::map<std::string, Json> targets) {
    auto t = std::make_shared<Timer>(Timer{model_id, remain_path, std::move(targets), std::nullopt});
    timers_.push_back(t);
    on_write(model_id, tms_path, [t](FakeDevice& d, const Json& v) {
        const double secs = v.is_number() ? v.get<double>() : 0.0;
        if (secs > 0)
            t->deadline = d.clock().now() + secs;
        else
            t->deadline.reset();
    });
}

void FakeDevice::schedule(double at, std::function<void(FakeDevice&)> f) { events_.emplace_back(at, std::move(f)); }

void FakeDevice::on_write(int model_id, const std::string& path, std::function<void(FakeDevice&, const Json&)> f) {
    hooks_[server_point(model_id, path).mb_addr()].push_back(std::move(f));
}

void FakeDevice::run_events() {
    const double now = clock_->now();
    for (std::size_t i = 0; i < events_.size();) {
        if (events_[i].first <= now) {
            auto f = std::move(events_[i].second);
            events_.erase(events_.begin() + static_cast<long>(i));
            f(*this);
        } else {
            ++i;
        }
    }
    for (auto& t : timers_) {
        korvane2::Point* remain = t->remain_path.empty() ? nullptr : &server_point(t->model_id, t->remain_path);
        if (t->deadline && *t->deadline <= now) {
            for (const auto& [path, raw] : t->targets) set(t->model_id, path, raw);
            t->deadline.reset();
        }
        if (remain) remain->store(t->deadline ? static_cast<long long>(std::ceil(*t->deadline - now)) : 0);
    }
}

void FakeDevice::check_unit(bool write) {
    if (!serial) return;
    korvane2::Model* m1 = server_.find_model(1);
    korvane2::Point* da = m1 ? m1->find_point("DA") : nullptr;
    if (!da || !da->stored().is_number_integer()) return;
    if (unit_id_ == 0 && write) return;
    if (unit_id_ != da->stored().get<int>())
        throw korvane2::DeviceError("fake device unit " + std::to_string(unit_id_) + ": time-out after 1 s");
}

korvane2::Bytes FakeDevice::image() { return korvane2::encode_device(server_); }

korvane2::Bytes FakeDevice::read(int addr, int count, int op) {
    requests.push_back({op, addr, count, unit_id_});
    run_events();
    check_unit(false);
    if (fail_reads_from_ && addr + count > *fail_reads_from_)
        throw korvane2::DeviceError("fake device: read of " + std::to_string(count) + " registers at " +
                                    std::to_string(addr) + ": exception 2 (illegal data address)");
    // Scripted adoption results advance on each read of their point.
    for (auto& [raddr, seq] : adoption_) {
        if (raddr < addr || raddr >= addr + count) continue;
        auto it = adoption_pos_.find(raddr);
        if (it == adoption_pos_.end() || seq.empty()) continue;
        korvane2::Point* p = point_at(server_, raddr);
        if (p) p->store(seq[std::min(it->second, seq.size() - 1)]);
        ++it->second;
    }
    const korvane2::Bytes img = image();
    const long long from = static_cast<long long>(addr - server_.base_addr) * 2;
    const long long len = static_cast<long long>(count) * 2;
    if (from < 0 || from + len > static_cast<long long>(img.size()))
        throw korvane2::DeviceError("fake device: read of " + std::to_string(count) + " registers at " +
                                    std::to_string(addr) + ": exception 2 (illegal data address)");
    return korvane2::Bytes(img.begin() + from, img.begin() + from + len);
}

void FakeDevice::write(int addr, const korvane2::Bytes& data, int op) {
    const int count = static_cast<int>(data.size() / 2);
    requests.push_back({op, addr, count, unit_id_});
    run_events();
    check_unit(true);
    struct Pending {
        korvane2::Point* p;
        Json v;
    };
    std::vector<Pending> pending;
    for (const auto& m : server_.model_list()) {
        for (auto* p : m->all_points()) {
            const int pa = m->model_addr + p->offset();
            if (pa < addr || pa + p->len() > addr + count) continue;
            const auto at = static_cast<std::size_t>(pa - addr) * 2;
            std::span<const std::uint8_t> bytes(data.data() + at, static_cast<std::size_t>(p->len()) * 2);
            Json v = p->info().data_to(bytes);
            auto rule = rules_.find(pa);
            const Behaviour b = rule == rules_.end() ? Behaviour::Accept : rule->second.b;
            switch (b) {
                case Behaviour::Refuse:
                    throw korvane2::DeviceError("fake device: write of " + std::to_string(count) +
                                                " registers at " + std::to_string(addr) +
                                                ": exception 3 (illegal data value)");
                case Behaviour::Throw:
                    throw std::runtime_error("fake device failure at register " + std::to_string(pa));
                case Behaviour::Ignore:
                    continue;
                case Behaviour::Clamp:
                    if (v.is_number())
                        v = std::clamp(v.get<long long>(), rule->second.lo, rule->second.hi);
                    break;
                case Behaviour::Accept:
                    break;
            }
            pending.push_back({p, std::move(v)});
        }
    }
    for (auto& w : pending) {
        w.p->store(w.v);
        const int pa = w.p->mb_addr();
        if (auto r = adoption_req_to_rslt_.find(pa); r != adoption_req_to_rslt_.end()) adoption_pos_[r->second] = 0;
        if (auto h = hooks_.find(pa); h != hooks_.end())
            for (auto& f : h->second) f(*this, w.v);
    }
}

}  // namespace cert::testing
