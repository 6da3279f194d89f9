// Writing the AC measurements into model 701.
#include <cmath>

#include "dashboard/dureza/physics/ac_sim.hpp"
#include "korvane2/group.hpp"
#include "korvane2/point.hpp"

namespace dash::dureza::physics {

namespace {

double round3(double v) { return std::nearbyint(v * 1000.0) / 1000.0; }

}  // namespace

void DUREzaAC::update_modbus_server() {
    korvane2::Model* m = measurements_model;
    if (m) {
        int refused = 0;
        // Only implemented points are written; a value a point cannot hold is left out.
        auto put = [&](const std::string& name, double v) {
            if (implemented(m, name) && !write_scaled(m, name, round3(v))) ++refused;
        };
        put("W", W);
        put("VA", VA);
        put("Var", Var);
        put("PF", PF);
        put("A", A);
        put("LLV", std::abs(LLV));
        put("LNV", std::abs(LNV));
        put("Hz", std::abs(Hz));
        for (int ph : phases) {
            const int k = ph - 1;
            const std::string s = std::to_string(ph);
            put("WL" + s, WL[k]);
            put("VAL" + s, VAL[k]);
            put("VarL" + s, VarL[k]);
            put("PFL" + s, PFL[k]);
            put("AL" + s, AL[k]);
            if (VL[k]) put("VL" + s, std::abs(*VL[k]));
            put("TotWhInjL" + s, TotWhInjL[k]);
            put("TotWhAbsL" + s, TotWhAbsL[k]);
            put("TotVarhInjL" + s, TotVarhInjL[k]);
            put("TotVarhAbsL" + s, TotVarhAbsL[k]);
        }
        if (has_phase(2)) put("VL1L2", std::abs(VL1L2));
        if (has_phase(3)) {
            put("VL2L3", std::abs(VL2L3));
            put("VL3L1", std::abs(VL3L1));
        }
        for (const char* n : {"TmpAmb", "TmpCab", "TmpSnk", "TmpTrns", "TmpSw", "TmpOt", "ThrotPct",
                              "TotWhInj", "TotWhAbs", "TotVarhInj", "TotVarhAbs"}) {
            const auto& v = held_701[n];
            if (!implemented(m, n)) continue;
            if (v.is_number()) put(n, v.get<double>());
        }
        if (implemented(m, "ThrotSrc") && held_701["ThrotSrc"].is_number())
            write_raw(m, "ThrotSrc",
                      static_cast<std::int64_t>(
                          std::llround(round3(held_701["ThrotSrc"].get<double>()))));
        write_raw(m, "St", St);
        write_raw(m, "InvSt", InvSt);
        write_raw(m, "ConnSt", ConnSt);
        Alrm = alarm_word();
        write_raw(m, "Alrm", Alrm);
        if (implemented(m, "MnAlrmInfo"))
            write_raw(m, "MnAlrmInfo",
                      Alrm ? fmt("Mfg Alarms: %d", Alrm) : std::string("No Mfg Alarms"));
        if (refused && fault_limit_.allow(clock_.now()))
            log.error(
                fmt("%d measurements did not fit their 701 points and were left out", refused));
    }
    pf.normalise();
    log.info(
        fmt("Modbus Update: %0.1f W, %0.1f Var, %0.1f VA, %0.2f A, PF = %0.3f", W, Var, VA, A, PF));
}

}  // namespace dash::dureza::physics
