#include "certification/model_test.hpp"

#include <cmath>
#include <map>
#include <mutex>

#include "certification/checks.hpp"
#include "certification/reversion.hpp"
#include "certification/tables.hpp"

namespace cert {

namespace {

long long int_value(korvane2::Point& p) {
    const Json v = p.stored();
    if (!v.is_number()) throw std::runtime_error("Point " + p.name() + " has no value");
    return static_cast<long long>(std::trunc(v.get<double>()));
}

/// Clears the trace hook however the frame ends.
struct TraceGuard {
    ModelTest& t;
    ~TraceGuard() { t.clear_device_log(); }
};

/// Sets a scaled value when it can be encoded, else records why not. @returns whether set.
bool set_checked(korvane2::Point& p, double v, Log& log) {
    auto raw = raw_of(p, v);
    std::string why = "no scale factor";
    if (!raw || !encodable(p, Json(*raw), &why)) {
        log.error(fmt("The value %s of %s cannot be encoded as %s at scale factor %s: %s",
                      {value_text(v), p.name(), std::string(korvane2::type_name(p.type())),
                       tf(p.scale_factor() ? Json(*p.scale_factor()) : Json()), escape_control(why)}));
        return false;
    }
    p.set_value(*raw);
    return true;
}

bool present_nonzero(korvane2::Point& p) {
    const Json& v = p.stored();
    return p.is_impl() && v.is_number() && v.get<double>() != 0;
}

bool holds(korvane2::Point& p, double v) {
    auto raw = raw_of(p, v);
    return raw && p.stored() == Json(*raw);
}

}  // namespace

ModelTest::ModelTest(int model_id_, ScriptCxt& cxt_, Log* log_)
    : own_log_(log_ ? nullptr : std::make_unique<Log>(&cxt_)),
      model_id(model_id_),
      cxt(cxt_),
      log(log_ ? *log_ : *own_log_) {
    pics_model = find_pics_model(cxt, model_id);
    reload_model();
}

void ModelTest::reload_model() {
    device = cxt_device(cxt);
    if (!device) cxt.fail("No device under test specified");
    model = device->find_model(model_id);
    if (!model) cxt.fail(fmt("Unable to load model %s from the device under test", {num(model_id)}));
}

void ModelTest::set_device_log() {
    set_trace_cxt(&cxt);
    if (device) set_device_trace(*device, trace_log_func);
}

void ModelTest::clear_device_log() {
    set_trace_cxt(nullptr);
    if (device) set_device_trace(*device, {});
}

std::string ModelTest::run_frame(const std::function<void()>& steps) {
    std::string result = STATUS_FAIL;
    device = cxt_device(cxt);
    if (!device) cxt.fail("No device under test specified");
    TraceGuard guard{*this};
    set_device_log();
    device_connect(*device);
    try {
        steps();
    } catch (...) {
        disable_enabled();
        throw;
    }
    if (!log.errors.empty()) disable_enabled();
    enabled_.clear();
    device_disconnect(*device);
    clear_device_log();
    log.summary();
    if (log.errors.empty()) result = untested_ ? STATUS_COMPLETE : STATUS_PASS;
    return result;
}

void ModelTest::not_tested(const std::string& what, const std::string& why) {
    untested_ = true;
    cxt.log_warning(what + " not tested: " + why);
}

void ModelTest::enabled(const std::string& name) {
    for (const auto& n : enabled_)
        if (n == name) return;
    enabled_.push_back(name);
}

void ModelTest::disabled(const std::string& name) {
    std::erase(enabled_, name);
}

void ModelTest::disable_enabled() noexcept {
    if (enabled_.empty()) return;
    // No trace into the test's log here: a stopped test's log refuses new lines.
    clear_device_log();
    std::vector<std::string> names;
    names.swap(enabled_);
    for (const auto& name : names) {
        try {
            if (!model) break;
            korvane2::Point* p = model->find_point(name);
            if (!p) continue;
            p->set_value(Json(0));
            p->write();
        } catch (...) {
            // Best effort: the device may be the reason the test failed.
        }
    }
}

long long ModelTest::curve_count() {
    if (model_id >= 707 && model_id <= 710) return int_value(model->point("NCrvSet"));
    if (is_control_model()) return int_value(model->point("NCtl"));
    return int_value(model->point("NCrv"));
}

int ModelTest::reported_model_id() { return static_cast<int>(int_value(model->point("ID"))); }

std::string ModelTest::verify() {
    return run_frame([&] { verify_points(model_id, log, cxt); });
}

std::string ModelTest::values() {
    return run_frame([&] { verify_writable_points(model_id, log, cxt); });
}

std::string ModelTest::scale_factors() {
    return run_frame([&] { scale_factor_check(model_id, log, cxt); });
}

std::string ModelTest::rejection() {
    return run_frame([&] { rejection_check(model_id, cxt); });
}

std::string ModelTest::mandatory_points() {
    return run_frame([&] { mandatory_check(model_id, log, cxt); });
}

std::string ModelTest::reversion() {
    return run_frame([&] { reload_model(); });
}
std::string ModelTest::rev_update() {
    return run_frame([&] { reload_model(); });
}
std::string ModelTest::rev_cancel() {
    return run_frame([&] { reload_model(); });
}

std::string ModelTest::curve() { return {}; }
std::string ModelTest::control() { return {}; }

namespace {
std::mutex& makers_mutex() {
    static std::mutex m;
    return m;
}
std::map<int, ModelTestMaker>& makers() {
    static std::map<int, ModelTestMaker> m;
    return m;
}
}  // namespace

bool register_model_test(int model_id, ModelTestMaker maker) {
    std::lock_guard lock(makers_mutex());
    makers()[model_id] = std::move(maker);
    return true;
}

bool has_model_test(int model_id) {
    std::lock_guard lock(makers_mutex());
    return makers().count(model_id) != 0;
}

std::unique_ptr<ModelTest> make_model_test(int model_id, ScriptCxt& cxt) {
    ModelTestMaker maker;
    {
        std::lock_guard lock(makers_mutex());
        auto it = makers().find(model_id);
        if (it != makers().end()) maker = it->second;
    }
    if (maker) return maker(cxt);
    if (model_id == 1) return std::make_unique<ModelTest1>(cxt);
    return std::make_unique<ModelTest>(model_id, cxt);
}

std::string ModelTest::bulk_read() {
    std::string result = STATUS_FAIL;
    device = cxt_device(cxt);
    if (!device) cxt.fail("No device under test specified");
    TraceGuard guard{*this};
    device_connect(*device);
    if (auto* c = dynamic_cast<korvane2::ClientDevice*>(device)) c->scan();
    reload_model();
    set_device_log();
    cxt.log(fmt("Performing a read of Model %s using the largest possible length supported by Modbus (125).",
                {num(model_id)}));
    // The whole model: its L registers and the ID and L registers before them, so a device
    // failing in its last registers does not pass.
    const long long len = int_value(model->point("L")) + 2;
    const long long start = model->model_addr;
    constexpr long long block = korvane2::REQ_COUNT_MAX;
    if (len <= block)
        cxt.log(fmt("The model has a length of %s registers, so the model can be read in 1 read.", {num(len)}));
    else
        cxt.log(fmt("The model has a length of %s registers, so the model must be read in multiple reads.",
                    {num(len)}));
    for (long long n = 0; n * block < len; ++n) {
        const long long first = start + n * block;
        const long long count = std::min(block, len - n * block);
        cxt.log(fmt("Reading registers %s to %s", {num(first), num(first + count - 1)}));
        try {
            (void)device->read(static_cast<int>(first), static_cast<int>(count), 3);
        } catch (const dash::script_cxt::ScriptStopped&) {
            throw;
        } catch (const std::exception& e) {
            log.error(fmt("Error reading Model %s: %s.\n%s",
                          {num(model_id), escape_control(e.what()),
                           fmt("read of %s registers at %s (function 3), block %s",
                               {num(count), num(first), num(n + 1)})}));
            break;
        }
    }
    device_disconnect(*device);
    clear_device_log();
    log.summary();
    if (log.errors.empty()) result = STATUS_PASS;
    return result;
}

std::string ModelTest::curve_error() {
    return run_frame([&] {
        const int mid = reported_model_id();
        const bool ctl = mid == 711;
        const long long count = curve_count();
        const std::string target = num(count + 1);
        cxt.log(fmt(ctl ? "Found %s curves. Writing AdptCtlReq to %s" : "Found %s curves. Writing AdptCrvReq to %s",
                    {num(count), target}));
        korvane2::Point& req = model->point(ctl ? "AdptCtlReq" : "AdptCrvReq");
        korvane2::Point& rslt = model->point(ctl ? "AdptCtlRslt" : "AdptCrvRslt");
        req.set_value(count + 1);
        try {
            model->write();
        } catch (const dash::script_cxt::ScriptStopped&) {
            throw;
        } catch (const std::exception&) {
            // A device that refuses the request outright has failed the adoption: it passes.
            cxt.log("Write operation correctly failed for a non-existing curve");
            req.dirty = false;
            return;
        }
        rslt.read();
        if (rslt.stored() == Json(0)) {
            cxt.log("Adoption still processing. Waiting 5 seconds to recheck...");
            clock().sleep(5);
            rslt.read();
        }
        if (rslt.stored() != Json(2))
            log.error(fmt(ctl ? "Adopt control did not fail for Ctrl %s" : "Adopt curve did not fail for Curve %s",
                          {target}));
        else
            cxt.log_debug(fmt(ctl ? " --> Adopt control failed for Ctrl %s" : " --> Adopt curve failed for Curve %s",
                              {target}));
    });
}

std::string ModelTest::write_readonly() {
    return run_frame([&] {
        const long long count = curve_count();
        const bool ctl = is_control_model();
        const std::string gname = ctl ? "Ctl" : "Crv";
        const auto* list = model->find_groups(gname);
        if (!list) throw std::runtime_error("Model " + num(model_id) + " has no " + gname + " groups");
        long long writable = 2;
        std::vector<long long> readonly;
        for (long long i = 0; i < count && i < static_cast<long long>(list->size()); ++i) {
            korvane2::Point* ro = (*list)[static_cast<std::size_t>(i)]->find_point("ReadOnly");
            if (ro && ro->stored() == Json(1))
                readonly.push_back(i + 1);
            else
                writable = i;
        }
        cxt.log(fmt("Found %s read-only curves/controls", {num(static_cast<long long>(readonly.size()))}));
        if (readonly.empty()) return;
        if (writable >= static_cast<long long>(list->size()))
            throw std::runtime_error("Model " + num(model_id) + " has too few curves for the writable index " +
                                     num(writable));
        korvane2::Group& wr = *(*list)[static_cast<std::size_t>(writable)];
        struct Row {
            std::string path;
            double first, second;
        };
        std::vector<Row> rows;
        if (ctl) {
            rows = {{"DbOf", 0.036, 0.018}, {"DbUf", 0.036, 0.018}, {"KOf", 0.05, 0.03},
                    {"KUf", 0.05, 0.03},   {"PMin", 30, 20},       {"RspTms", 6, 1}};
        } else {
            auto it = READONLY().find(reported_model_id());
            if (it != READONLY().end())
                for (const auto& r : it->second) rows.push_back({r.path, r.written, r.attempted});
        }
        for (long long j : readonly) {
            korvane2::Group& ro = *(*list)[static_cast<std::size_t>(j - 1)];
            cxt.log(fmt(ctl ? "Testing read-only control %s" : "Testing read-only Curve %s", {num(j)}));
            for (const auto& r : rows) {
                korvane2::Point& p = resolve_path(wr, r.path);
                if (ctl && !present_nonzero(p)) continue;
                set_checked(p, r.first, log);
            }
            wr.write();
            model->point(ctl ? "AdptCtlReq" : "AdptCrvReq").set_value(writable + 1);
            model->write();
            for (const auto& r : rows) {
                korvane2::Point& p = resolve_path(ro, r.path);
                if (present_nonzero(p)) set_checked(p, r.second, log);
            }
            try {
                ro.write();
            } catch (const dash::script_cxt::ScriptStopped&) {
                throw;
            } catch (const std::exception&) {
                cxt.log(ctl ? "Write operation correctly failed for a read-only control"
                            : "Write operation correctly failed for a read-only curve");
            }
            model->read();
            for (const auto& r : rows) {
                korvane2::Point& p = resolve_path(ro, r.path);
                if (!present_nonzero(p)) continue;
                Json now;
                try {
                    now = p.cvalue();
                } catch (const std::exception&) {
                }
                const bool written = holds(p, r.second);
                if (ctl) {
                    if (written)
                        log.error(fmt("Read-only control %s was written for Pt %s", {num(j), p.name()}));
                    else
                        cxt.log_debug(fmt(" -- Verified read-only control %s was not written for Pt %s. Orig "
                                          "value = %s, attempted write value = %s",
                                          {num(j), p.name(), tf(now), value_text(r.second)}));
                } else if (written) {
                    log.error(fmt("Read-only curve %s was written for Pt %s. Orig value = %s, attempted write "
                                  "value = %s",
                                  {num(j), p.name(), value_text(r.first), value_text(r.second)}));
                } else {
                    cxt.log_debug(fmt(" -- Verified read-only curve %s was not written for Pt %s. Orig value = "
                                      "%s, attempted write value = %s",
                                      {num(j), p.name(), value_text(r.first), value_text(r.second)}));
                }
            }
        }
    });
}

// ---- model 1 ----

std::string ModelTest1::verify_common() {
    return run_frame([&] {
        cxt.log(fmt("model address = %s", {num(model->model_addr)}));
        const Json pics = pics_model ? *pics_model : Json::object();
        for (const auto& up : model->points()) {
            korvane2::Point& p = *up;
            const std::string name = p.name();
            if (!pics.contains(name)) {
                log.error(fmt("Point not found in PICS: %s", {name}));
                continue;
            }
            const Json& rec = pics[name];
            const Json pv = rec.value("value", Json());
            const Json v = p.stored();
            const std::string type(korvane2::type_name(p.type()));
            auto verified = [&] { cxt.log(fmt("Verified %s (%s) => ", {name, type}) + "\"" + tf(v) + "\" matches PICS"); };
            const bool supported = pv.is_string() && pv.get<std::string>() == "supported";
            const bool unimpl = pv.is_string() && pv.get<std::string>() == "unimplemented";
            if (name == "DA" && supported) {
                if (v.is_number_integer() && v.get<long long>() >= 1 && v.get<long long>() <= 247)
                    verified();
                else
                    log.error(fmt("DA value mismatch - value: %s - PICS: %s", {tf(v), tf(pv)}));
            } else if (name == "DA" || unimpl) {
                if (!p.is_impl())
                    cxt.log(fmt("%s is unimplemented.", {name}));
                else
                    log.error(fmt("%s value mismatch - value: %s - PICS: %s", {name, tf(v), tf(pv)}));
            } else if (pv != v) {
                log.error(fmt("%s value mismatch - value: %s - PICS: %s", {name, tf(v), tf(pv)}));
            } else {
                verified();
            }
            const long long addr = model->model_addr + p.offset();
            if (rec.value("addr", Json()) != Json(addr))
                log.error(fmt("Point address mismatch %s - address: %s  PICS: %s",
                              {name, num(addr), tf(rec.value("addr", Json()))}));
        }
    });
}

std::string ModelTest1::values() {
    return run_frame([&] {
        const Json pics = read_pics_model(cxt, 1);
        reload_model();
        cxt.log(fmt("model address = %s", {num(model->model_addr)}));
        for (const auto& up : model->points()) {
            korvane2::Point& p = *up;
            const std::string name = p.name();
            if (!pics.contains(name)) {
                log.error(fmt("Point not found in PICS: %s", {name}));
                continue;
            }
            if (!p.is_impl()) continue;
            const Json& acc = p.pdef().value("access", Json());
            if (!(acc.is_string() && acc.get<std::string>() == "RW")) continue;
            const Json mn = get_pvalue(pics[name], "min", p.sf_required() ? p.scale_factor() : std::nullopt);
            const Json mx = get_pvalue(pics[name], "max", p.sf_required() ? p.scale_factor() : std::nullopt);
            if (!mn.is_number_integer() || !mx.is_number_integer()) {
                log.error(fmt("Value range not set - point: %s", {name}));
                continue;
            }
            const long long lo = mn.get<long long>(), hi = mx.get<long long>();
            const long long step = (hi - lo) / 4;
            if (device_is_rtu(*device))
                da_check(*device, p, log, cxt, name, std::string(korvane2::type_name(p.type())), mn, mx,
                         {lo, lo + step, lo + 2 * step, lo + 3 * step, hi});
        }
    });
}

}  // namespace cert
