#include "ieee2030_5/client/der_client.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace ieee2030_5::client {

namespace net = boost::asio;

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

/// The href of a link member; nullopt when the member or its href is absent.
std::optional<std::string> link_href(const Element* e, std::string_view link) {
    if (!e || !e->has_member(link))
        return std::nullopt;
    const Element* l = e->child(link);
    if (!l || !l->has_member("href") || !l->get("href").is_string())
        return std::nullopt;
    return l->get("href").get<std::string>();
}

const dash::Json* member_value(const Element* e, std::string_view name) {
    if (!e || !e->has_member(name))
        return nullptr;
    const auto& v = e->get(name);
    return v.is_null() ? nullptr : &v;
}

double round_to(double v, int places) {
    const double f = std::pow(10.0, places);
    return std::round(v * f) / f;
}

dash::Json fixed_pf_part(const Element& base, std::string_view name) {
    const Element* pf = base.has_member(name) ? base.child(name) : nullptr;
    if (!pf)
        return {{"mode", false}};
    const auto* d = member_value(pf, "displacement");
    const auto* m = member_value(pf, "multiplier");
    const auto* x = member_value(pf, "excitation");
    if (!d || !m)
        throw ClientError(std::string(name) + " without displacement or multiplier");
    const double value = d->get<double>() * std::pow(10.0, m->get<int>());
    return {{"pf", round_to(value, 2)},
            {"excitation", x ? (x->is_boolean() ? x->get<bool>() : x->get<int>() != 0) : false},
            {"mode", true}};
}

struct ReadingRow {
    const char* tag;
    const char* description;
    int uom;
};
constexpr ReadingRow READINGS[] = {
    {"A", "Meter reading for Current(A-PhsAB)", 5},
    {"V", "Meter reading for Voltage(V)", 29},
    {"Hz", "Meter reading for Frequency(Hz)", 33},
    {"W", "Meter reading for Real Power(W)", 38},
    {"VA", "Meter reading for Apparent Power(VA)", 61},
    {"Var", "Meter reading for Reactive Power(Var)", 63},
    {"PF", "Meter reading for Power Factor(PF)", 65},
    {"VAh", "Apparent Energy (VAh)", 71},
    {"Wh", "Real Energy in Watt-hours (Wh)", 72},
    {"VArh", "Reactive Energy (VArh)", 73},
    {"Ah", "Ampere-hours / Available Charge (Ah)", 106},
};

std::int64_t milli(double v) { return static_cast<std::int64_t>(std::trunc(v * 1000.0)); }

}  // namespace

dash::Json const_pf_of(const Element& base) {
    return {{"inj", fixed_pf_part(base, "opModFixedPFInjectW")},
            {"abs", fixed_pf_part(base, "opModFixedPFAbsorbW")}};
}

struct DerClient::Impl {
    DerSimulation* der;
    DerClientOptions o;
    ClientLog* logger;
    std::unique_ptr<Client> client;
    DeviceIdentity id;

    std::shared_ptr<Element> dcap;
    // The polling cycle refreshes the link while the posting cycle reads it.
    mutable std::mutex mup_link_mutex;
    std::optional<std::string> mup_list_link;
    std::optional<std::string> mup_link() const {
        std::lock_guard lock(mup_link_mutex);
        return mup_list_link;
    }
    void set_mup_link(std::optional<std::string> l) {
        std::lock_guard lock(mup_link_mutex);
        mup_list_link = std::move(l);
    }
    std::vector<std::shared_ptr<Element>> edev;  ///< the EndDevice entries, read once
    bool edev_present = false;

    // Polling fields, written by polling cycles only (its strand).
    std::vector<std::pair<std::string, std::int64_t>> priority;
    std::string high_priority;
    std::optional<std::string> reg_link;
    dash::Json pin;  ///< never logged

