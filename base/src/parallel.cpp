/*
 * Runs one body on several threads and keeps the first exception any run throws, recorded under
 * mu_. If thread creation fails, the constructor stops with fewer threads. join can also run the
 * body on the caller, then waits for all threads and rethrows that exception. The destructor joins
 * any threads not yet joined.
 */
#include "qhv/base/parallel.hpp"

#include <system_error>
#include <utility>

namespace qhv {

Workers::Workers(std::size_t count, std::function<void()> body) : body_(std::move(body)) {
    threads_.reserve(count);
    for (std::size_t t = 0; t < count; ++t) {
        try {
            threads_.emplace_back([this] { run_body(); });
        } catch (const std::system_error&) {
            break;  // fewer threads, same work
        }
    }
}

Workers::~Workers() {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void Workers::run_body() {
    try {
        body_();
    } catch (...) {
        std::lock_guard lock(mu_);
        if (!failure_) failure_ = std::current_exception();
    }
}

void Workers::join(CallerHelps helps) {
    if (helps == CallerHelps::Always || (helps == CallerHelps::IfNoneStarted && threads_.empty()))
        run_body();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    std::exception_ptr failure;
    {
        std::lock_guard lock(mu_);
        failure = std::exchange(failure_, nullptr);
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace qhv
