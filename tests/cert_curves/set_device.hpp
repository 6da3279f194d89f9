#pragma once
// A correct curve or control device on top of the scriptable fake device: an adoption request
// copies curve (control) n into the active first one, with a saved copy of the first one while
// the reversion curve is 1; an enable with a reversion time starts the reversion timer, a time
// write renews or (0) cancels it, and on expiry the reversion curve is adopted. Read-only curves
// keep their values. Each fault turns one part of that into what a faulty device does.
#include <optional>
#include <string>
#include <vector>

#include "certification/testing/fake_device.hpp"

namespace cert_curves {

using dash::Json;

struct Faults {
    bool stuck = false;         ///< reports the adoption done without copying
    bool fail_adopt = false;    ///< reports every adoption failed (2)
    bool early = false;         ///< reverts after half the reversion time
    bool never_revert = false;  ///< the timer runs out without reverting
    bool no_renew = false;      ///< a time write while the timer runs does not renew it
    bool no_cancel = false;     ///< a time write of 0 does not cancel the timer
    bool keep_pmin = false;     ///< the adoption of a control leaves PMin as it was
};

class SetDevice {
public:
    /// Serves model `mid` (705, 706, 712 or 711) of `dev`.
    SetDevice(cert::testing::FakeDevice& dev, int mid);

    Faults faults;
    int adoptions = 0;     ///< adoption requests seen
    int reversions = 0;    ///< expiries that adopted the reversion curve

private:
    std::string path(int n, const std::string& rel) const;  // n from 1
    long long raw(const std::string& p);
    void adopt(long long n, bool client);
    void start(double secs);
    void tick(int gen);

    cert::testing::FakeDevice& dev_;
    int mid_;
    bool ctl_;
    std::string group_;
    std::vector<std::string> fields_;  // paths within one curve, ReadOnly left out
    std::optional<std::vector<Json>> saved_;
    int gen_ = 0;
    bool running_ = false;
    double deadline_ = 0;
    double full_ = 0;
};

}  // namespace cert_curves
