#pragma once
// What the simulator's listeners share when an accept fails: out of file descriptors, the
// pending connection stays queued and an accept retried at once fails again at once, so the
// listener waits a moment instead of spinning; the connections already open go on meanwhile.
#include <sys/resource.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <limits>

namespace dash::dureza {

/// Pause of a listener that ran out of descriptors before it accepts again.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

/// True for an accept that failed for want of descriptors or memory (EMFILE, ENFILE, ...).
inline bool out_of_descriptors(const boost::system::error_code& ec) {
    return ec == boost::asio::error::no_descriptors ||
           ec == boost::system::errc::too_many_files_open_in_system ||
           ec == boost::asio::error::no_buffer_space || ec == boost::asio::error::no_memory;
}

/// A quarter of the process's descriptor table: no one listener's connections may fill it.
inline std::size_t descriptor_share() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(r.rlim_cur / 4);
}

}  // namespace dash::dureza
