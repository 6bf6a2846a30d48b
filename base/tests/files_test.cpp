/*
 * Tests file reading limits and file kinds, and that lossy UTF-8 repair and validation agree. It
 * checks atomic writes under concurrent writers, the sweep of temporaries left by dead processes,
 * and that reserved space is trimmed. Each test works in its own temporary directory from testkit.
 */
#include "qhv/base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "qhv/base/unicode.hpp"
#include "testkit.hpp"

namespace qhv {
namespace {

namespace fs = std::filesystem;

using testkit::file_text;
using testkit::TempDir;
using testkit::write_file;

TEST(ReadFile, LimitsAndFileKinds) {
    TempDir tmp;
    write_file(tmp.path() / "ten", "0123456789");
    // A max_bytes equal to the file size passes; one byte less fails with a message naming the
    // limit.
    auto whole = read_file(tmp.path() / "ten", {.max_bytes = 10});
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->view(), "0123456789");
    auto over = read_file(tmp.path() / "ten", {.max_bytes = 9});
    ASSERT_FALSE(over);
    EXPECT_EQ(io_error_text(over.error()), "file longer than 9 bytes");
    auto missing = read_file(tmp.path() / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_code, ENOENT);
    // A FIFO must neither block nor be read when only regular files are wanted.
    ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
    auto fifo = read_file(tmp.path() / "fifo", {.regular_only = true});
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().os_code, ENODEV);
}

TEST(Utf8, LossyReplacesEachMaximalSubpartAndValidatorAgrees) {
    struct Row {
        std::string_view in, out;
    };
    // Each input is valid exactly when its repair equals itself. "\xC0\x80": C0 starts no
    // sequence, so each byte gets its own U+FFFD. "\xED\xA0\x80": after ED the second byte must be
    // at most 9F, so all three bytes are replaced singly.
    const Row rows[] = {
        {"plain \xC3\xA9", "plain \xC3\xA9"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                              // cut-off sequence
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a\xF0\x9F\x98", "a\xEF\xBF\xBD"},
        // Long ASCII runs, which the validator takes eight bytes at a time.
        {"0123456789abcdef\xC3\xA9", "0123456789abcdef\xC3\xA9"},
        {"0123456789abcde\xFF", "0123456789abcde\xEF\xBF\xBD"},
        {"01234567\xE2\x82", "01234567\xEF\xBF\xBD"},
        {"0123456789abcdef0123\x80xyz", "0123456789abcdef0123\xEF\xBF\xBDxyz"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(unicode::lossy_utf8(row.in), row.out);
        EXPECT_EQ(unicode::is_valid_utf8(row.in), row.in == row.out);
    }
}

TEST(WriteFileAtomic, ConcurrentWritersLeaveOneWholeFileAndNoTemporaries) {
    TempDir tmp;
    const fs::path target = tmp.path() / "state.json";
    const std::string a(300'000, 'a'), b(200'000, 'b');
    std::vector<std::thread> writers;
    // Four threads, two per content, each writing 50 times.
    for (const std::string* bytes : {&a, &b, &a, &b})
        writers.emplace_back([&target, bytes] {
            for (int i = 0; i < 50; ++i) ASSERT_TRUE(write_file_atomic(target, *bytes));
        });
    for (int i = 0; i < 200; ++i) {
        // A read may come before the first writer has renamed its file into place.
        std::ifstream in(target, std::ios::binary);
        const std::string seen(std::istreambuf_iterator<char>(in), {});
        // A reader sees either nothing (the file is not yet there) or one writer's whole content,
        // never a mix.
        ASSERT_TRUE(seen.empty() || seen == a || seen == b) << seen.size();
    }
    for (auto& w : writers) w.join();
    const std::string last = file_text(target);
    EXPECT_TRUE(last == a || last == b);
    // Only the target remains, so no temporary is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

    auto missing = write_file_atomic(tmp.path() / "no" / "state.json", "x");
    ASSERT_FALSE(missing);
    // A missing parent directory fails with the OS error text.
    EXPECT_EQ(io_error_text(missing.error()), "No such file or directory (os error 2)");
}

TEST(WriteFileAtomic, OrphanedTemporariesOfDeadWritersAreSwept) {
    TempDir tmp;
    const fs::path target = tmp.path() / "installed.json";
    // The child exits at once and is reaped, so its pid names a writer known to be dead.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    const std::string orphan = ".installed.json.tmp-" + std::to_string(dead) + "-0-1";
    // The parent of the test process is alive, so a temporary named after it must be kept.
    const std::string live = ".installed.json.tmp-" + std::to_string(::getppid()) + "-0-1";
    const std::string other = ".other.json.tmp-" + std::to_string(dead) + "-0-1";
    for (const auto& name : {orphan, live, other}) std::ofstream(tmp.path() / name) << "half";
    ASSERT_TRUE(write_file_atomic(target, "whole"));
    EXPECT_FALSE(fs::exists(tmp.path() / orphan));
    EXPECT_TRUE(fs::exists(tmp.path() / live));   // its writer may still rename it
    EXPECT_TRUE(fs::exists(tmp.path() / other));  // another file's business
    EXPECT_EQ(file_text(target), "whole");
}

// A reservation is a hint: the file holds exactly what was written, whatever was reserved.
TEST(WriteFileAtomic, ReservedSpaceIsTrimmedToTheBytesWritten) {
    TempDir tmp;
    struct Case {
        std::uint64_t reserve;
        std::size_t bytes;
    };
    // Reservation of zero, equal to the bytes, far larger, far smaller, and a reservation with
    // nothing written.
    const Case cases[] = {{0, 1000}, {1000, 1000}, {1 << 20, 5000}, {100, 300'000}, {4096, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.reserve) + " " + std::to_string(c.bytes));
        const fs::path target = tmp.path() / "state.json";
        auto file = AtomicFile::begin(target);
        ASSERT_TRUE(file);
        file->reserve(c.reserve);
        const std::string bytes(c.bytes, 'x');
        // Two writes, so the content is assembled from halves.
        ASSERT_TRUE(file->write(bytes.substr(0, c.bytes / 2)));
        ASSERT_TRUE(file->write(bytes.substr(c.bytes / 2)));
        ASSERT_TRUE(file->commit());
        EXPECT_EQ(file_text(target), bytes);
        EXPECT_EQ(fs::file_size(target), c.bytes);
    }
}

}  // namespace
}  // namespace qhv
