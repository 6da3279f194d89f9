#include "dashboard/dureza/durezax/der.hpp"

#include <cmath>

#include "base/platform.hpp"
#include "dashboard/dureza/durezax/config.hpp"
#include "dashboard/dureza/durezax/timer.hpp"
#include "korvane2/error.hpp"
#include "korvane2/mdef.hpp"

namespace dash::dureza {

std::atomic<bool> reverted_read_only{false};

namespace {

constexpr int MODEL_IV_CURVE = 30003;
constexpr int MODEL_DER_CONTROLS = 30004;

bool is_sim_only_model(const Json& m) {
    const Json& id = m.is_object() ? m.value("ID", Json()) : Json();
    return id == MODEL_IV_CURVE || id == MODEL_DER_CONTROLS;
}

bool has_model_after_first(const Json& models, int id) {
    for (std::size_t i = 1; i < models.size(); ++i)
        if (models[i].is_object() && models[i].value("ID", Json()) == id) return true;
    return false;
}

}  // namespace

DUREza::DUREza(DerOptions o)
    : sid_(o.sid),
      addr_(o.addr),
      ac_sim_(o.ac_sim),
      dc_sim_(o.dc_sim),
      visual_(o.visual),
      args_(o.args),
      shared_logger_(o.logger ? o.logger : &dureza::logger()),
      logger_(std::make_unique<ModbusLogger>(*shared_logger_, o.sid)),
      scheduler_(o.scheduler ? o.scheduler : std::make_shared<ManualScheduler>()),
      time_(o.time ? o.time : &scheduler_->time()),
      random_(o.random ? o.random : &system_random()),
      clock_(std::make_unique<DERClock>(o.start_time, *time_)),
      csip_watchdog_delay_(o.csip_watchdog_delay) {
    auto guard = lock();
    if (args_.mb_enable) {
        logger_->log("Adding DER - sid = " + std::to_string(sid_) +
                     ", Modbus register start addr = " + std::to_string(addr_));
        build_store(o.data_dict);
        build_register_image();
        register_write_handlers();
        if (ac_sim_) install_clock_hooks();
    }
    build_simulations(o);
    if (args_.csip_client_enable) {
        if (o.csip_client) {
            csip_logger_ = std::make_unique<CSIPLogger>(*shared_logger_, sid_);
            start_csip_thread_ =
                std::thread([this, f = o.csip_client] { start_csip_thread_func(f); });
            shared_logger_->log("Creating the IEEE 2030.5 Client for DER " +
                                    std::to_string(sid_) + ".",
                                LOG_MSG_DEBUG, sid_, LOG_MODULE_LAB);
        } else {
            shared_logger_->log("The IEEE 2030.5 client of DER " + std::to_string(sid_) +
                                    " is not available in this build.",
                                LOG_MSG_WARNING, sid_, LOG_MODULE_LAB);
        }
    }
    running = true;
}

void DUREza::start_csip_thread_func(CsipFactory factory) {
    dash::platform::set_thread_name("start_csip_thread");
    shared_logger_->log("Starting the IEEE 2030.5 Client thread for DER " + std::to_string(sid_) +
                            ".",
                        LOG_MSG_DEBUG, sid_, LOG_MODULE_LAB);
    std::shared_ptr<CsipClient> client;
    try {
        client = factory(*this, *csip_logger_, csip_abort_);
    } catch (const std::exception& e) {
        shared_logger_->log("Unable to start the IEEE 2030.5 client of DER " +
                                std::to_string(sid_) + ": " + e.what(),
                            LOG_MSG_ERROR, sid_, LOG_MODULE_LAB);
        return;
    }
    if (!client) return;
    {
        std::lock_guard lock(csip_mutex_);
        csip_client_ = client;
    }
    client->set_server_alive(1);
    std::unique_lock lock(csip_mutex_);
    if (csip_cv_.wait_for(lock, csip_watchdog_delay_, [this] { return csip_cancelled_; })) return;
    lock.unlock();
    try {
        client->check_socket();
    } catch (const std::exception& e) {
        csip_logger_->log_warning(std::string("IEEE 2030.5 server probe failed: ") + e.what());
    }
}

bool DUREza::cancel_csip_watchdog() {
    if (!start_csip_thread_.joinable()) return false;
    {
        std::lock_guard lock(csip_mutex_);
        csip_cancelled_ = true;
    }
    csip_cv_.notify_all();
    csip_abort_.abort();
    return true;
}

bool DUREza::join_csip_start() {
    if (!start_csip_thread_.joinable()) return false;
    cancel_csip_watchdog();
    start_csip_thread_.join();
    return true;
}

bool DUREza::stop_csip_client() {
    std::shared_ptr<CsipClient> client;
    {
        std::lock_guard lock(csip_mutex_);
        client = csip_client_;
    }
    if (!client) return false;
    client->stop();
    return true;
}

std::shared_ptr<CsipClient> DUREza::csip_client() const {
    std::lock_guard lock(csip_mutex_);
    return csip_client_;
}

DUREza::~DUREza() {
    // The client's threads use this DER: they end first.
    join_csip_start();
    stop_csip_client();
    {
        std::lock_guard lock(csip_mutex_);
        csip_client_.reset();
    }
    cancel_timers();
    // The simulations read the store and the handlers capture this DER: both go before it.
    sims_ = Simulations{};
    handlers_.clear();
    device_.reset();
}

std::shared_ptr<DUREza> make_der(DerOptions options) {
    auto der = std::make_shared<DUREza>(std::move(options));
    der->self_ = der;
    return der;
}

std::shared_ptr<ModbusMap> DUREza::shared_map() {
    auto self = self_.lock();
    if (!modbus_map_) return nullptr;
    if (!self) throw DERError("DER is not owned by a shared_ptr (use make_der)");
    return std::shared_ptr<ModbusMap>(self, modbus_map_.get());
}

void DUREza::build_store(const Json& data_dict) {
    // A static run leaves the simulator-only models out of this device's store; the caller's
    // record stays as it is (later runs build from it again).
    const Json* record = &data_dict;
    Json filtered;
    const Json& models = data_dict.is_object() ? data_dict.value("models", Json::array()) : Json();
    if (!ac_sim_ && models.is_array()) {
        filtered = data_dict;
        Json kept = Json::array();
        for (std::size_t i = 0; i < models.size(); ++i)
            if (i == 0 || !is_sim_only_model(models[i])) kept.push_back(models[i]);
        filtered["models"] = std::move(kept);
        record = &filtered;
    } else if (models.is_array()) {
        if (!has_model_after_first(models, MODEL_IV_CURVE))
            logger_->log(
                "No I-V Curve Model 30003 so visualization website will not include "
                "this data.");
        if (!has_model_after_first(models, MODEL_DER_CONTROLS))
            logger_->log(
                "No Remote Grid/Irradiance Control Model 30004; please add it if you "
                "want this capability. Example implementation is in the default "
                "simulator.");
    }
    validate_config(*record);
    device_ = std::make_unique<korvane2::Device>();
    device_->base_addr = addr_;
    device_->_set_dict(*record);
}

void DUREza::build_register_image() {
    modbus_map_ = std::make_unique<ModbusMap>(addr_, this);
    modbus_map_->add_registers(('K' << 8) | 'o');
    modbus_map_->add_registers(('v' << 8) | 'a');
    for (const auto& m : device_->model_list()) {
        logger_->log("Adding model " + std::to_string(m->model_id), LOG_MSG_DEBUG);
        modbus_map_->add_group(*m, m->model_id);
    }
    modbus_map_->add_registers(0xFFFF);
    modbus_map_->add_registers(0x0000);
}

void DUREza::register_write_handlers() {
    static constexpr int kOrder[] = {1, 702, 703, 704, 705, 706, 707, 708, 709, 710, 711, 712};
    const auto& families = write_handler_families();
    for (int id : kOrder) {
        korvane2::Model* m = der_model(id);
        if (!m) continue;
        for (const HandlerFamily& f : families)
            if (f.model_id == id) f.install(*this, *m);
    }
}

void DUREza::install_clock_hooks() {
    korvane2::Model* m = der_model(MODEL_DER_CONTROLS);
    if (!m) return;
    der_controls_ = m;
    korvane2::Point* time_pt = m->find_point("Time");
    if (!time_pt) return;
    // The hooks switch each other off while they run, so neither re-enters the other.
    time_pt->set_read_func([this, time_pt](korvane2::Model&) {
        auto saved = time_pt->write_func();
        time_pt->set_write_func(korvane2::Point::Hook{});
        try {
            time_pt->set_value(clock_->time_text());
        } catch (const std::exception& e) {
            logger_->log(std::string("der.read_der_time failed. ") + e.what() + " Traceback: ",
                         LOG_MSG_ERROR);
        }
        time_pt->set_write_func(saved);
    });
    time_pt->set_write_func([this, time_pt](korvane2::Model&) {
        auto saved = time_pt->read_func();
        time_pt->set_read_func(korvane2::Point::Hook{});
        const Json& v = time_pt->stored();
        auto tod = v.is_string() ? DERClock::parse_time_of_day(v.get<std::string>()) : std::nullopt;
        if (tod)
            clock_->set_time(*tod);
        else
            logger_->log("der.write_der_time failed. Invalid isoformat string: '" +
                             (v.is_string() ? v.get<std::string>() : text_form(v)) +
                             "' Traceback: ",
                         LOG_MSG_ERROR);
        time_pt->set_read_func(saved);
    });
}

void DUREza::build_simulations(const DerOptions& o) {
    if (!ac_sim_ && !dc_sim_) return;
    if (!o.simulations)
        throw DERError(
            "The dynamic simulation is not available yet; run with a static "
            "simulation");
    if (!device_) throw DERError("A dynamic simulation needs the Modbus model store");
    sims_ = o.simulations(*this, dc_sim_, ac_sim_);
}

void DUREza::cancel_timers() {
    auto guard = lock();
    for (auto& t : timers_)
        if (t) {
            if (t->active()) t->cancel();
            t.reset();
        }
}

void DUREza::set_write_handler(korvane2::Point& point, WriteHandler handler) {
    auto guard = lock();
    handlers_[&point] = HandlerEntry{std::move(handler), point.stored()};
    korvane2::Point* p = &point;
    point.set_write_func([this, p](korvane2::Model& m) { on_point_written(*p, m); });
}

std::optional<std::string> DUREza::take_refusal() {
    auto guard = lock();
    return std::exchange(refusal_, std::nullopt);
}

void DUREza::on_point_written(korvane2::Point& point, korvane2::Model& model) {
    auto guard = lock();
    auto it = handlers_.find(&point);
    if (it == handlers_.end()) return;
    Json previous = it->second.accepted;
    WriteOutcome outcome = WriteOutcome::accepted;
    try {
        outcome = it->second.handler(*this, model, point, previous);
    } catch (const std::exception& e) {
        logger_->log("Update " + point.name() + " error: " + e.what() + "\n", LOG_MSG_ERROR);
    }
    if (outcome == WriteOutcome::refused) {
        point.store(previous);
        refusal_ = "Value refused for point " + point.path();
    } else {
        it->second.accepted = point.stored();
    }
}

korvane2::Model* DUREza::der_model(int model_id, std::string_view cxt_str) {
    return dureza::der_model(modbus_map_.get(), model_id, cxt_str, *logger_);
}

korvane2::Model* der_model(ModbusMap* modbus_map, int model_id, std::string_view cxt_str,
                           Logger& logger) {
    std::string cxt(cxt_str);
    DUREza* der = modbus_map ? modbus_map->cxt() : nullptr;
    if (!der) {
        logger.log(cxt + " error getting der from modbus map", LOG_MSG_ERROR);
        return nullptr;
    }
    if (!der->device()) {
        logger.log(cxt + " error getting device from der", LOG_MSG_ERROR);
        return nullptr;
    }
    korvane2::Model* m = der->device()->find_model(model_id);
    if (!m)
        logger.log(cxt + " error getting model " + std::to_string(model_id) + " from device",
                   LOG_MSG_ERROR);
    return m;
}

bool enum_bitfield_check(korvane2::Point& point, const Json& value, Logger& logger) {
    if (value.is_null()) throw DERError("Value is None in enum_bitfield_check");
    const Json& pdef = point.pdef();
    const std::string type = pdef.value("type", std::string());
    const Json& symbols = pdef.value("symbols", Json::array());
    if (!symbols.is_array() || symbols.empty() || !value.is_number()) return true;
    const Json& last = symbols.back().value("value", Json());
    if (!last.is_number()) return true;
    double v = value.get<double>();
    double limit;
    if (type == "enum16")
        limit = last.get<double>();
    else if (type == "bitfield16" || type == "bitfield32")
        limit = std::pow(2.0, last.get<double>() + 1) - 1;
    else
        return true;
    if (std::trunc(v) > limit) {
        logger.log("Attempt made to write " + text_form(value) + " to point " +
                       pdef.value("name", std::string()),
                   LOG_MSG_WARNING);
        return false;
    }
    return true;
}

}  // namespace dash::dureza
