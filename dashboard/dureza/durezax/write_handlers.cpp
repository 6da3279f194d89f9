// The table of write-handler families. Each family's installer hangs the handlers of one model
// on the DER (DUREza::set_write_handler); the DER calls them in the order of its model list.
#include "dashboard/dureza/durezax/der.hpp"
#include "dashboard/dureza/durezax/handlers.hpp"

namespace dash::dureza {

const std::vector<HandlerFamily>& write_handler_families() {
    // Families in registration order: 1, 702, 703 (settings and nameplate), 704 (AC controls),
    // 705, 706 (curves), 707-710 (trip curves), 711, 712 (droop, watt-var).
    static const std::vector<HandlerFamily> families{
        {1, handlers::install_common},          {702, handlers::install_capacity},
        {703, handlers::install_enter_service}, {704, handlers::install_ac_controls},
        {705, handlers::install_volt_var},      {706, handlers::install_volt_watt},
        {707, handlers::install_trip},          {708, handlers::install_trip},
        {709, handlers::install_trip},          {710, handlers::install_trip},
        {711, handlers::install_freq_droop},    {712, handlers::install_watt_var},
    };
    return families;
}

}  // namespace dash::dureza
