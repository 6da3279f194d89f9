#pragma once
// The frequency-droop function (711): sets of control settings in place of curves. The control
// adoption sweep (CRV-2, `control`) and, through SetModelTest, the reversion tests over the
// settings DbOf, DbUf, KOf, KUf and RspTms. CRV-1 and CRV-3 are the base's.
#include <string>

#include "certification/models/curve_common.hpp"

namespace cert {

/// The table of model 711.
const SetModel& droop_model();

class ModelTest711 : public SetModelTest {
public:
    explicit ModelTest711(ScriptCxt& cxt, Log* log = nullptr);

    std::string control() override;

    /// The raw settings of `control`, written in one request.
    void set_ctl(korvane2::Group& control, long long dbof, long long dbuf, long long kof, long long kuf,
                 long long rsptms, long long pmin);
    /// "DbOf: %s DbUf: %s KOf: %s KUf: %s RspTms: %s" with the raw values as held.
    static std::string ctl_str(korvane2::Group& control);
    /// Empty when the active control reads back (once) with the source's five settings; else
    /// "found: %s - expected: %s". PMin is not compared.
    std::string ctls_not_equal(korvane2::Group& active, korvane2::Group& source);

    int& fd_impl = survey_flag;
};

}  // namespace cert
