// The IEEE 1547 interface: get-or-set dispatch, the alias operations, cease to energize, the
// group names and the mode registry.
#include "ieee2030_5/client/der1547.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ieee2030_5::client;

/// Records every call and answers with the operation's name.
class Probe : public DER1547 {
public:
    std::vector<std::string> calls;
    std::vector<der1547_params> args;
    OptParams rec(const char* name, const der1547_params& p = {}) {
        calls.push_back(name);
        args.push_back(p);
        return der1547_params{{"op", name}};
    }
    OptParams get_configuration() override { return rec("get_configuration"); }
    OptParams set_configuration(const der1547_params& p) override {
        return rec("set_configuration", p);
    }
    OptParams get_settings() override { return rec("get_settings"); }
    OptParams get_qv() override { return rec("get_qv"); }
    OptParams set_qv(const der1547_params& p) override { return rec("set_qv", p); }
    OptParams get_qp() override { return rec("get_qp"); }
    OptParams set_qp(const der1547_params& p) override { return rec("set_qp", p); }
    OptParams get_pv() override { return rec("get_pv"); }
    OptParams set_pv(const der1547_params& p) override { return rec("set_pv", p); }
    OptParams get_pf() override { return rec("get_pf"); }
    OptParams set_pf(const der1547_params& p) override { return rec("set_pf", p); }
    OptParams set_es_permit_service(const der1547_params& p) override {
        return rec("set_es_permit_service", p);
    }
};

TEST(Der1547, GetOrSetReachesTheRightOperation) {
    const der1547_params d = {{"k", 1}};
    struct Case {
        std::function<OptParams(Probe&, const OptParams&)> op;
        const char* get;
        const char* set;
    };
    const std::vector<Case> cases = {
        {[](Probe& p, const OptParams& a) { return p.volt_var(a); }, "get_qv", "set_qv"},
        {[](Probe& p, const OptParams& a) { return p.watt_var(a); }, "get_qp", "set_qp"},
        {[](Probe& p, const OptParams& a) { return p.volt_watt(a); }, "get_pv", "set_pv"},
        {[](Probe& p, const OptParams& a) { return p.freq_watt(a); }, "get_pf", "set_pf"},
        {[](Probe& p, const OptParams& a) { return p.configuration(a); }, "get_configuration",
         "set_configuration"},
        {[](Probe& p, const OptParams& a) { return p.settings(a); }, "get_settings",
         "set_configuration"},
    };
    for (const auto& c : cases) {
        Probe p;
        EXPECT_EQ((*c.op(p, std::nullopt))["op"], c.get);
        EXPECT_EQ((*c.op(p, d))["op"], c.set);
        ASSERT_EQ(p.calls.size(), 2u);
        EXPECT_EQ(p.args[1], d);
    }
}

TEST(Der1547, CeaseToEnergizeWithdrawsThePermit) {
    for (bool cease : {true, false}) {
        Probe p;
        p.set_cease_to_energize({{"cease_to_energize", cease}});
        ASSERT_EQ(p.calls, std::vector<std::string>{"set_es_permit_service"});
        EXPECT_EQ(p.args[0], (der1547_params{{"es_permit_service", !cease}}));
    }
    Probe p;
    EXPECT_THROW(p.set_cease_to_energize({{"other", true}}), DER1547Error);
    EXPECT_TRUE(p.calls.empty());
}

TEST(Der1547, BaseOperationsReturnNothing) {
    DER1547 base;
    EXPECT_FALSE(base.get_nameplate());
    EXPECT_FALSE(base.volt_var());
    EXPECT_FALSE(base.set_p_lim({{"p_lim_w", 0.5}}));
    EXPECT_FALSE(base.info());
    EXPECT_FALSE(base.set_cease_to_energize({{"cease_to_energize", true}}));
}

TEST(Der1547, GroupNamesAndModes) {
    EXPECT_EQ(der1547_group_name(), "der1547");
    EXPECT_EQ(der1547_group_name("a", "2"), "a.der1547_2");
    EXPECT_EQ(der1547_init("Disabled"), nullptr);
    try {
        der1547_init("Nope");
        ADD_FAILURE();
    } catch (const DER1547Error& e) {
        EXPECT_STREQ(e.what(), "Unknown DER1547 system mode: Nope");
    }
    der1547_modules()["probe"] = [](const std::string& g) {
        return std::make_unique<DER1547>(g);
    };
    auto der = der1547_init("probe", "grp");
    ASSERT_NE(der, nullptr);
    EXPECT_EQ(der->group_name(), "grp.der1547");
    der1547_modules().erase("probe");
}

}  // namespace
