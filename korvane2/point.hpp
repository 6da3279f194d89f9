#pragma once
// One point of a model: its definition, layout, raw and scaled value, dirty flag and hooks.
//
// Hook order: assigning `set_value`, `set_cvalue` or `set_mb` stores the value first and then
// runs the write hook; reading `value`, `cvalue` or `get_mb` runs the read hook first and then
// takes the stored value. A hook that assigns the point (a rollback) runs the write hook again.
// `stored`/`store` bypass the hooks (for hooks themselves and for bulk encoding).
//
// Not thread safe: the owner of a device serialises every access to its models and points.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/json_text.hpp"
#include "korvane2/types.hpp"

namespace korvane2 {

class Group;
class Model;

class Point {
public:
    /// A read or write hook, called with the model that holds the point.
    using Hook = std::function<void(Model& model)>;

    /// `pdef` must outlive the point (it lives in the model's definition).
    /// @throws KorvaneError for an unknown type or a bad string size.
    Point(const Json& pdef, Model& model, Group& group, int offset);
    Point(const Point&) = delete;
    Point& operator=(const Point&) = delete;

    const Json& pdef() const { return *pdef_; }
    const std::string& name() const { return name_; }
    PointType type() const { return type_; }
    /// Registers from the model's ID register; `len` is the point's register count.
    int offset() const { return offset_; }
    int len() const { return len_; }
    /// Register address: the model's address plus the offset.
    int mb_addr() const;
    PointInfo info() const { return PointInfo(type_, len_); }
    bool writable() const { return writable_; }
    bool is_static() const;
    bool mandatory() const;
    Model& model() const { return *model_; }
    Group& group() const { return *group_; }
    /// The point's path within its model, instance numbers from 1: "Crv.1.Pt.2.V".
    std::string path() const;

    /// Raw value after the read hook (null: not implemented / not known).
    Json value();
    /// Stores the raw value unconverted, marks the point dirty, then runs the write hook.
    void set_value(Json v);
    /// Scaled value after the read hook: raw times ten to the scale factor (a real for a
    /// negative factor). Null when the raw value is null or a needed scale factor is unknown.
    Json cvalue();
    /// Unscales `v` to the nearest whole raw value and assigns it as set_value does.
    /// @throws KorvaneError when `v` is not a number or the needed scale factor is unknown.
    void set_cvalue(const Json& v);

    /// The stored raw value, no hook.
    const Json& stored() const { return value_; }
    /// Stores a raw value: no hook, dirty unchanged.
    void store(Json v) {
        value_ = std::move(v);
        ++version_;
    }
    /// Counts every change of the stored value (by any of the calls above or read()), so a
    /// cache of the encoded registers knows when it is stale.
    std::uint64_t version() const { return version_; }

    /// The library's judgement of the stored value (null and the type's pattern are not).
    bool is_impl() const { return korvane2::is_impl(type_, value_); }

    /// The point's registers (2 * len bytes) after the read hook. @throws KorvaneError when
    /// the value does not fit the type (never wraps).
    Bytes get_mb();
    /// Decodes 2 * len bytes, stores the value (dirty unchanged: the registers are the
    /// device's), runs the write hook.
    /// @throws KorvaneError when `data` is not exactly 2 * len bytes.
    void set_mb(std::span<const std::uint8_t> data);
    /// Encodes the stored value into `out` (2 * len bytes), no hook. @throws KorvaneError.
    void encode_to(std::uint8_t* out) const;

    /// Whether the point lies wholly inside its model as the device reports it (the model's
    /// `len()` plus the ID and L registers). A point past it belongs to no register of this
    /// model: it is never read or written and reads as not implemented.
    bool in_model() const;
    /// Empty for a point inside its model; otherwise why it is not implemented, with the
    /// model's length error when it has one: "Point ESRmpTms lies past the length 11 of
    /// model 703 (Model error: Discovered length 11 does not match computed length 19)".
    std::string outside_reason() const;

    /// Reads the point's registers from its model's device and stores the value (no hook);
    /// the point is no longer dirty. A point outside its model stores null, nothing is read.
    /// @throws KorvaneError without a device, or the device's failure.
    void read();
    /// Sends the point alone (function 6 for one register, 16 otherwise) and clears `dirty`.
    /// @throws KorvaneError when the value does not fit its type or the point lies outside its
    /// model (nothing is sent), without a device, or the device's failure.
    void write();

    /// Whether the definition scales the point ("sf" present).
    bool sf_required() const { return !sf_.is_null(); }
    /// The scale-factor point named by "sf": first in the point's group, then in the model.
    Point* sf_point() const;
    /// The exponent in force: a constant "sf", else the scale-factor point's stored value
    /// (which also refreshes `sf_value`), else `sf_value`; nullopt when unknown.
    std::optional<int> scale_factor();

    /// Set by set_value/set_cvalue: the value changed locally and the model's write() sends it.
    bool dirty = false;
    /// Cached scale-factor exponent (set by scale_factor() and by callers that cache it).
    std::optional<int> sf_value;

    void set_read_func(Hook f) { read_func_ = std::move(f); }
    void set_write_func(Hook f) { write_func_ = std::move(f); }
    /// Hook with an argument: f(model, arg) is called.
    template <class F, class A>
    void set_read_func(F f, A arg) {
        read_func_ = [f = std::move(f), arg = std::move(arg)](Model& m) { f(m, arg); };
    }
    template <class F, class A>
    void set_write_func(F f, A arg) {
        write_func_ = [f = std::move(f), arg = std::move(arg)](Model& m) { f(m, arg); };
    }
    const Hook& read_func() const { return read_func_; }
    const Hook& write_func() const { return write_func_; }

    /// Text form "name: value" (with the scaled value in brackets for a scaled point).
    std::string text();

private:
    void run_read_hook();
    void run_write_hook();

    const Json* pdef_;
    Model* model_;
    Group* group_;
    std::string name_;
    PointType type_;
    int offset_;
    int len_;
    bool writable_;
    Json sf_;  // "sf" of the definition: null, a name or a whole number
    Json value_;
    std::uint64_t version_ = 0;
    Hook read_func_;
    Hook write_func_;
};

}  // namespace korvane2