    std::atomic<int> server_alive{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> polling{true};

    net::io_context ioc{2};
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
    net::strand<net::io_context::executor_type> poll_strand = net::make_strand(ioc);
    net::strand<net::io_context::executor_type> post_strand = net::make_strand(ioc);
    net::steady_timer poll_timer{poll_strand};
    net::steady_timer post_timer{post_strand};
    std::vector<std::thread> threads;
    ClientOptions client_options;
    std::mutex timers_mutex;
    std::vector<std::shared_ptr<net::steady_timer>> timers;  ///< schedule()'s pending timers
    bool timers_closed = false;

    std::string choose(const std::string& configured, const std::string& fallback,
                       const char* key) {
        std::error_code ec;
        if (!configured.empty() && std::filesystem::is_regular_file(configured, ec))
            return configured;
        logger->log_warning(std::string("Unable to load the ") + key +
                            " file.  Using a default PEM file.");
        return (std::filesystem::path(o.cert_dir) / fallback).string();
    }

    GetResult read(const std::string& path) { return client->get(path); }
};

DerClient::DerClient(DerSimulation& der, DerClientOptions options, ClientLog& logger)
    : impl_(std::make_unique<Impl>()) {
    auto& m = *impl_;
    m.der = &der;
    m.o = std::move(options);
    m.logger = &logger;
    ClientOptions co;
    co.host = m.o.host;
    co.port = m.o.port;
    co.unencrypted = m.o.unencrypted;
    co.timeout = m.o.timeout;
    if (!m.o.unencrypted) {
        co.client_cert = m.choose(m.o.csip_cert, m.o.default_cert, "csip_cert");
        co.client_key = m.choose(m.o.csip_key, m.o.default_key, "csip_key");
        co.certs = m.choose(m.o.csip_root_cert, m.o.default_root, "csip_root_cert");
    }
    m.client_options = co;
    m.client = std::make_unique<Client>(co, logger);
    if (m.o.on_abortable) m.o.on_abortable([c = m.client.get()] { c->abort(); });
    try {
        m.id = m.client->cert_lfdi();

        logger.log_debug(std::string("DCAP_PATH: ") + DCAP_PATH);
        auto dcap = m.read(DCAP_PATH);
        m.dcap = dcap.element() ? dcap.resource : nullptr;
        m.server_alive = 1;
        if (auto link = link_href(m.dcap.get(), "MirrorUsagePointListLink")) {
            m.set_mup_link(*link);
            m.read(*link);
        } else {
            logger.log_debug("No MUP lists yet. Likely uninitialized. - no MirrorUsagePointListLink "
                             "Traceback: GET /dcap");
        }
        auto edev_link = link_href(m.dcap.get(), "EndDeviceListLink");
        GetResult list;
        if (edev_link)
            list = m.read(*edev_link);
        if (list.element() && list.element()->has_member("EndDevice")) {
            for (const auto& e : list.element()->items("EndDevice"))
                m.edev.push_back(std::shared_ptr<Element>(e->clone()));
            m.edev_present = true;
        } else {
            logger.log_debug("Missing End Device (edev). Likely not created yet. " +
                             std::string(edev_link ? "no EndDevice entries" : "no EndDeviceListLink") +
                             " ");
        }
        for (int i = 0; i < 2; ++i) m.threads.emplace_back([this] { impl_->ioc.run(); });
        // The first cycles run on their strands (each arms its successor there), so a successor
        // that fires while a slow first cycle still runs waits for it; construction waits for both.
        std::promise<void> polled, posted;
        net::post(m.poll_strand, [this, &polled] {
            try {
                get_resources();
            } catch (const std::exception& e) {
                impl_->logger->log_error(std::string("IEEE 2030.5 polling cycle failed: ") + e.what());
            }
            polled.set_value();
        });
        polled.get_future().wait();
        net::post(m.post_strand, [this, &posted] {
            try {
                set_resources();
            } catch (const std::exception& e) {
                impl_->logger->log_error(std::string("IEEE 2030.5 posting cycle failed: ") + e.what());
            }
            posted.set_value();
        });
        posted.get_future().wait();
    } catch (...) {
        // The abort call refers to the REST client, which goes with this failed construction.
        if (m.o.on_abortable) m.o.on_abortable(nullptr);
        m.stopping = true;
        m.work.reset();
        m.ioc.stop();
        for (auto& t : m.threads)
            if (t.joinable()) t.join();
        throw;
    }
}

DerClient::~DerClient() { stop(); }

void DerClient::stop() {
    auto& m = *impl_;
    if (m.stopping.exchange(true)) {
        for (auto& t : m.threads)
            if (t.joinable() && t.get_id() != std::this_thread::get_id())
                t.join();
        return;
    }
    m.client->abort();
    net::post(m.poll_strand, [&m] { m.poll_timer.cancel(); });
    net::post(m.post_strand, [&m] { m.post_timer.cancel(); });
    net::post(m.ioc, [&m] {
        std::lock_guard lock(m.timers_mutex);
        m.timers_closed = true;
        for (auto& t : m.timers) t->cancel();
    });
    m.work.reset();
    for (auto& t : m.threads)
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
            t.join();
}

const DeviceIdentity& DerClient::identity() const { return impl_->id; }
const ClientOptions& DerClient::client_options() const { return impl_->client_options; }
DerSimulation& DerClient::simulation() { return *impl_->der; }
ClientLog& DerClient::log() { return *impl_->logger; }

void DerClient::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto& m = *impl_;
    std::lock_guard guard(m.timers_mutex);
    if (m.stopping || m.timers_closed) return;
    auto t = std::make_shared<net::steady_timer>(m.ioc, delay);
    m.timers.push_back(t);
    t->async_wait([this, t, fn = std::move(fn)](boost::system::error_code ec) {
        auto& m = *impl_;
        {
            std::lock_guard lock(m.timers_mutex);
            std::erase(m.timers, t);
        }
        if (ec || m.stopping) return;
        try {
            fn();
        } catch (const std::exception& e) {
            m.logger->log_error(std::string("IEEE 2030.5 timed operation failed: ") + e.what());
        }
    });
}
bool DerClient::polling() const { return impl_->polling; }
Client& DerClient::rest_client() { return *impl_->client; }

