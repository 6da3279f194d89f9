#pragma once
// The log writers share a CPU with the server's loop. A short time slice lets a request that
// wakes the loop preempt a writer in the middle of a long batch, instead of waiting for the
// writer's full slice; the writer's share of the CPU stays the same (its weight is unchanged).
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ieee2030_5::server::detail {

inline constexpr std::uint64_t WRITER_SLICE_NS = 100'000;

/// Gives the calling thread a short slice, keeping its nice value. Best effort: a kernel
/// without custom slices keeps its default one.
inline void use_short_slice() {
#ifdef SYS_sched_setattr
    struct Attr {
        std::uint32_t size;
        std::uint32_t sched_policy;
        std::uint64_t sched_flags;
        std::int32_t sched_nice;
        std::uint32_t sched_priority;
        std::uint64_t sched_runtime, sched_deadline, sched_period;
    } attr{};
    if (::sched_getscheduler(0) != SCHED_OTHER) return;
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (errno != 0) return;
    attr.size = sizeof attr;
    attr.sched_policy = SCHED_OTHER;
    attr.sched_nice = nice;
    attr.sched_runtime = WRITER_SLICE_NS;
    (void)::syscall(SYS_sched_setattr, 0, &attr, 0u);
#endif
}

}  // namespace ieee2030_5::server::detail
