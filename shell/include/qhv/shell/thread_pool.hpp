// A pool of worker threads that grows on demand up to a limit and lives until it is
// destroyed. Tasks are taken in the order given. spawn() may be called from any thread; a
// task that throws ends only itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qhv::shell {

class ThreadPool {
public:
    // name: the threads' name (at most 15 characters are kept).
    ThreadPool(std::string name, std::size_t max_threads);
    ~ThreadPool();  // runs what is queued, then joins
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void spawn(std::move_only_function<void()> task);

private:
    void work();

    std::string name_;
    std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> queue_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;
};

}  // namespace qhv::shell
