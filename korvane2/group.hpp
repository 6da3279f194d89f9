#pragma once
// Groups and models: the layout of a model's points, repeated groups as lists.
//
// Layout: a group's points come first, in definition order, then its sub-groups in
// definition order; a repeated group ("count": a whole number or the name of a point of an
// enclosing group) is laid out as that many instances, numbered from 1. Offsets count
// registers from the model's ID register.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "korvane2/model_defs.hpp"
#include "korvane2/point.hpp"

namespace korvane2 {

class Device;
class Model;

/// The largest layout of one model: a 16-bit length plus the ID and L registers.
inline constexpr int MODEL_REGS_MAX = 0xFFFF + 2;

/// Where a group's values come from while it is built: register bytes from the model's ID
/// register, a dictionary of the group (point name -> raw value, group name -> object or
/// list), or neither (all values null).
struct GroupSource {
    std::span<const std::uint8_t> data;
    const Json* dict = nullptr;
};

class Group {
public:
    /// One sub-group name with its instances (one for a single group).
    struct SubGroup {
        const Json* gdef;
        std::string name;
        bool repeated;
        std::vector<std::unique_ptr<Group>> list;
    };

    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;
    virtual ~Group() = default;

    /// Null for a model whose definition was not found.
    const Json* gdef() const { return gdef_; }
    const std::string& name() const { return name_; }
    int offset() const { return offset_; }
    /// Registers of the group with all its instances of sub-groups; a model overrides this with
    /// the model length (registers after ID and L).
    virtual int len() const { return group_len_; }
    int group_len() const { return group_len_; }
    /// Instance number within a repeated group, from 1; 0 for a single group or a model.
    int index() const { return index_; }
    Model& model() const { return *model_; }
    Group* parent() const { return parent_; }
    /// The group's path within its model ("Crv.2"); empty for the model.
    std::string path() const;

    const std::vector<std::unique_ptr<Point>>& points() const { return points_; }
    const std::vector<SubGroup>& groups() const { return groups_; }

    /// A point of this group by name, or nullptr.
    Point* find_point(std::string_view name) const;
    /// @throws KorvaneError "Point <name> not found in <group>".
    Point& point(std::string_view name) const;
    /// The instances of a sub-group, or nullptr.
    const std::vector<std::unique_ptr<Group>>* find_groups(std::string_view name) const;
    /// A sub-group instance (index from 1; a single group is instance 1), or nullptr.
    Group* find_group(std::string_view name, int index = 1) const;
    /// @throws KorvaneError when absent.
    Group& group(std::string_view name, int index = 1) const;

    /// A point by path relative to this group: "Crv.1.Pt.2.V" (instances from 1) or
    /// "Crv[0].Pt[1].V" (indices from 0); a single group takes no number ("PFWInj.PF").
    /// Returns nullptr for a path that names no point.
    Point* find_point_path(std::string_view path) const;
    /// @throws KorvaneError "Point path <path> not found in model <id>".
    Point& point_path(std::string_view path) const;

    /// Every point of the group and its sub-groups in register order.
    std::vector<Point*> all_points() const;

    /// {point: raw value (after read hooks), sub-group: object or list of objects}.
    Json get_dict();

    /// Reads the group's registers (all its instances of sub-groups, at most to the model's
    /// end) from the model's device and stores every point's value (no hooks); the points read
    /// are no longer dirty. @throws KorvaneError without a device, or the device's failure.
    virtual void read();
    /// Sends the group's dirty points as Model::write does.
    virtual void write();

protected:
    Group(Model& model, Group* parent, int index);
    /// Lays out and fills the group from `offset`. @throws KorvaneError for a bad definition
    /// or a layout past MODEL_REGS_MAX.
    void build(const Json& gdef, int offset, const GroupSource& src);

private:
    friend class Model;
    int count_of(const Json& sub_gdef) const;
    int build_sub_group(const Json& sub_gdef, int at, const GroupSource& src);
    void check_layout_end(int at) const;
    void log_unknown_keys(const Json& dict) const;
    void fill_point(Point& p, const GroupSource& src) const;
    void count_instance() const;

