#include <gtest/gtest.h>

#include "fake_context.hpp"

namespace qhv::launcher {
namespace {

using testing::FakeContext;

TEST(Dispatch, MatchesTheTenNamesExactly) {
    FakeContext ctx;
    for (std::string_view name : {"Get_Status", "get_status ", "getStatus", "GET_STATUS", "",
                                  "check-update", "core:app:name"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(ctx.call(name).dispatched);
    }
}

TEST(Dispatch, DecodesTheArgumentBeforeTheBody) {
    FakeContext ctx;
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
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args);
        auto out = ctx.call(row.command, std::string(row.args));
        ASSERT_TRUE(out.dispatched);
        ASSERT_TRUE(out.answer);
        ASSERT_FALSE(*out.answer);
        EXPECT_EQ(out.answer->error(), row.error);
    }
}

}  // namespace
}  // namespace qhv::launcher