std::shared_ptr<Element> DerClient::get_resources() {
    auto& m = *impl_;
    if (m.stopping || !m.polling)
        return nullptr;
    // Arm the successor first: a failed cycle does not end the repetition.
    m.poll_timer.expires_after(m.o.poll_period);
    m.poll_timer.async_wait(net::bind_executor(m.poll_strand, [this](boost::system::error_code ec) {
        if (ec || impl_->stopping)
            return;
        try {
            get_resources();
        } catch (const std::exception& e) {
            impl_->logger->log_error(std::string("IEEE 2030.5 polling cycle failed: ") + e.what());
        }
    }));
    const auto end_polling = [&](const std::string& reason) {
        m.polling = false;
        m.poll_timer.cancel();
        m.logger->log_warning("IEEE 2030.5 polling stopped: " + reason);
    };
    const auto ms = m.o.poll_period.count();
    m.logger->log_info("Attempt for Polling every " +
                       (ms % 1000 == 0 ? std::to_string(ms / 1000)
                                       : std::to_string(ms / 1000) + "." +
                                             std::to_string(1000 + ms % 1000).substr(1)) +
                       " seconds...");
    std::shared_ptr<Element> dderc;
    for (const auto& e : m.edev) {
        const auto* sfdi = member_value(e.get(), "sFDI");
        const auto* lfdi = member_value(e.get(), "lFDI");
        if (!sfdi || !lfdi || !lfdi->is_string() || sfdi->get<std::uint64_t>() != m.id.sfdi ||
            lower(lfdi->get<std::string>()) != lower(m.id.lfdi))
            continue;
        m.reg_link = link_href(e.get(), "RegistrationLink");
        if (!m.reg_link)
            throw ClientError("EndDevice without RegistrationLink");
        m.logger->log_info("Reg Link: " + *m.reg_link);
        auto reg = m.read(*m.reg_link);
        const auto* pin = member_value(reg.element(), "pIN");
        if (!pin) {
            m.logger->log_info("Server is down -- No Polling...");
            end_polling("the Registration cannot be read");
            return nullptr;
        }
        m.pin = *pin;
        auto fsa_link = link_href(e.get(), "FunctionSetAssignmentsListLink");
        if (!fsa_link)
            continue;
        auto fsa_list = m.read(*fsa_link);
        if (!fsa_list.element())
            throw ClientError("The FunctionSetAssignmentsList cannot be read");
        static const ElementList no_assignments;
        const ElementList& fsas = fsa_list.element()->has_member("FunctionSetAssignments")
                                      ? fsa_list.element()->items("FunctionSetAssignments")
                                      : no_assignments;
        // The priority list is rebuilt every cycle: a program that left the server is not
        // followed any more.
        m.priority.clear();
        std::vector<std::string> derp_links;
        for (const auto& a : fsas) {
            auto href = member_value(a.get(), "href");
            const std::string a_href = href && href->is_string() ? href->get<std::string>() : "";
            auto time_link = link_href(a.get(), "TimeLink");
            if (!time_link) {
                m.logger->log_error("Unable to get time_link: no TimeLink in " + a_href);
                end_polling("a function set assignment has no TimeLink");
                return nullptr;
            }
            auto time = m.read(*time_link);
            m.logger->log_info((time.element() ? "Time resource assigned to "
                                               : "Time resource not assigned to ") +
                               a_href);
            auto derp_link = link_href(a.get(), "DERProgramListLink");
            if (!derp_link)
                continue;
            derp_links.push_back(*derp_link);
            auto derps = m.read(*derp_link);
            if (!derps.element())
                throw ClientError("The DERProgramList cannot be read");
            if (!derps.element()->has_member("DERProgram"))
                continue;
            for (const auto& p : derps.element()->items("DERProgram")) {
                const auto* desc = member_value(p.get(), "description");
                const auto* primacy = member_value(p.get(), "primacy");
                if (!desc || !primacy)
                    continue;
                const auto d = desc->get<std::string>();
                auto it = std::find_if(m.priority.begin(), m.priority.end(),
                                       [&](const auto& kv) { return kv.first == d; });
                if (it == m.priority.end())
                    m.priority.emplace_back(d, primacy->get<std::int64_t>());
                else
                    it->second = primacy->get<std::int64_t>();
            }
        }
        if (m.priority.empty())
            throw ClientError("No DER program");
        auto best = m.priority.begin();
        for (auto it = m.priority.begin(); it != m.priority.end(); ++it)
            if (it->second < best->second)
                best = it;
        m.high_priority = best->first;
        for (const auto& link : derp_links) {
            auto derps = m.read(link);
            if (!derps.element())
                throw ClientError("The DERProgramList cannot be read");
            if (!derps.element()->has_member("DERProgram"))
                continue;
            for (const auto& p : derps.element()->items("DERProgram")) {
                const auto* desc = member_value(p.get(), "description");
                if (!desc || desc->get<std::string>() != m.high_priority)
                    continue;
                if (auto l = link_href(p.get(), "DefaultDERControlLink")) {
                    auto r = m.read(*l);
                    dderc = r.element() ? r.resource : nullptr;
                }
                if (auto l = link_href(p.get(), "DERControlListLink"))
                    m.read(*l);
                if (auto l = link_href(p.get(), "DERCurveListLink"))
                    m.read(*l);
            }
        }
    }
    if (!dderc) {
        end_polling("no default DER control was found");
        return nullptr;
    }
    dash::Json const_pf;
    try {
        const_pf = get_const_pf(*dderc);
    } catch (const std::exception& e) {
        end_polling(std::string("the power factor cannot be applied: ") + e.what());
        return nullptr;
    }
    dash::Json read_back = dash::Json::object();
    try {
        read_back = get_mup();
    } catch (const std::exception& e) {
        m.logger->log_warning(std::string("Unable to read back the readings: ") + e.what());
    }
    m.logger->log_info("Polling applied const_pf " + const_pf.dump() + ", read-back " +
                       read_back.dump());
    return dderc;
}

