// The result type of fallible work, its early-return helper, and the fatal stop.
//
// Failures are values: every fallible call returns an Expected, which may not be dropped
// unread. The one exception is a fatal stop (a broken invariant, a library that cannot
// set up a client): only the launcher's command runner catches it, ending that command
// alone; anywhere else it ends the process with its message.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <utility>

namespace qhv {

template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
public:
    using std::expected<T, E>::expected;
    Expected(const std::expected<T, E>& e) : std::expected<T, E>(e) {}
    Expected(std::expected<T, E>&& e) : std::expected<T, E>(std::move(e)) {}
};

// Evaluates a result; on failure returns its error from the enclosing function, else gives
// its value (nothing for a void result).
#define QHV_TRY(...)                                                                      \
    __extension__({                                                                       \
        auto&& qhv_try_result_ = (__VA_ARGS__);                                           \
        if (!qhv_try_result_) return std::unexpected(std::move(qhv_try_result_).error()); \
        std::move(qhv_try_result_).value();                                               \
    })

class FatalStop : public std::exception {
public:
    explicit FatalStop(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

[[noreturn]] inline void fatal_stop(std::string message) { throw FatalStop(std::move(message)); }

}  // namespace qhv
