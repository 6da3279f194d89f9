#pragma once
// The conformance test classes of the Korvane models without curves: 701 (AC measurements),
// 702 (capacity ratings), 703 (enter service), 713 (storage capacity) and 704 (DER AC controls).
// 701, 702, 703 and 713 use the base tests unchanged. 704 adds its values test (the writable
// points, then the four power-factor groups at both excitations) and the three reversion tests
// over its seven functions with a reversion timer.
//
// Each class registers itself with the profile (register_model_test) from ac_models.cpp.
#include <string>

#include "certification/model_test.hpp"

namespace cert {

class ModelTest701 : public ModelTest {
public:
    explicit ModelTest701(ScriptCxt& cxt, Log* log = nullptr) : ModelTest(701, cxt, log) {}
};

class ModelTest702 : public ModelTest {
public:
    explicit ModelTest702(ScriptCxt& cxt, Log* log = nullptr) : ModelTest(702, cxt, log) {}
};

class ModelTest703 : public ModelTest {
public:
    explicit ModelTest703(ScriptCxt& cxt, Log* log = nullptr) : ModelTest(703, cxt, log) {}
};

class ModelTest713 : public ModelTest {
public:
    explicit ModelTest713(ScriptCxt& cxt, Log* log = nullptr) : ModelTest(713, cxt, log) {}
};

class ModelTest704 : public ModelTest {
public:
    explicit ModelTest704(ScriptCxt& cxt, Log* log = nullptr) : ModelTest(704, cxt, log) {}

    /// The writable-point sweep, then PF at five values and both excitations in each of the
    /// groups PFWInj, PFWInjRvrt, PFWAbs and PFWAbsRvrt.
    std::string values() override;
    /// Which functions have all their reversion points (sets the seven flags).
    std::string reversion_impl();
    /// Each function set with a 5-s reversion time must keep its values until the time runs
    /// out, then hold its reversion values.
    std::string reversion() override;
    /// As reversion with a 10-s time that is renewed half-way.
    std::string rev_update() override;
    /// A 10-s reversion cancelled half-way: the new values must stay.
    std::string rev_cancel() override;

    /// 1: the function's reversion tests run; 0: skipped.
    int pf_impl = 1;
    int pf_abs_impl = 1;
    int lma_impl = 1;
    int wset_impl = 1;
    int wset_pct_impl = 1;
    int var_impl = 1;
    int var_pct_impl = 1;

    /// Reversion times of the three tests (seconds).
    static constexpr double REVERSION_SECS = 5;
    static constexpr double UPDATE_SECS = 10;
    static constexpr double CANCEL_SECS = 10;

private:
    enum class Kind { Revert, Update, Cancel };
    std::string reversion_test(Kind kind);
};

}  // namespace cert
