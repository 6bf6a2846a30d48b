/*
 * Tests the payload layer beneath install. decode_blob turns a downloaded .part file into decoded
 * content with its digest and size, and HashingWriter writes to a descriptor while hashing.
 * fetch_to_file copies a relative path from a folder or HTTP source into a file, and download_blob
 * combines these to stage a verified payload under its digest. Cases cover multi-frame and broken
 * zstd, output limits against decompression bombs, a full device, reuse of an already staged file,
 * verification failures, endless sources, and error text that names the path at fault.
 */
#include "qhv/payload.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "payload_fixture.hpp"

namespace qhv {
namespace {

using namespace qhv::test;

// Files of one payload left in the staging folder, by suffix.
std::vector<std::string> staged_names(const fs::path& staging) {
    // Lists only the top level of staging, sorted, by file name.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(staging))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// downloaded is atomic because download_blob takes an atomic byte counter; reports counts progress
// callbacks, and the lambda captures this, so copies of report still count here.
struct Counters {
    std::atomic<std::uint64_t> downloaded{0};
    int reports = 0;
    std::function<void()> report = [this] { ++reports; };
};

TEST(DecodeBlob, DecodesOrFailsWithItsText) {
    const std::string a = pattern(300000, 1), b = pattern(70000, 2);
    // Two frames back to back must decode to a followed by b, not stop after the first.
    const std::string two_frames = zstd_compress(a) + zstd_compress(b);
    const std::string one = zstd_compress(a);
    struct Case {
        const char* name;
        std::string stored;
        std::string enc;
        std::string decoded;  // expected content on success
        std::string error;    // expected error detail after the .part path, or empty
    };
    // An unknown encoding is copied unchanged, while empty input under zstd is an incomplete frame
    // rather than empty content, and bytes after a valid frame are rejected.
    const Case cases[] = {
        {"raw", a, "raw", a, ""},
        {"raw empty", "", "raw", "", ""},
        {"unknown encoding is copied", b, "brotli", b, ""},
        {"two zstd frames", two_frames, "zstd", a + b, ""},
        {"zstd cut inside a frame", one.substr(0, one.size() / 2), "zstd", "", "incomplete frame"},
        {"zstd empty", "", "zstd", "", "incomplete frame"},
        {"not zstd", "plain text", "zstd", "", "Unknown frame descriptor"},
        {"garbage after a frame", one + "xyzw", "zstd", "", "Unknown frame descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path part = dir / "x.part", decoded = dir / "x.decoded";
        write_file(part, c.stored);
        auto got = decode_blob(part, decoded, c.enc);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << error_text(got.error());
            EXPECT_EQ(got->sha256, sha256_hex(c.decoded));
            EXPECT_EQ(got->size, c.decoded.size());
            EXPECT_EQ(file_text(decoded), c.decoded);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(error_text(got.error()),
                      "bad release data: corrupt download " + part.string() + ": " + c.error);
            // decode_blob removes nothing.
            EXPECT_TRUE(fs::exists(part));
            EXPECT_TRUE(fs::exists(decoded));
        }
    }
}

TEST(DecodeBlob, StopsOnceOutputPassesTheLimit) {
    // 16 MiB of zeros compress to a few kilobytes.
    const std::string bomb = zstd_compress(std::string(16 << 20, '\0'));
    TempDir dir;
    write_file(dir / "b.part", bomb);
    // With a limit of 100000, decoding stops once output passes it: the reported size lands
    // between 100001 and 108192, but the file keeps at most 100000 bytes, so the caller can see
    // the overrun.
    auto got = decode_blob(dir / "b.part", dir / "b.decoded", "zstd", 100000);
    ASSERT_TRUE(got);
    EXPECT_GT(got->size, 100000u);
    EXPECT_LE(got->size, 100000u + 8192u);
    EXPECT_LE(fs::file_size(dir / "b.decoded"), 100000u);
}

TEST(HashingWriter, HashesExactlyWhatTheFileAccepted) {
    TempDir dir;
    const std::string data = pattern(60000, 3);
    // The pieces sum to 60000 and straddle the 8192 boundary on both sides, including a
    // zero-length write.
    const std::size_t pieces[] = {1, 8191, 8192, 1, 20000, 8193, 0, 15422};
    auto fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    HashingWriter w(fd);
    std::size_t at = 0;
    for (auto n : pieces) {
        ASSERT_TRUE(w.write_all(std::span(data.data() + at, n)));
        at += n;
    }
    ASSERT_EQ(at, data.size());
    // The flush runs before the descriptor is closed; count and finish are read afterwards.
    ASSERT_TRUE(w.flush());
    ::close(fd);
    EXPECT_EQ(w.count(), data.size());
    EXPECT_EQ(w.finish(), sha256_hex(data));
    EXPECT_EQ(file_text(dir / "out"), data);
}

TEST(HashingWriter, FullDeviceIsAnError) {
    // /dev/full refuses every write with ENOSPC.
    const int fd = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    HashingWriter w(fd);
    const std::string big(20000, 'x');
    auto r = w.write_all(big);
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(io_error_text(r.error()), "No space left on device (os error 28)");
    // count stays zero: it measures bytes the file accepted, not bytes offered.
    EXPECT_EQ(w.count(), 0u);
}

TEST(DownloadBlob, FetchesDecodesAndStagesUnderTheDigest) {
    for (const char* enc : {"raw", "zstd"}) {
        SCOPED_TRACE(enc);
        TempDir rel, staging;
        // Three chunks and 17 bytes, so a raw copy from the folder needs four chunks and four
        // reports.
        const std::string content = pattern(3 * FOLDER_COPY_CHUNK + 17, 4);
        const FileEntry e = put_blob(rel.path(), "data/a.bin", content, enc);
        Counters c;
        ASSERT_TRUE(download_blob(folder_installer("/unused", rel.path()), staging.path(), e,
                                  c.downloaded, c.report));
        EXPECT_EQ(staged_names(staging.path()), std::vector<std::string>{e.sha256});
        EXPECT_EQ(file_text(staging / e.sha256), content);
        EXPECT_EQ(c.downloaded.load(), e.stored_size);
        // One report per copied chunk of the stored bytes, ceil(stored_size / FOLDER_COPY_CHUNK);
        // for raw that is 4.
        EXPECT_EQ(c.reports,
                  static_cast<int>((e.stored_size + FOLDER_COPY_CHUNK - 1) / FOLDER_COPY_CHUNK));
    }
}

TEST(DownloadBlob, StagedFileOfTheRightLengthIsNotFetchedAgain) {
    TempDir rel, staging;
    const std::string content = pattern(5000, 5);
    // The entry claims 1234 stored bytes under zstd, but the source holds no blob, so success can
    // only come from the staging folder.
    FileEntry e = entry_for("a", content, "zstd", std::string(1234, 'z'));  // no blob on the source
    // A staged file whose length equals the decoded size is accepted without reading it:
    // downloaded still grows by stored_size, 1234, with one report.
    write_file(staging / e.sha256, std::string(content.size(), '?'));  // not read, only measured
    Counters c;
    ASSERT_TRUE(download_blob(folder_installer("/unused", rel.path()), staging.path(), e,
                              c.downloaded, c.report));
    EXPECT_EQ(c.downloaded.load(), 1234u);
    EXPECT_EQ(c.reports, 1);

    // Another length: fetched again and replaced.
    const FileEntry real = put_blob(rel.path(), "a", content);
    // A staged file of another length is fetched again and overwritten with the real content.
    write_file(staging / real.sha256, "short");
    ASSERT_TRUE(download_blob(folder_installer("/unused", rel.path()), staging.path(), real,
                              c.downloaded, c.report));
    EXPECT_EQ(file_text(staging / real.sha256), content);
}

TEST(DownloadBlob, VerificationFailuresLeaveNothingOfThePayload) {
    const std::string content = pattern(40000, 6);
    struct Case {
        const char* name;
        std::function<void(FileEntry&)> spoil;
    };
    const Case cases[] = {
        {"digest differs", [&](FileEntry& e) { e.sha256 = sha256_hex("other"); }},
        {"size differs", [&](FileEntry& e) { e.size -= 1; }},
        {"stored size exceeded", [&](FileEntry& e) { e.stored_size -= 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* enc : {"raw", "zstd"}) {
            SCOPED_TRACE(enc);
            TempDir rel, staging;
            FileEntry e = put_blob(rel.path(), "dir/file.dat", content, enc);
            const std::string stored = file_text(join_rel_path(rel.path(), blob_path(e)));
            // The spoil comes after reading the stored bytes, which are then rewritten under the
            // spoiled entry's blob path, so the source still serves them; one stored byte more
            // than declared counts as a failure.
            c.spoil(e);
            write_file(join_rel_path(rel.path(), blob_path(e)), stored);
            Counters counters;
            auto r = download_blob(folder_installer("/unused", rel.path()), staging.path(), e,
                                   counters.downloaded, counters.report);
            ASSERT_FALSE(r);
            EXPECT_EQ(
                error_text(r.error()),
                "release check failed: downloaded content for dir/file.dat failed verification");
            // Neither a .part nor a staged payload may survive a failed verification.
            EXPECT_TRUE(staged_names(staging.path()).empty());
        }
    }
}

TEST(DownloadBlob, EndlessPayloadsStopAtTheirDeclaredSize) {
    // A folder blob that never ends, and a zstd payload that decodes far past its size.
    TempDir rel, staging;
    FileEntry endless{"endless", 10, sha256_hex("0123456789"), "raw", 10};
    fs::create_directories(join_rel_path(rel.path(), blob_path(endless)).parent_path());
    // A symlink to /dev/zero makes a folder blob whose reading never ends, against 10 declared
    // bytes.
    fs::create_symlink("/dev/zero", join_rel_path(rel.path(), blob_path(endless)));

    const std::string bomb = zstd_compress(std::string(16 << 20, '\0'));
    // The entry declares 4096 decoded bytes, but the frame decodes to 16 MiB.
    FileEntry bomb_entry{"bomb", 4096, sha256_hex(std::string(4096, '\0')), "zstd", bomb.size()};
    write_file(join_rel_path(rel.path(), blob_path(bomb_entry)), bomb);

    for (const FileEntry& e : {endless, bomb_entry}) {
        SCOPED_TRACE(e.path);
        Counters c;
        auto r = download_blob(folder_installer("/unused", rel.path()), staging.path(), e,
                               c.downloaded, c.report);
        ASSERT_FALSE(r);
        EXPECT_EQ(error_text(r.error()), "release check failed: downloaded content for " + e.path +
                                             " failed verification");
        // Reading stops at the declared stored size; the downloaded counter never passes it.
        EXPECT_LE(c.downloaded.load(), e.stored_size);
        EXPECT_TRUE(staged_names(staging.path()).empty());
    }
}

TEST(FetchToFile, LocalFolderErrorsNameTheLocalPath) {
    TempDir rel, out;
    fs::create_directories(rel / "blobs/ab/dir");
    struct Case {
        const char* rel;
        std::string expected;
    };
    // A missing source is a network or storage error, a directory in its place a file error; both
    // name the local path.
    const Case cases[] = {
        {"blobs/ab/missing", "network or storage error: " + (rel / "blobs/ab/missing").string() +
                                 ": No such file or directory (os error 2)"},
        {"blobs/ab/dir",
         "file error at " + (rel / "blobs/ab/dir").string() + ": Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        auto r = fetch_to_file(ReleaseSource{ReleaseSource::Folder{rel.path()}}, c.rel,
                               out / "x.part", [](std::uint64_t) {});
        ASSERT_FALSE(r);
        EXPECT_EQ(error_text(r.error()), c.expected);
    }
    // The destination folder does not exist, and the error names the destination rather than the
    // missing source, so no parent folders are created for it.
    auto r = fetch_to_file(ReleaseSource{ReleaseSource::Folder{rel.path()}}, "blobs/ab/missing",
                           out / "no/such/x.part", [](std::uint64_t) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), "file error at " + (out / "no/such/x.part").string() +
                                         ": No such file or directory (os error 2)");
}

TEST(FetchToFile, HttpStatusesAndBrokenBodies) {
    TempDir rel, out;
    const std::string content = pattern(200000, 7);
    const FileEntry e = put_blob(rel.path(), "f", content);
    // teapot answers 503; cut declares the full length, sends half, then aborts; anything else
    // falls through to the folder.
    LoopbackHost host(rel.path(), [&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/blobs/xx/teapot") {
            res.status = 503;
            return true;
        }
        if (req.path == "/blobs/xx/cut") {
            // Declares the whole payload, sends half, then hangs up.
            res.set_content_provider(content.size(), "application/octet-stream",
                                     [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // The provider is called again with the offset reached,
                                         // so the second call aborts after exactly half was sent.
                                         if (offset >= content.size() / 2) return false;
                                         sink.write(content.data(), content.size() / 2);
                                         return true;
                                     });
            return true;
        }
        return false;
    });
    const Installer inst = host.installer("/unused");
    struct Case {
        std::string rel;
        std::string expected_prefix;
    };
    const Case cases[] = {
        {"blobs/xx/missing", "network or storage error: blobs/xx/missing: HTTP 404 Not Found"},
        {"blobs/xx/teapot",
         "network or storage error: blobs/xx/teapot: HTTP 503 Service Unavailable"},
        {"blobs/xx/cut", "network or storage error: blobs/xx/cut: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        auto r = fetch_to_file(inst.source, c.rel, out / "x.part", [](std::uint64_t) {});
        ASSERT_FALSE(r);
        // Only the prefix is compared because the transport's text for a cut body varies.
        EXPECT_EQ(error_text(r.error()).substr(0, c.expected_prefix.size()), c.expected_prefix);
    }

    std::uint64_t seen = 0;
    // The callback gets increments that must sum to the bytes written, and the result is that same
    // byte count.
    auto r = fetch_to_file(inst.source, blob_path(e), out / "ok.part",
                           [&](std::uint64_t n) { seen += n; });
    ASSERT_TRUE(r) << error_text(r.error());
    EXPECT_EQ(*r, content.size());
    EXPECT_EQ(seen, content.size());
    EXPECT_EQ(file_text(out / "ok.part"), content);
}

TEST(DownloadBlob, EndlessHttpBodyStopsAtTheStoredSize) {
    TempDir rel, staging;
    const std::string chunk(4096, 'e');
    // Every request gets a chunked body of 4096-byte chunks that never ends.
    LoopbackHost host(rel.path(), [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [&](std::size_t, httplib::DataSink& sink) {
                                             return sink.write(chunk.data(), chunk.size());
                                         });
        return true;
    });
    const FileEntry e{"big/endless.bin", 10000, sha256_hex("x"), "raw", 10000};
    Counters c;
    auto r = download_blob(host.installer("/unused"), staging.path(), e, c.downloaded, c.report);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()),
              "release check failed: downloaded content for big/endless.bin failed verification");
    // The download stops at 10000 stored bytes rather than reading forever, then fails
    // verification and leaves staging empty.
    EXPECT_LE(c.downloaded.load(), 10000u);
    EXPECT_TRUE(staged_names(staging.path()).empty());
}

}  // namespace
}  // namespace qhv
