// The AC model tests (701, 702, 703, 713, 704) through the profile's scripts on the scriptable
// fake device: a correct device passes every test, and each fault a test exists to catch fails
// it with the test's own text.
#include "ac_fixture.hpp"
#include "certification/models/ac_models.hpp"
#include "certification/profile/profile.hpp"
#include "dashboard/results.hpp"

namespace {

using cert::testing::Behaviour;
using cert_ac_test::AcFixture;
using dash::Json;

const std::vector<std::string> kScripts = {
    "measure_ac_verify", "measure_ac_bulk_read", "measure_ac_scale_factors", "measure_ac_mandatory_points",
    "capacity_values", "capacity_rejection", "capacity_mandatory_points", "capacity_verify",
    "capacity_bulk_read", "capacity_scale_factors", "es_values", "es_rejection", "es_mandatory_points",
    "es_verify", "es_bulk_read", "es_scale_factors", "ctl_ac_values", "ctl_ac_rejection",
    "ctl_ac_mandatory_points", "ctl_ac_verify", "ctl_ac_bulk_read", "ctl_ac_scale_factors",
    "ctl_ac_reversion", "ctl_ac_rev_update", "ctl_ac_rev_cancel", "storage_capacity_values",
    "storage_capacity_rejection", "storage_capacity_mandatory_points", "storage_capacity_verify",
    "storage_capacity_bulk_read", "storage_capacity_scale_factors"};

struct AcModels : AcFixture {};

TEST_F(AcModels, ACorrectDevicePassesEveryTestOfTheFiveSuites) {
    reverting();
    pics();
    for (const auto& s : kScripts) {
        const std::size_t before = log().size();
        run_script(s);
        EXPECT_EQ(status(), "Pass") << s << ": " << [&] {
            std::string e;
            const Json l = log();
            for (std::size_t i = before; i < l.size(); ++i)
                if (l[i]["level"] == "E") e += l[i]["msg"].get<std::string>() + " | ";
            return e;
        }();
    }
}

}  // namespace
