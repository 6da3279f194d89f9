#pragma once
// The IEEE 2030.5 client of a simulated DER, as the DER core sees it. The client itself (REST
// client, discovery, polling, readings posts) lives with the IEEE 2030.5 code; the launcher hands
// the DER a factory that builds it on the thread "start_csip_thread".
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace dash::dureza {

class DUREza;
class Logger;

class CsipClient {
public:
    virtual ~CsipClient() = default;
    /// Probes the server's port once (logs the outcome); returns server_alive.
    virtual int check_socket() = 0;
    virtual void set_server_alive(int alive) = 0;
    /// Cancels the polling and posting timers and waits for a cycle in progress.
    virtual void stop() = 0;
};

/// Where a client under construction leaves a way to abort its exchange in flight, so a stop
/// need not wait for a silent server's deadlines. Thread safe.
class CsipAbort {
public:
    /// Installs (or, with an empty call, clears) the abort of the exchange in flight; after an
    /// abort a new call runs at once. The call runs under the lock, so clearing it waits for a
    /// running abort and no abort runs after the clear.
    void set(std::function<void()> abort) {
        std::lock_guard lock(mutex_);
        abort_ = std::move(abort);
        if (aborted_ && abort_) abort_();
    }
    void abort() {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        if (abort_) abort_();
    }
    bool aborted() const {
        std::lock_guard lock(mutex_);
        return aborted_;
    }

private:
    mutable std::mutex mutex_;
    std::function<void()> abort_;
    bool aborted_ = false;
};

/// Builds the client of `der` (the construction runs its first poll and readings post). `log`
/// is the DER's "CSIP" log. @throws std::exception when the client cannot be built.
using CsipFactory =
    std::function<std::unique_ptr<CsipClient>(DUREza& der, Logger& log, CsipAbort& abort)>;

}  // namespace dash::dureza
