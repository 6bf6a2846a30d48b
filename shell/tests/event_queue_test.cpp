#include "event_queue.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qhv::shell::detail {
namespace {

// "name" or "name/key", then the payload.
QueuedEvent ev(std::string_view id, std::string payload) {
    const auto slash = id.find('/');
    if (slash == std::string_view::npos) return {std::string(id), std::nullopt, std::move(payload)};
    return {std::string(id.substr(0, slash)), std::string(id.substr(slash + 1)),
            std::move(payload)};
}

std::vector<std::string> contents(const std::deque<QueuedEvent>& q) {
    std::vector<std::string> out;
    for (const auto& e : q)
        out.push_back(e.name + (e.key ? "/" + *e.key : "") + "=" + e.payload_json);
    return out;
}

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

}  // namespace
}  // namespace qhv::shell::detail
