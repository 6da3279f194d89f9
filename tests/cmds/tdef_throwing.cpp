// A plug-in whose class list cannot be made.
#include <stdexcept>

#include "cmds/plugin_api.hpp"

namespace {
void fill(cmds::TargetClassList&) { throw std::runtime_error("factory exploded"); }
}  // namespace

KOVADASH_TDEF_MODULE(fill)
