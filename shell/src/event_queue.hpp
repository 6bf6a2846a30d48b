// Events on their way to the page, and the rule that keeps a fast stream of them from
// piling up: an event sent with a key replaces the newest waiting event when that one has
// the same name and key. Anything else waiting, and the order, stays as it was, so a
// change of key and the last event of a stream always arrive, in order.
//
// Pure; the caller guards the queue.
#pragma once

#include <deque>
#include <optional>
#include <string>

namespace qhv::shell::detail {

struct QueuedEvent {
    std::string name;
    std::optional<std::string> key;  // none: never replaced
    std::string payload_json;
};

void push_event(std::deque<QueuedEvent>& queue, QueuedEvent event);

}  // namespace qhv::shell::detail
