#include "dashboard/kovalib/device.hpp"

#include <iostream>

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "dashboard/kovalib/detail.hpp"
#include "korvane2/error.hpp"
#include "korvane2/mdef.hpp"

namespace dash::kovalib {
namespace {

void name_models(korvane2::Device& dev) {
    int i = 0;
    for (const auto& m : dev.model_list()) m->mid = dev.did + "_" + std::to_string(i++);
}

}  // namespace

std::string dtype_of(const korvane2::Device& dev) {
    if (dynamic_cast<const KorvaneModbusClientDeviceTCP*>(&dev)) return "tcp";
    if (dynamic_cast<const KorvaneModbusClientDeviceRTU*>(&dev)) return "rtu";
    if (dynamic_cast<const FileClient*>(&dev)) return "file";
    return {};
}

KorvaneModbusClientDeviceTCP::KorvaneModbusClientDeviceTCP(int slave, std::string ipaddr,
                                                           int ipport, double timeout)
    : ModbusTcpDevice(slave, std::move(ipaddr), ipport, timeout) {
    did = korvane2::new_device_id();
}

bool KorvaneModbusClientDeviceTCP::scan(Progress progress, double delay, bool connect,
                                        bool full_model_read) {
    bool done = ModbusTcpDevice::scan(std::move(progress), delay, connect, full_model_read);
    name_models(*this);
    (void)device_get_dict(*this, "tcp", true);  // caches the scale factors
    return done;
}

KorvaneModbusClientDeviceRTU::KorvaneModbusClientDeviceRTU(int slave, std::string name,
                                                           int baudrate, std::string parity,
                                                           double timeout)
    : ModbusRtuDevice(slave, std::move(name), baudrate, std::move(parity), timeout) {
    did = korvane2::new_device_id();
}

bool KorvaneModbusClientDeviceRTU::scan(Progress progress, double delay, bool connect,
                                        bool full_model_read) {
    bool done = ModbusRtuDevice::scan(std::move(progress), delay, connect, full_model_read);
    name_models(*this);
    (void)device_get_dict(*this, "rtu", true);
    return done;
}

FileClient::FileClient(const std::filesystem::path& filename, int addr) {
    did = korvane2::new_device_id();
    base_addr = addr - 2;
    if (filename.empty()) return;
    try {
        std::cout << filename.string() << std::endl;
        Json doc = dash::json_parse(dash::read_file(filename));
        const Json& models = doc.is_object() ? doc.value("models", Json()) : Json();
        if (!models.is_array()) throw FileClientError("Device file has no models list");
        for (const auto& rec : models) {
            std::cout << "m = " << dash::text_form(rec) << std::endl;
            const Json& id = rec.is_object() ? rec.value("ID", Json()) : Json();
            if (id == korvane2::KOVA_END_MODEL_ID) continue;
            const Json& l = rec.value("L", Json());
            int len = l.is_number_integer() ? l.get<int>() : 0;
            if (len < 0 || len > 0xFFFF) throw FileClientError("Bad model length " + l.dump());
            if (addr + len + 1 > korvane2::MB_ADDR_MAX)
                throw FileClientError("Device file models run past the register space");
            auto m = korvane2::Model::from_record(rec, addr, len);
            m->mid = did + "_" + std::to_string(model_list().size());
            if (!m->error_info.empty()) std::cout << "Model error: " << m->error_info << std::endl;
            addr += m->len() + 2;
            add_model(std::move(m));
        }
    } catch (const FileClientError&) {
        throw;
    } catch (const std::exception& e) {
        throw FileClientError(e.what());
    }
}

korvane2::Bytes FileClient::read(int addr, int count, int) {
    korvane2::Bytes out(static_cast<std::size_t>(std::max(count, 0)) * 2, 0);
    for (const auto& m : model_list()) {
        korvane2::Bytes regs = m->encode();
        for (std::size_t i = 0; i < regs.size(); ++i) {
            long long at = (m->model_addr - addr) * 2LL + static_cast<long long>(i);
            if (at >= 0 && at < static_cast<long long>(out.size())) out[at] = regs[i];
        }
    }
    return out;
}

void FileClient::write(int addr, const korvane2::Bytes& data, int) {
    for (const auto& m : model_list())
        for (korvane2::Point* p : m->all_points()) {
            if (!p->in_model()) continue;  // its registers are the next model's
            long long begin = (p->mb_addr() - addr) * 2LL;
            long long end = begin + p->len() * 2LL;
            if (begin >= 0 && end <= static_cast<long long>(data.size()))
                p->store(p->info().data_to(std::span(data).subspan(begin, end - begin)));
        }
}

}  // namespace dash::kovalib
