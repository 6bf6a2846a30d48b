// Planner benchmark: plans generated install folders and compares the time with shell
// baselines run on the same tree in the same run.
//
//   qhv-plan-bench WORKDIR [big|small|unchanged|all] [--rounds N]   (default 5)
//
// big:       repair plan (every file hashed) of ~2,000 files, ~2 GiB, log-normal sizes
//            4 KiB..50 MiB, against find | xargs -0 -P8 -n16 sha256sum
// small:     repair plan of 20,000 files of 4..64 KiB, against find | xargs -0 sha256sum
// unchanged: plan with a current digest cache of 100,000 small files in 1,000 folders,
//            against find -printf '%s %T@\n'
//
// Trees are generated under WORKDIR once and reused while WORKDIR/<name>.json exists.
// The page cache is filled right before every timing (idle pages are evicted quickly on
// some machines). Peak memory is the process's resident high-water mark during the plan
// alone (reset through /proc/self/clear_refs), which includes the manifest in memory.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "manifest_json.hpp"
#include "qhv/base/digest.hpp"
#include "qhv/format.hpp"
#include "qhv/planner.hpp"
#include "qhv/state.hpp"

namespace fs = std::filesystem;
using qhv::FileEntry;
using qhv::Manifest;
using qhv::testkit::manifest_json;

namespace {

struct Scenario {
    std::string name;
    std::string description;
    bool repair;
    std::string baseline;  // shell command; {} is the quoted tree folder
    double goal;           // baseline time / plan time must be at least this (or, if < 0,
                           // plan time / baseline time at most -goal)
    double plain_goal;     // repair: plan time / plain hasher time at most this
    double peak_goal_mib;  // peak RSS during the plan, the manifest included, below this
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "qhv-plan-bench: %s\n", what.c_str());
    std::exit(1);
}

std::uint64_t splitmix(std::uint64_t& s) {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Writes `size` pseudo-random bytes and returns their digest.
std::string write_random_file(const fs::path& p, std::uint64_t size, std::uint64_t seed,
                              std::vector<char>& buf) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot create " + p.string());
    qhv::Sha256 sha;
    std::uint64_t left = size;
    while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        for (std::size_t i = 0; i < n; i += 8) {
            const std::uint64_t v = splitmix(seed);
            std::memcpy(buf.data() + i, &v, std::min<std::size_t>(8, n - i));
        }
        sha.update(buf.data(), n);
        for (std::size_t off = 0; off < n;) {
            const ssize_t w = ::write(fd, buf.data() + off, n - off);
            if (w <= 0) die("cannot write " + p.string());
            off += static_cast<std::size_t>(w);
        }
        left -= n;
    }
    ::close(fd);
    return qhv::hex_lower(sha.finish());
}

std::vector<std::uint64_t> sizes_for(const std::string& name, std::mt19937_64& rng) {
    std::vector<std::uint64_t> sizes;
    if (name == "big") {
        constexpr double MIN = 4096, MAX = 50.0 * 1024 * 1024, TOTAL = 2.0 * 1024 * 1024 * 1024;
        std::lognormal_distribution<double> dist(std::log(256.0 * 1024), 1.6);
        std::vector<double> raw(2000);
        for (double& v : raw) v = dist(rng);
        // Scale toward the total, clamping into the range each time.
        for (int pass = 0; pass < 50; ++pass) {
            double sum = 0;
            for (double v : raw) sum += std::clamp(v, MIN, MAX);
            for (double& v : raw) v = v * (TOTAL / sum);
        }
        for (double v : raw) sizes.push_back(static_cast<std::uint64_t>(std::clamp(v, MIN, MAX)));
    } else if (name == "small") {
        std::uniform_int_distribution<std::uint64_t> dist(4096, 65536);
        for (int i = 0; i < 20000; ++i) sizes.push_back(dist(rng));
    } else {
        std::uniform_int_distribution<std::uint64_t> dist(200, 4096);
        for (int i = 0; i < 100000; ++i) sizes.push_back(dist(rng));
    }
    return sizes;
}

