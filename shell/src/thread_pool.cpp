#include "qhv/shell/thread_pool.hpp"

#include <pthread.h>

namespace qhv::shell {

ThreadPool::ThreadPool(std::string name, std::size_t max_threads)
    : name_(std::move(name).substr(0, 15)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    threads_.clear();  // joins
}

void ThreadPool::spawn(std::move_only_function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        // Grow only when every idle thread already has a queued task waiting for it.
        if (idle_ < queue_.size() && threads_.size() < max_threads_)
            threads_.emplace_back([this] { work(); });
    }
    wake_.notify_one();
}

void ThreadPool::work() {
    pthread_setname_np(pthread_self(), name_.c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // stopping, nothing left
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A broken task ends only itself; the pool keeps serving.
        }
        lock.lock();
    }
}

}  // namespace qhv::shell
