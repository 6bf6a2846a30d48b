/*
 * Tests how push_event merges keyed events into a waiting queue, and how EventLine hands events to
 * a page one at a time. An event is handed over with a ticket and stays in flight until done is
 * called with that ticket. new_document drops the in-flight event and everything waiting, and a
 * ticket from before it no longer frees the line. The waiting queue is capped at
 * MAX_WAITING_EVENTS, dropping the oldest entries first.
 */
#include "event_queue.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qhv::shell::detail {
namespace {

// "name" or "name/key", then the payload.
QueuedEvent ev(std::string_view id, std::string payload) {
    // Splits at the first slash, so "tick/" gives an empty key, which differs from having no key
    // at all.
    const auto slash = id.find('/');
    if (slash == std::string_view::npos) return {std::string(id), std::nullopt, std::move(payload)};
    return {std::string(id.substr(0, slash)), std::string(id.substr(slash + 1)),
            std::move(payload)};
}

// Renders each entry as "name/key=payload", or "name=payload" when it has no key, so a whole queue
// can be compared in one check.
std::vector<std::string> contents(const std::deque<QueuedEvent>& q) {
    std::vector<std::string> out;
    for (const auto& e : q)
        out.push_back(e.name + (e.key ? "/" + *e.key : "") + "=" + e.payload_json);
    return out;
}

// A keyed push replaces only the last waiting entry, and only when that entry has the same name
// and key. Anything else appends. An earlier match separated by another event therefore stays.
TEST(EventQueue, AKeyedEventReplacesOnlyTheNewestWaitingOneOfItsNameAndKey) {
    struct Row {
        std::string_view what;
        std::vector<std::pair<std::string_view, std::string>> pushed;
        std::vector<std::string> waiting;
    } rows[] = {
        {"a stream keeps its latest state",
         {{"progress/download", "1"}, {"progress/download", "2"}, {"progress/download", "3"}},
         {"progress/download=3"}},
        {"a change of key keeps the last state before it",
         {{"progress/download", "1"},
          {"progress/download", "2"},
          {"progress/install", "3"},
          {"progress/install", "4"},
          {"progress/done", "5"}},
         {"progress/download=2", "progress/install=4", "progress/done=5"}},
        {"a key that comes back after another is a new entry",
         {{"progress/download", "1"}, {"progress/install", "2"}, {"progress/download", "3"}},
         {"progress/download=1", "progress/install=2", "progress/download=3"}},
        {"another event in between keeps the order",
         {{"progress/download", "1"}, {"window-focus", "null"}, {"progress/download", "2"}},
         {"progress/download=1", "window-focus=null", "progress/download=2"}},
        {"events without a key are all kept",
         {{"launcher-progress", "1"}, {"launcher-progress", "2"}},
         {"launcher-progress=1", "launcher-progress=2"}},
        {"an unkeyed event of the same name is not replaced by a keyed one",
         {{"progress", "1"}, {"progress/download", "2"}},
         {"progress=1", "progress/download=2"}},
        {"another name with the same key is kept",
         {{"progress/download", "1"}, {"other/download", "2"}},
         {"progress/download=1", "other/download=2"}},
        {"an empty key is a key", {{"tick/", "1"}, {"tick/", "2"}}, {"tick/=2"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::deque<QueuedEvent> q;
        for (const auto& [id, payload] : row.pushed) push_event(q, ev(id, payload));
        EXPECT_EQ(contents(q), row.waiting);
    }
}

// The name of the event handed over and the ticket, or "-" when none is.
std::string take(EventLine& line, EventLine::Ticket* ticket = nullptr) {
    auto next = line.take_next();
    if (!next) return "-";
    if (ticket) *ticket = next->second;
    return next->first.name;
}

// While "a" is in flight, nothing else is handed out. Its ticket frees the line once, and a second
// done returns false.
TEST(EventLine, HandsOverOneEventAtATimeAndANewDocumentEndsWhatWasMeantForTheOldOne) {
    EventLine line;
    EventLine::Ticket a = 0, b = 0, c = 0;
    for (const char* name : {"a", "b"}) line.push(ev(name, "null"));
    EXPECT_EQ(take(line, &a), "a");
    EXPECT_EQ(take(line), "-") << "one on its way";
    EXPECT_TRUE(line.done(a));
    EXPECT_FALSE(line.done(a)) << "a completion counts once";
    EXPECT_EQ(take(line, &b), "b");

    // b never reports back: its document is replaced. What waited for it goes too.
    line.push(ev("stale", "null"));
    line.new_document();
    EXPECT_FALSE(line.in_flight());
    EXPECT_TRUE(line.waiting().empty());
    line.push(ev("fresh", "null"));
    line.push(ev("later", "null"));
    EXPECT_EQ(take(line, &c), "fresh");
    // The old document's completion, should it come after all, neither frees the line nor
    // lets two events be on their way.
    EXPECT_FALSE(line.done(b));
    EXPECT_EQ(take(line), "-");
    EXPECT_TRUE(line.done(c));
    EXPECT_EQ(take(line), "later");
}

// After "first" is taken and never finished, MAX_WAITING_EVENTS + 10 pushes drop payloads 1
// through 10, leaving 11 in front. "a" then displaces the oldest entry, and "b" replaces "a" in
// place.
TEST(EventLine, WaitingEventsStayBoundedWhenThePageTakesNone) {
    EventLine line;
    line.push(ev("first", "0"));
    EventLine::Ticket stuck = 0;
    ASSERT_EQ(take(line, &stuck), "first");
    for (std::size_t i = 1; i <= MAX_WAITING_EVENTS + 10; ++i)
        line.push(ev("launcher-progress", std::to_string(i)));
    ASSERT_EQ(line.waiting().size(), MAX_WAITING_EVENTS);
    // The oldest go; the newest state stays.
    EXPECT_EQ(line.waiting().front().payload_json, "11");
    EXPECT_EQ(line.waiting().back().payload_json, std::to_string(MAX_WAITING_EVENTS + 10));
    // A keyed stream at the limit replaces its newest entry instead of growing.
    line.push(ev("progress/download", "a"));
    line.push(ev("progress/download", "b"));
    EXPECT_EQ(line.waiting().size(), MAX_WAITING_EVENTS);
    EXPECT_EQ(line.waiting().back().payload_json, "b");
}

}  // namespace
}  // namespace qhv::shell::detail
