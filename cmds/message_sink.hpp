#pragma once
// Where a run's progress messages go: the connection that asked for the run. The websocket
// service implements it; tests record. `send` is called from the run's thread and must be safe
// against the service's own thread; it throws when the peer is gone (the run then ends).
#include "base/json_text.hpp"

namespace cmds {

class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void send(const dash::Json& msg) = 0;
};

}  // namespace cmds