// Writes the tree under work/name and its manifest work/name.json.
void generate(const fs::path& work, const std::string& name) {
    const fs::path tree = work / name, manifest_path = work / (name + ".json");
    fs::remove_all(tree);
    std::mt19937_64 rng(0x5eed0000 + name.size());
    const auto sizes = sizes_for(name, rng);
    const std::size_t folders = name == "big" ? 20 : name == "small" ? 100 : 1000;
    Manifest m;
    m.format = qhv::RELEASE_FORMAT;
    m.product = "Quorvalen Halvordine";
    m.version = "1.0.0";
    m.channel = "stable-linux";
    m.created_utc = "2026-01-01T00:00:00Z";
    m.launch["linux"] = "game/halvordine";
    std::vector<char> buf(1 << 20);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        char folder[32], file[48];
        // Grouped by folder, as a manifest sorted by path lists them.
        std::snprintf(folder, sizeof folder, "Data/Pack%04zu", i * folders / sizes.size());
        std::snprintf(file, sizeof file, "asset_%06zu.bin", i);
        const std::string rel = std::string(folder) + "/" + file;
        fs::create_directories(tree / folder);
        FileEntry e;
        e.path = rel;
        e.size = sizes[i];
        e.sha256 = write_random_file(tree / folder / file, sizes[i], i * 7919 + 1, buf);
        e.enc = "raw";
        e.stored_size = sizes[i];
        m.total_size += sizes[i];
        m.files.push_back(std::move(e));
    }
    const std::string doc = manifest_json(m);
    if (name == "unchanged") {
        // As a finished install leaves it: installed.json and a full digest cache.
        fs::create_directories(tree / ".qhv");
        std::ofstream(tree / ".qhv" / "installed.json", std::ios::binary) << doc;
        auto first = qhv::plan_folder(tree, m, false);
        if (!first || !first->up_to_date)
            die("the generated unchanged tree does not plan as up to date");
    }
    std::ofstream(manifest_path, std::ios::binary) << doc;
}

// The manifest of work/name, generating the tree first when it is not there. Generation
// runs in a child process, so that its memory does not stay in the measured one.
Manifest prepare(const fs::path& work, const std::string& name) {
    const fs::path manifest_path = work / (name + ".json");
    if (!fs::exists(manifest_path)) {
        std::printf("generating %s tree under %s ...\n", name.c_str(), (work / name).c_str());
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child < 0) die("fork failed");
        if (child == 0) {
            generate(work, name);
            std::fflush(stdout);
            ::_exit(0);
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            die("generating the " + name + " tree failed");
    }
    std::ifstream in(manifest_path, std::ios::binary);
    const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto m = qhv::parse_manifest(doc);
    if (!m) die(manifest_path.string() + ": " + qhv::error_text(m.error()));
    return std::move(*m);
}

void warm_contents(const fs::path& tree, const Manifest& m) {
    std::vector<char> buf(1 << 20);
    for (const FileEntry& e : m.files) {
        const int fd = ::open(qhv::join_rel_path(tree, e.path).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) die("cannot read " + e.path);
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
        ::close(fd);
    }
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

double seconds(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run_shell(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) die("baseline failed: " + cmd);
}

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::strtol(line.c_str() + n + 1, nullptr, 10);
    return -1;
}

// Gives back what the benchmark itself freed, then restarts the high-water mark.
bool reset_peak_rss() {
    ::malloc_trim(0);
    return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
}

// What the hashing alone can do here: 8 threads taking files from one counter, 8 KiB reads,
// no survey, no cache. The plan's goals were set against this on an idle machine.
void plain_hash(const fs::path& tree, const Manifest& m) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            qhv::Sha256 sha;
            char buf[8192];
            for (std::size_t i; (i = next.fetch_add(1)) < m.files.size();) {
                const int fd =
                    ::open(qhv::join_rel_path(tree, m.files[i].path).c_str(), O_RDONLY | O_CLOEXEC);
                sha.reset();
                for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
                    sha.update(buf, static_cast<std::size_t>(n));
                (void)sha.finish();
                ::close(fd);
            }
        });
    for (auto& t : threads) t.join();
}

// Prints one goal's line; false when it is missed.
bool verdict(bool met) {
    std::printf(" %s\n", met ? "met" : "MISSED");
    return met;
}

