// Events on their way to the page, and the rule that keeps a fast stream of them from
// piling up: an event sent with a key replaces the newest waiting event when that one has
// the same name and key. Anything else waiting, and the order, stays as it was, so a
// change of key and the last event of a stream always arrive, in order.
//
// Pure; the caller guards the queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace qhv::shell::detail {

struct QueuedEvent {
    std::string name;
    std::optional<std::string> key;  // none: never replaced
    std::string payload_json;
};

void push_event(std::deque<QueuedEvent>& queue, QueuedEvent event);

// At most this many events wait for one page; beyond it the oldest is dropped. Reached only
// by a page that has stopped taking events: streams are coalesced long before.
inline constexpr std::size_t MAX_WAITING_EVENTS = 1024;

// One page's events: handed over one at a time, the next once the page has run the one
// before, so the page is never more than one event behind. Each event handed over has a
// ticket, which its completion brings back. A new document ends everything that was meant
// for the old one, also an event whose completion never comes (the old document is gone).
class EventLine {
public:
    using Ticket = std::uint64_t;

    void push(QueuedEvent event);
    // The next event to hand to the page, with its ticket; none while one is on its way or
    // nothing waits.
    std::optional<std::pair<QueuedEvent, Ticket>> take_next();
    // The page has run the event of `ticket`, or failed to. True when that frees the line
    // for the next one; the completion of an event meant for an older document changes
    // nothing.
    bool done(Ticket ticket);
    // The view shows a new document: what waits and what is on its way were for the old one.
    void new_document();
    // Drops what waits (the page is not one of ours, or the view is gone).
    void drop_waiting() { waiting_.clear(); }

    const std::deque<QueuedEvent>& waiting() const { return waiting_; }
    bool in_flight() const { return in_flight_.has_value(); }

private:
    std::deque<QueuedEvent> waiting_;
    std::optional<Ticket> in_flight_;
    Ticket next_ticket_ = 0;
};

}  // namespace qhv::shell::detail
