#include "event_queue.hpp"

namespace qhv::shell::detail {

void push_event(std::deque<QueuedEvent>& queue, QueuedEvent event) {
    if (event.key && !queue.empty()) {
        QueuedEvent& newest = queue.back();
        if (newest.key == event.key && newest.name == event.name) {
            newest.payload_json = std::move(event.payload_json);
            return;
        }
    }
    queue.push_back(std::move(event));
}

}  // namespace qhv::shell::detail