bool run(const fs::path& work, const Scenario& s, int rounds) {
    (void)reset_peak_rss();
    const long empty = status_kib("VmRSS");  // the process before the manifest is read
    const Manifest m = prepare(work, s.name);
    const fs::path tree = work / s.name;
    std::string cmd = s.baseline;
    cmd.replace(cmd.find("{}"), 2, shell_quote(tree.string()));
    cmd += " >/dev/null";

    double best_base = 1e100, best_plan = 1e100, best_plain = 1e100;
    long peak = 0, before = 0;
    for (int r = 0; r < rounds; ++r) {
        if (s.repair) {
            fs::remove_all(tree / ".qhv");  // the baseline sees only the release's files
            warm_contents(tree, m);
        } else {
            run_shell(cmd);  // fills the inode and dentry caches
        }
        best_base = std::min(best_base, seconds([&] { run_shell(cmd); }));
        if (s.repair) {
            warm_contents(tree, m);
            best_plain = std::min(best_plain, seconds([&] { plain_hash(tree, m); }));
        }
        if (!reset_peak_rss())
            std::printf("(cannot reset the peak RSS: it covers the whole process)\n");
        // The process holding the manifest, before any plan: later rounds also keep what the
        // first plan paged in (library code, thread arenas), which counts as the plan's.
        if (r == 0) before = status_kib("VmRSS");
        qhv::Result<qhv::InstallPlan> plan;
        best_plan =
            std::min(best_plan, seconds([&] { plan = qhv::plan_folder(tree, m, s.repair); }));
        peak = std::max(peak, status_kib("VmHWM"));
        if (!plan) die("plan failed: " + qhv::error_text(plan.error()));
        if (!plan->files_to_write.empty()) die("plan wants to write files of an intact tree");
        if (!s.repair && !plan->up_to_date) die("unchanged tree not up to date");
    }
    const bool speedup = s.goal > 0;
    const double ratio = speedup ? best_base / best_plan : best_plan / best_base;
    const double files = static_cast<double>(std::max<std::size_t>(m.files.size(), 1));
    bool all = true;
    std::printf("\n%s: %s\n", s.name.c_str(), s.description.c_str());
    std::printf("  files %zu, bytes %llu\n", m.files.size(),
                static_cast<unsigned long long>(m.total_size));
    std::printf("  baseline %.3f s   (%s)\n", best_base, s.baseline.c_str());
    std::printf("  plan     %.3f s\n", best_plan);
    if (speedup) {
        std::printf("  speed-up %.2fx (goal >= %.1fx)", ratio, s.goal);
        all &= verdict(ratio >= s.goal);
    } else {
        std::printf("  plan/baseline %.2f (goal <= %.1f)", ratio, -s.goal);
        all &= verdict(ratio <= -s.goal);
    }
    if (s.repair) {
        std::printf(
            "  plain 8-thread hasher %.3f s (%.2fx the baseline); plan/plain %.2f (goal <= %.1f)",
            best_plain, best_base / best_plain, best_plan / best_plain, s.plain_goal);
        all &= verdict(best_plan / best_plain <= s.plain_goal);
    }
    std::printf("  peak RSS during plan %.1f MiB (goal < %.0f MiB)", peak / 1024.0,
                s.peak_goal_mib);
    all &= verdict(peak < s.peak_goal_mib * 1024);
    // What the memory is per file: the caller's manifest, and what the plan adds at its peak.
    std::printf(
        "  per file: manifest %.0f B (%.1f MiB), plan %.0f B at its peak (%.1f MiB); "
        "%.1f MiB for the process before the manifest\n",
        (before - empty) * 1024.0 / files, (before - empty) / 1024.0,
        (peak - before) * 1024.0 / files, (peak - before) / 1024.0, empty / 1024.0);
    std::fflush(stdout);
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: qhv-plan-bench WORKDIR [big|small|unchanged|all] [--rounds N]");
    const fs::path work = fs::absolute(argv[1]);
    std::string which = "all";
    int rounds = 5;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else
            which = a;
    }
    fs::create_directories(work);
    const Scenario scenarios[] = {
        {"big", "repair plan, ~2,000 files, ~2 GiB", true,
         "find {} -type f -print0 | xargs -0 -P8 -n16 sha256sum", 4.5, 1.0, 64},
        {"small", "repair plan, 20,000 files of 4-64 KiB", true,
         "find {} -type f -print0 | xargs -0 sha256sum", 12, 1.1, 64},
        {"unchanged", "plan with a current cache, 100,000 files in 1,000 folders", false,
         "find {} -type f -printf '%s %T@\\n'", -0.6, 0, 48},
    };
    bool any = false, all = true;
    for (const Scenario& s : scenarios)
        if (which == "all" || which == s.name) {
            all &= run(work, s, rounds);
            any = true;
        }
    if (!any) die("unknown scenario " + which);
    std::printf("\n%s\n", all ? "all goals met" : "some goals MISSED");
}
