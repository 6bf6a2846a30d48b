// A value behind its own mutex, reached only inside a lock scope: with() runs a function on
// the value while the lock is held, and no reference to the value escapes by design.
//
// A function that leaves by an exception (a fatal stop) breaks the lock for good: whoever
// meets it later stops fatally too, since the value may be half-changed.
#pragma once

#include <mutex>
#include <utility>

#include "qhv/base/result.hpp"

namespace qhv {

template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // Runs fn(T&) under the lock and gives what it gives. Keep it short: a copy, a swap.
    template <class Fn>
    decltype(auto) with(Fn&& fn) {
        std::lock_guard lock(mutex_);
        if (broken_) fatal_stop("a lock was left broken by a failed task");
        broken_ = true;
        struct Mend {
            bool& broken;
            ~Mend() noexcept(false) {
                if (std::uncaught_exceptions() == 0) broken = false;
            }
        } mend{broken_};
        return std::forward<Fn>(fn)(value_);
    }

    T copy() {
        return with([](T& v) { return v; });
    }
    void set(T value) {
        with([&](T& v) { v = std::move(value); });
    }

private:
    std::mutex mutex_;
    bool broken_ = false;
    T value_{};
};

}  // namespace qhv
