/*
 * Queues events for each page, merging keyed bursts, and hands them over one at a time under
 * tickets so that each completion can be matched to its event.
 */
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

void EventLine::push(QueuedEvent event) {
    push_event(waiting_, std::move(event));
    // Drops the oldest waiting event, never the one just pushed.
    if (waiting_.size() > MAX_WAITING_EVENTS) waiting_.pop_front();
}

std::optional<std::pair<QueuedEvent, EventLine::Ticket>> EventLine::take_next() {
    if (in_flight_ || waiting_.empty()) return std::nullopt;
    QueuedEvent event = std::move(waiting_.front());
    waiting_.pop_front();
    // Tickets start at 1 and keep counting across new_document, so a completion from an older
    // document never matches the new in-flight ticket.
    in_flight_ = ++next_ticket_;
    return std::pair{std::move(event), *in_flight_};
}

bool EventLine::done(Ticket ticket) {
    if (in_flight_ != ticket) return false;
    in_flight_.reset();
    return true;
}

void EventLine::new_document() {
    waiting_.clear();
    in_flight_.reset();
}

}  // namespace qhv::shell::detail