dash::Json DerClient::get_const_pf(const Element& dderc) {
    const Element* base = dderc.has_member("DERControlBase") ? dderc.child("DERControlBase")
                                                             : nullptr;
    if (!base)
        throw ClientError("The default DER control has no DERControlBase");
    auto const_pf = const_pf_of(*base);
    impl_->der->set_const_pf(const_pf);
    return const_pf;
}

dash::Json DerClient::mup_body() const {
    auto& m = *impl_;
    const std::string l = m.mup_link().value_or("");
    double pf = 1.0;
    if (auto p = m.der->power_factor())
        pf = *p;
    else
        m.logger->log_debug("[Static Simulation] Cannot get data from DER AC simulation. PF = 1.0");
    DerSimulation::Measurements v;
    if (auto ac = m.der->ac_measurements()) {
        v = *ac;
    } else {
        v = m.der->static_measurements();
        char text[400];
        std::snprintf(text, sizeof text,
                      "[Static Simulation] Cannot get data from DER AC simulation. A = %0.1f, "
                      "LLV = %0.1f, Hz = %0.1f, W = %0.1f, Q = %0.1f, TotWhAbs = %0.1f, "
                      "TotVarhAbs = %0.1f.",
                      v.a, v.llv, v.hz, v.w, v.var, v.tot_wh_abs, v.tot_varh_abs);
        m.logger->log_debug(text);
    }
    const std::map<std::string, double> values = {
        {"A", v.a},   {"V", v.llv},  {"Hz", v.hz},          {"W", v.w},
        {"VA", 0},    {"Var", v.var}, {"PF", pf},           {"VAh", 0},
        {"Wh", v.tot_wh_abs}, {"VArh", v.tot_varh_abs}, {"Ah", 0}};
    dash::Json readings = dash::Json::array();
    for (const auto& r : READINGS) {
        const std::string href = l + "/1/" + r.tag;
        readings.push_back(
            {{"href", href},
             {"mRID", MUP_MRID},
             {"description", r.description},
             {"ReadingType", {{"accumulationBehaviour", 4}, {"powerOfTenMultiplier", -3},
                              {"uom", r.uom}}},
             {"MirrorReadingSet",
              dash::Json::array({{{"href", href + "/reading"},
                                  {"Reading", dash::Json::array({{{"value",
                                                                   milli(values.at(r.tag))}}})}}})}});
    }
    dash::Json mup = {{"href", l + "/1"},          {"mRID", MUP_MRID},
                      {"postRate", MUP_POST_RATE}, {"description", "DER [Inverter]"},
                      {"deviceLFDI", m.id.lfdi},   {"MirrorMeterReading", readings}};
    return {{"MirrorUsagePointList",
             {{"href", l}, {"all", 0}, {"MirrorUsagePoint", dash::Json::array({mup})}}}};
}