    const Json* gdef_ = nullptr;
    Model* model_;
    Group* parent_;
    std::string name_;
    int offset_ = 0;
    int group_len_ = 0;
    int index_;
    std::vector<std::unique_ptr<Point>> points_;
    std::vector<SubGroup> groups_;
};

/// A model: a group with the model fields. Built from register bytes (a device read or an
/// image) or from a dictionary (a configuration or a device file).
class Model : public Group {
public:
    /// From register bytes that begin at the model's ID register. `def` null: looked up with
    /// get_model_def; a lookup failure goes into `error_info` and the model has no points.
    /// A discovered length that differs from the computed one is noted in `error_info`
    /// ("Model error: Discovered length %s does not match computed length %s") and wins.
    static std::unique_ptr<Model> from_data(int model_id, int model_addr,
                                            std::optional<int> model_len,
                                            std::span<const std::uint8_t> data,
                                            ModelDefPtr def = nullptr, Device* device = nullptr);
    /// From a dictionary {"ID", "L", point: raw value, group: object or list}. The layout comes
    /// from the definition; an "L" that differs from it is noted in `error_info` and the L
    /// point holds the computed length, so the registers served always match L. Unknown keys
    /// are logged and ignored. @throws KorvaneError without a whole "ID".
    static std::unique_ptr<Model> from_dict(const Json& record, int model_addr,
                                            ModelDefPtr def = nullptr, Device* device = nullptr);

    /// From a record read back from a device file: laid out like from_dict, but `model_len`
    /// is the length the file gives (the caller's choice for a missing "L") and it wins, with
    /// the "Discovered length" error line when it differs from the computed length; the ID and
    /// L points keep the record's values.
    static std::unique_ptr<Model> from_record(const Json& record, int model_addr,
                                              std::optional<int> model_len,
                                              ModelDefPtr def = nullptr, Device* device = nullptr);

    int len() const override { return len_; }
    void set_len(int len) { len_ = len; }

    int model_id = 0;
    /// Register address of the model's ID register.
    int model_addr = 0;
    /// The length found on the device or in the record (registers after ID and L).
    std::optional<int> model_len;
    /// Null when the definition was not found.
    ModelDefPtr model_def;
    /// Error lines, each ending in a line feed; empty when the model is sound.
    std::string error_info;
    /// The model's id within its device; null until the device assigns one.
    Json mid;
    /// The device that reads and writes it; null for a model not added to a device.
    Device* device = nullptr;

    void add_error(const std::string& text) { error_info += text + "\n"; }
    /// The definition's group name ("DERMeasureAC"), or empty.
    std::string model_name() const;

    /// Reads the model's len + 2 registers from its device and stores every point's value
    /// (no hooks; the layout stays); the points read are no longer dirty. @throws
    /// KorvaneError without a device, or the device's failure.
    void read() override;
    /// Sends the dirty points: runs of contiguous dirty points (at most the device's
    /// max_write_count registers) go as function 16, a lone register as function 6; each sent
    /// point's dirty flag is cleared. Every value is encoded before anything is sent, so a
    /// value that does not fit its type sends nothing. @throws KorvaneError.
    void write() override;

    /// The model's registers (2 * (len + 2) bytes) after the points' read hooks; registers
    /// past the points are 0, points past len are left out. @throws KorvaneError.
    Bytes encode();

protected:
    Model(int model_id, int model_addr, ModelDefPtr def, Device* device);

private:
    friend class Group;
    void finish_layout(const GroupSource& src);
    /// Points past the reported length are not implemented, whatever the data held.
    void drop_points_outside();
    /// Reads registers [offset, offset + count) of the model (clamped to len + 2) and stores
    /// the points that lie wholly inside them.
    void read_span(int offset, int count, const std::vector<Point*>& points);
    void write_points(const std::vector<Point*>& points);
    int len_ = 0;
    /// Group instances laid out so far, and their bound: every real instance holds at least
    /// one register, so a model read from a device lays out no more instances than the
    /// registers it holds (its data or its length), and nested repeated groups without points
    /// cannot multiply without end.
    mutable int instances_ = 0;
    int instances_max_ = MODEL_REGS_MAX;
};

}  // namespace korvane2
