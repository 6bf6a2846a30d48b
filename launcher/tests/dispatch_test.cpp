/*
 * Drives dispatch through FakeContext::call to check how commands are routed. Names must match
 * exactly, and arguments are decoded and rejected before any command body runs. Unknown keys are
 * ignored, and two calls made at once must both be answered.
 */
#include <gtest/gtest.h>

#include <future>

#include "backend_fixtures.hpp"
#include "fake_context.hpp"
#include "qhv/base/json.hpp"

namespace qhv::launcher {
namespace {

using testing::FakeContext;

// Near-misses in case, spacing, separator or a trailing NUL must all go undispatched. The sv
// literals keep their embedded NUL bytes, which a plain const char* would cut off.
TEST(Dispatch, MatchesTheTenNamesExactly) {
    FakeContext ctx;
    using namespace std::string_view_literals;
    for (std::string_view name :
         {"Get_Status"sv, "get_status "sv, "getStatus"sv, "GET_STATUS"sv, ""sv, "check-update"sv,
          "core:app:name"sv, "get_status\0x"sv, "get_status\0"sv}) {
        SCOPED_TRACE(json::quoted(name));
        EXPECT_FALSE(ctx.call(name).dispatched);
    }
}

TEST(Dispatch, DecodesTheArgumentBeforeTheBody) {
    testing::FakeHome home;
    auto state = home.state();
    // A body that ran would answer that another operation runs, and a guarded one that
    // released the guard would clear this flag.
    state->busy = true;
    FakeContext ctx(state);
    struct Row {
        std::string_view command, args, error;
    } rows[] = {
        {"check_update", "{}", "command check_update is missing the argument \"repair\""},
        {"install", R"({"Repair":true})", "command install is missing the argument \"repair\""},
        {"check_update", R"({"repair":"true"})",
         "invalid argument \"repair\" of command check_update: invalid type: string \"true\", "
         "expected a boolean at line 1 column 16"},
        {"set_install_dir", R"({"path":null})",
         "invalid argument \"path\" of command set_install_dir: invalid type: null, expected a "
         "string at line 1 column 12"},
        {"set_quorvalen_folder", R"({"path":7})",
         "invalid argument \"path\" of command set_quorvalen_folder: invalid type: integer `7`, "
         "expected a string at line 1 column 9"},
        // The system would see only "/games": nothing may act on a cut path.
        {"set_install_dir", R"({"path":"/games\u0000/elsewhere"})",
         "invalid argument \"path\" of command set_install_dir: a path cannot contain the NUL "
         "character"},
        {"set_quorvalen_folder", R"({"path":"/games\u0000"})",
         "invalid argument \"path\" of command set_quorvalen_folder: a path cannot contain the "
         "NUL character"},
    };
    // Every row must be dispatched and answered with an error while busy stays true, so a decode
    // failure neither runs the body nor touches the guard. Key lookup is case-sensitive: "Repair"
    // does not supply "repair".
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args);
        auto out = ctx.call(row.command, std::string(row.args));
        ASSERT_TRUE(out.dispatched);
        ASSERT_TRUE(out.answer);
        ASSERT_FALSE(*out.answer);
        EXPECT_EQ(out.answer->error(), row.error);
        EXPECT_TRUE(state->busy);
    }
}

TEST(Dispatch, ExtraKeysAreIgnored) {
    testing::FakeHome home;
    FakeContext ctx(home.state());
    // Only the exact key path is read; Path, repair and z are skipped. The answer is the chosen
    // folder with the product folder name appended.
    auto out = ctx.call("set_install_dir", R"({"Path":1,"repair":"x","path":"/p","z":[{}]})");
    ASSERT_TRUE(out.answer);
    EXPECT_EQ(out.answer->value_or("error: " + out.answer->error()),
              R"("/p/Quorvalen Halvordine")");
    out = ctx.call("get_status", R"({"path":null})");
    ASSERT_TRUE(out.answer);
    EXPECT_TRUE(*out.answer);
}

// Both calls run on separate std::async threads at the same time, and each must get an answer
// within call's wait.
TEST(Dispatch, ConcurrentCallsAreAllAnswered) {
    testing::FakeHome home;
    FakeContext ctx(home.state());
    auto first = std::async(std::launch::async, [&] { return ctx.call("get_status"); });
    auto second = std::async(std::launch::async, [&] { return ctx.call("get_status"); });
    for (auto* call : {&first, &second}) {
        auto out = call->get();
        ASSERT_TRUE(out.answer);
        EXPECT_TRUE(*out.answer);
    }
}

}  // namespace
}  // namespace qhv::launcher
