#include "dashboard/dureza/csip/csip_client.hpp"

#include <cmath>
#include <map>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "base/platform.hpp"
#include "dashboard/dureza/durezax/der.hpp"
#include "dashboard/dureza/physics/ac_sim.hpp"
#include "dashboard/dureza/physics/simulation_factory.hpp"
#include "ieee2030_5/client/der_client.hpp"
#include "korvane2/point.hpp"

namespace dash::dureza::csip {

namespace client = ieee2030_5::client;

namespace {

/// The simulator log as the client's sink (levels are the same letters).
class SimLog final : public client::ClientLog {
public:
    explicit SimLog(Logger& log) : log_(log) {}
    void log(const std::string& msg, std::string_view level) override {
        try {
            log_.log(msg, level);
        } catch (...) {
        }
    }

private:
    Logger& log_;
};

double sum(const std::array<double, 3>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

/// What the client reads of and hands to the simulated DER; every access under the DER's lock.
class DerAdapter final : public client::DerSimulation {
public:
    explicit DerAdapter(DUREza& der) : der_(der) {}

    std::optional<Measurements> ac_measurements() override {
        auto guard = der_.lock();
        physics::DUREzaAC* ac = physics::ac_of(der_);
        if (!ac) return std::nullopt;
        Measurements m;
        m.a = ac->A;
        m.llv = ac->LLV;
        m.hz = ac->Hz;
        m.w = ac->W;
        m.var = ac->Var;
        m.tot_wh_abs = sum(ac->TotWhAbsL);
        m.tot_varh_abs = sum(ac->TotVarhAbsL);
        return m;
    }

    Measurements static_measurements() override {
        auto guard = der_.lock();
        korvane2::Device* dev = der_.device();
        korvane2::Model* m701 = dev ? dev->find_model(701) : nullptr;
        if (!m701) throw std::runtime_error("The DER has no model 701");
        auto value = [&](const char* name) {
            korvane2::Point* p = m701->find_point(name);
            if (!p) throw std::runtime_error(std::string("Model 701 has no point ") + name);
            const Json v = p->cvalue();
            if (!v.is_number()) throw std::runtime_error(std::string("701 ") + name + " is not set");
            return v.get<double>();
        };
        Measurements m;
        m.a = value("A");
        m.llv = value("LLV");
        m.hz = value("Hz");
        m.w = value("W");
        m.var = value("Var");
        m.tot_wh_abs = value("TotWhAbs");
        m.tot_varh_abs = value("TotVarhAbs");
        return m;
    }

    std::optional<double> power_factor() override {
        auto guard = der_.lock();
        physics::DUREzaAC* ac = physics::ac_of(der_);
        if (!ac) return std::nullopt;
        const auto& pf = ac->pf;
        const auto v = pf.PFWInjEna ? pf.PFWInj_PF : pf.PFWAbs_PF;
        if (!v || !std::isfinite(*v)) return std::nullopt;
        return *v;
    }

    void set_const_pf(const Json& const_pf) override {
        auto guard = der_.lock();
        physics::DUREzaAC* ac = physics::ac_of(der_);
        if (!ac) throw std::runtime_error("Static simulation: no AC simulation to apply the power factor to");
        ac->set_const_pf(const_pf);
    }

    void apply(const std::string& entry, const Json& params, bool present) override {
        using Entry = void (physics::DUREzaAC::*)(const Json&, bool);
        static const std::map<std::string, Entry> entries = {
            {"set_qv", &physics::DUREzaAC::set_qv},
            {"set_pv", &physics::DUREzaAC::set_pv},
            {"set_qp", &physics::DUREzaAC::set_qp},
            {"set_p_lim", &physics::DUREzaAC::set_p_lim},
            {"set_pf", &physics::DUREzaAC::set_pf},
            {"set_const_q", &physics::DUREzaAC::set_const_q},
            {"set_ov", &physics::DUREzaAC::set_ov},
            {"set_uv", &physics::DUREzaAC::set_uv},
            {"set_ov_mc", &physics::DUREzaAC::set_ov_mc},
            {"set_uv_mc", &physics::DUREzaAC::set_uv_mc},
            {"set_of", &physics::DUREzaAC::set_of},
            {"set_uf", &physics::DUREzaAC::set_uf},
            {"set_es_permit_service", &physics::DUREzaAC::set_es_permit_service}};
        auto it = entries.find(entry);
        if (it == entries.end()) throw std::runtime_error("No AC simulation entry point " + entry);
        auto guard = der_.lock();
        physics::DUREzaAC* ac = physics::ac_of(der_);
        if (!ac) throw std::runtime_error("Static simulation: no AC simulation for " + entry);
        (ac->*(it->second))(params, present);
    }

private:
    DUREza& der_;
};

/// The DER's client: the adapter and the client-side DER over it.
class Client final : public CsipClient {
public:
    Client(DUREza& der, Logger& log, CsipAbort& abort, const CsipSettings& s)
        : adapter_(der), sink_(log) {
        const Args& a = der.args();
        client::DerClientOptions o;
        o.host = a.csip_server_ip;
        if (a.csip_server_port < 0 || a.csip_server_port > 65535)
            throw std::runtime_error("IEEE 2030.5 server port out of range: " +
                                     std::to_string(a.csip_server_port));
        o.port = static_cast<unsigned short>(a.csip_server_port);
        o.unencrypted = !a.csip_enc;
        o.csip_cert = a.csip_cert;
        o.csip_key = a.csip_key;
        o.csip_root_cert = a.csip_root_cert;
        o.cert_dir = s.cert_dir.empty() ? (platform::program_dir() / "cert").string() : s.cert_dir;
        o.poll_period = s.poll_period;
        o.post_period = s.post_period;
        o.timeout = s.timeout;
        o.on_abortable = [&abort](std::function<void()> f) { abort.set(std::move(f)); };
        der_client_ = std::make_unique<client::DerClient>(adapter_, std::move(o), sink_);
        // The abort call refers to the client under construction only.
        abort.set(nullptr);
    }
    ~Client() override { stop(); }

    int check_socket() override { return der_client_->check_socket(); }
    void set_server_alive(int alive) override { der_client_->set_server_alive(alive); }
    void stop() override { der_client_->stop(); }

private:
    DerAdapter adapter_;
    SimLog sink_;
    std::unique_ptr<client::DerClient> der_client_;
};

}  // namespace

CsipFactory client_factory(CsipSettings settings) {
    return [settings](DUREza& der, Logger& log, CsipAbort& abort) -> std::unique_ptr<CsipClient> {
        return std::make_unique<Client>(der, log, abort, settings);
    };
}

}  // namespace dash::dureza::csip
