#include "qhv/shell/thread_pool.hpp"

#include <gtest/gtest.h>

#include <latch>

namespace qhv::shell {
namespace {

// Eight tasks that each wait for all eight: only a pool that grows to eight threads ends.
TEST(ThreadPool, GrowsSoWaitingTasksDoNotStarveEachOther) {
    constexpr int N = 8;
    std::latch all_running(N);
    std::latch done(N);
    {
        ThreadPool pool("test-pool", N);
        for (int i = 0; i < N; ++i)
            pool.spawn([&] {
                all_running.arrive_and_wait();
                done.count_down();
            });
        done.wait();
    }
}

TEST(ThreadPool, AThrowingTaskEndsOnlyItself) {
    std::latch done(1);
    ThreadPool pool("test-pool", 1);
    pool.spawn([] { throw std::runtime_error("broken"); });
    pool.spawn([&] { done.count_down(); });
    done.wait();
}

}  // namespace
}  // namespace qhv::shell
