#pragma once
// The log service: a page pages through a log store, reads it incrementally and has new rows
// pushed to it ({"op": "monitor", "entries": [...], "status": "ok"}, at most 10 rows a message).
//
// Requests (params in brackets): get_log_entries (index = 0, count = 1) -> "entries";
// get_entry_count -> "count" (pages); get_page_info -> "pages"; get_last_entry_id ->
// "last_entry_id"; add_monitor; del_monitor. Operations without params reject non-empty params.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "dashboard/hvn3/logger.hpp"
#include "dashboard/hvn3/websocket.hpp"

namespace dash::hvn3 {

inline constexpr std::int64_t MONITOR_BATCH = 10;

class LogService : public WebSocketService {
public:
    /// `log` may be null: every read then answers as for an empty log and monitors do nothing.
    LogService(std::shared_ptr<ServiceConnection> connection, std::string path,
               std::shared_ptr<Log> log);
    ~LogService() override;

    /// Pushes the rows written after the last one pushed, in batches of 10, until a batch is
    /// short. Runs on the connection's thread (woken by the log's writes).
    void forward_entries();

    std::optional<std::int64_t> last_entry_sent() const { return last_entry_sent_; }

private:
    class Wakeup;
    Json add_monitor();
    Json del_monitor();

    std::shared_ptr<Log> log_;
    std::shared_ptr<Wakeup> log_event_;
    std::optional<std::int64_t> last_entry_sent_;
};

}  // namespace dash::hvn3
