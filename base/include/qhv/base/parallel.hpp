// Worker threads over a list of jobs, all joined before the work is over.
//
// The body of a worker pulls its own jobs (from a JobCounter, say), so how many threads
// actually start never changes what is done: a thread that cannot be started is skipped
// and the others, or the caller, take its share. A fatal stop thrown by a worker is carried
// to the thread that joins.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qhv {

// Hands out 0 .. count-1, each once, to any number of threads.
class JobCounter {
public:
    explicit JobCounter(std::size_t count) : count_(count) {}
    std::optional<std::size_t> next() {
        const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= count_) return std::nullopt;
        return i;
    }
    // A batch of up to `n` consecutive jobs [first, last); empty when none is left.
    std::pair<std::size_t, std::size_t> next_batch(std::size_t n) {
        const std::size_t first = next_.fetch_add(n, std::memory_order_relaxed);
        if (first >= count_) return {count_, count_};
        return {first, std::min(count_, first + n)};
    }
    std::size_t size() const { return count_; }

private:
    const std::size_t count_;
    std::atomic<std::size_t> next_{0};
};

class Workers {
public:
    // Whether the joining thread runs the body too before it waits.
    enum class CallerHelps { Always, IfNoneStarted, Never };

    // Starts `body` on up to `count` new threads at once.
    Workers(std::size_t count, std::function<void()> body);
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    // Joins what join() has not.
    ~Workers();

    std::size_t started() const { return threads_.size(); }

    // Runs the body on this thread as `helps` says, then waits for every worker. The first
    // exception a worker threw (a fatal stop) is rethrown here, after all have joined.
    void join(CallerHelps helps);

private:
    void run_body();

    std::function<void()> body_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::exception_ptr failure_;
};

}  // namespace qhv
