#pragma once
// Internals of the XML reader that tests look at.
#include <cstddef>

namespace ieee2030_5::detail {

/// Steps of the last read on this thread: nodes and attributes visited and namespace-scope
/// probes made. Tests compare it across document sizes to show the cost is linear.
std::size_t last_read_steps();

}  // namespace ieee2030_5::detail