void DerClient::set_resources() {
    auto& m = *impl_;
    if (m.stopping)
        return;
    const auto arm = [this] {
        auto& mm = *impl_;
        mm.post_timer.expires_after(mm.o.post_period);
        mm.post_timer.async_wait(
            net::bind_executor(mm.post_strand, [this](boost::system::error_code ec) {
                if (ec || impl_->stopping)
                    return;
                try {
                    set_resources();
                } catch (const std::exception& e) {
                    impl_->logger->log_error(std::string("IEEE 2030.5 posting cycle failed: ") +
                                             e.what());
                }
            }));
    };
    arm();
    auto body = mup_body();
    const auto link = m.mup_link();
    if (!link) {
        m.logger->log_warning("Cannot post monitoring data because there is no MUP link.");
        return;
    }
    m.logger->log_debug("Posting monitoring data to " + *link + ".");
    auto list = create_element_from_dict(body);
    try {
        m.client->rsc_post(*list);
    } catch (const std::exception&) {
        if (m.stopping)
            return;
        m.logger->log_warning(
            "IEEE 2030.5 server is down. No monitoring data sent. Will retry next iteration...");
        m.post_timer.cancel();
        arm();
    }
}

dash::Json DerClient::get_mup() {
    auto& m = *impl_;
    const auto link = link_href(m.dcap.get(), "MirrorUsagePointListLink");
    m.set_mup_link(link);
    if (!link)
        throw ClientError("no MirrorUsagePointListLink");
    auto list = m.read(*link);
    if (!list.element())
        throw ClientError("the MirrorUsagePointList cannot be read");
    if (!list.element()->has_member("MirrorUsagePoint") ||
        list.element()->items("MirrorUsagePoint").empty())
        throw ClientError("the MirrorUsagePointList holds no MirrorUsagePoint");
    const auto& mup = *list.element()->items("MirrorUsagePoint").front();
    dash::Json out = dash::Json::object();
    if (!mup.has_member("MirrorMeterReading"))
        return out;
    for (const auto& r : mup.items("MirrorMeterReading")) {
        if (!r->has_member("MirrorReadingSet") || r->items("MirrorReadingSet").empty())
            throw ClientError("a MirrorMeterReading without a MirrorReadingSet");
        const auto& set = *r->items("MirrorReadingSet").front();
        if (!set.has_member("Reading") || set.items("Reading").empty())
            break;
        const auto* desc = member_value(r.get(), "description");
        const auto* value = member_value(set.items("Reading").front().get(), "value");
        if (desc && value)
            out[desc->get<std::string>()] = *value;
    }
    return out;
}

void DerClient::set_server_alive(int alive) { impl_->server_alive = alive; }
int DerClient::server_alive() const { return impl_->server_alive; }

int DerClient::check_socket() {
    auto& m = *impl_;
    // The probe is bounded by the exchange deadline: a server address that drops packets does
    // not hold the caller (the DER's start thread, which its stop joins) for the kernel's time.
    net::io_context ioc;
    net::ip::tcp::socket s(ioc);
    net::ip::tcp::resolver resolver(ioc);
    bool open = false;
    resolver.async_resolve(m.o.host, std::to_string(m.o.port),
                           [&](const boost::system::error_code& ec,
                               const net::ip::tcp::resolver::results_type& endpoints) {
                               if (ec) return;
                               net::async_connect(s, endpoints,
                                                  [&](const boost::system::error_code& cec,
                                                      const net::ip::tcp::endpoint&) {
                                                      open = !cec;
                                                  });
                           });
    ioc.run_for(m.o.timeout);
    boost::system::error_code ec;
    s.close(ec);
    if (open) {
        m.logger->log_debug("*** IEEE 2030.5 Server is Up - Port is Open");
        m.server_alive = 1;
    } else {
        m.logger->log_debug("*** IEEE 2030.5 Server is Down - Port is Not Open");
        m.server_alive = 0;
    }
    return m.server_alive;
}

}  // namespace ieee2030_5::client
