#pragma once
// A device: its models in register order, the dictionary and text forms, and the register
// access that client devices provide (see client.hpp).
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "korvane2/group.hpp"
#include "korvane2/mb.hpp"

namespace korvane2 {

class Device {
public:
    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    virtual ~Device() = default;

    std::string name;
    /// Device id text (client devices set a random UUID; see new_device_id()).
    std::string did;
    /// Address of the "Kova" marker; the first model starts 2 registers after it.
    int base_addr = DEFAULT_BASE_ADDR;
    /// Largest register counts of one read and one write request.
    int max_count = REQ_COUNT_MAX;
    int max_write_count = REQ_WRITE_COUNT_MAX;

    /// Models in register order.
    const std::vector<std::unique_ptr<Model>>& model_list() const { return model_list_; }
    /// Model id -> its instances in register order.
    const std::map<int, std::vector<Model*>>& models() const { return models_; }

    /// Takes the model, sets its `device`, appends it. @returns the model.
    Model& add_model(std::unique_ptr<Model> model);
    /// Removes every model.
    void clear_models();

    /// The `index`-th instance (from 0) of a model id, or nullptr.
    Model* find_model(int model_id, std::size_t index = 0) const;
    /// By id text ("701") or definition name ("DERMeasureAC"), first instance, or nullptr.
    Model* find_model(std::string_view id_or_name) const;
    /// @throws KorvaneError "Model <id> not found in device".
    Model& model(int model_id, std::size_t index = 0) const;
    /// The model whose `mid` is `mid`, or nullptr.
    Model* find_mid(const std::string& mid) const;

    /// Replaces the models with the record's {"name", "models": [model records]}: each record
    /// builds a model (Model::from_dict) at the next address after the marker. Records whose
    /// "ID" is KOVA_END_MODEL_ID are skipped. Other keys are ignored. @throws KorvaneError for
    /// a record without a whole "ID" or a definition that cannot be laid out; models built
    /// before the failure stay.
    virtual void _set_dict(const Json& record);
    /// {"name", "did", "models": [model get_dict in register order]} (raw values).
    Json get_dict();
    /// Text form: per model a header line, then one line per point (path, raw value and, for
    /// scaled points, the scaled value).
    std::string get_text();

    /// Reads `count` registers with one request (function `op`, 3 by default).
    /// @throws KorvaneError for a device without a client (the default).
    virtual Bytes read(int addr, int count, int op = 3);
    /// Writes registers with one request: function 6 for one register, 16 otherwise.
    /// @throws KorvaneError for a device without a client (the default).
    virtual void write(int addr, const Bytes& data, int op);
    /// Reads any number of registers as requests of at most `max_count`.
    Bytes read_registers(int addr, int count);
    /// Releases the client's resources; the plain device has none.
    virtual void close() {}

protected:
    /// The address the next added model gets in _set_dict.
    int next_model_addr() const;

private:
    std::vector<std::unique_ptr<Model>> model_list_;
    std::map<int, std::vector<Model*>> models_;
};

/// A new random (version 4) UUID in its 36-character text form.
std::string new_device_id();

}  // namespace korvane2
