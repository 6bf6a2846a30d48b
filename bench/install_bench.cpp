// Install benchmark: applies a published release to an empty install folder and reports
// the time, the decoded throughput and the peak resident memory. bench/install_bench.sh
// builds the release, serves it, warms the page cache and runs the shell baseline.
//
//   qhv-install-bench make-files DIR TOTAL_MIB FILES   game files of mixed sizes and kinds
//   qhv-install-bench install BASE INSTALL_DIR KEY     fetch, plan and install; one result line
//   qhv-install-bench jobs BASE INSTALL_DIR KEY        "ENC BLOB TARGET" per file, for the baseline
//
// BASE is a local release folder or an http:// address, as the launcher takes it; KEY is
// the Base64 release public key.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "qhv/install.hpp"
#include "qhv/payload.hpp"
#include "qhv/planner.hpp"
#include "qhv/source.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CHANNEL = "stable-linux";

int usage() {
    std::fputs(
        "usage: qhv-install-bench make-files DIR TOTAL_MIB FILES\n"
        "       qhv-install-bench install|jobs BASE INSTALL_DIR KEY\n",
        stderr);
    return 2;
}

// Sizes spread log-uniformly from 4 KiB to 32 MiB, scaled to the total. Two files in
// three are compressible (a 16-symbol alphabet, about 2:1 under zstd), one in three is
// random and gets stored raw.
int make_files(const fs::path& dir, std::uint64_t total_mib, int files) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(std::log(4096.0), std::log(32.0 * 1024 * 1024));
    std::vector<double> sizes(static_cast<std::size_t>(files));
    double sum = 0;
    for (auto& s : sizes) sum += (s = std::exp(u(rng)));
    const double scale = static_cast<double>(total_mib << 20) / sum;
    std::vector<char> buf;
    for (int i = 0; i < files; ++i) {
        const auto size = static_cast<std::size_t>(sizes[static_cast<std::size_t>(i)] * scale);
        const fs::path p =
            dir / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".dat");
        fs::create_directories(p.parent_path());
        buf.resize(size);
        auto* words = reinterpret_cast<std::uint64_t*>(buf.data());
        const std::size_t n = size / 8;
        const bool random = i % 3 == 2;
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t r = rng();
            words[k] = random ? r : (r & 0x0f0f0f0f0f0f0f0fULL) | 0x4040404040404040ULL;
        }
        std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(size));
    }
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin/game") << "#!/bin/sh\n";
    return 0;
}

qhv::Result<qhv::Release> release_of(const qhv::Installer& inst) {
    return qhv::fetch_release(inst, CHANNEL);
}

long peak_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    if (mode == "make-files" && argc == 5)
        return make_files(argv[2], std::stoull(argv[3]), std::stoi(argv[4]));
    if ((mode != "install" && mode != "jobs") || argc != 5) return usage();

    const qhv::Installer inst{argv[4], argv[3], qhv::source_from_base(argv[2])};
    auto release = release_of(inst);
    if (!release) {
        std::fprintf(stderr, "%s\n", qhv::error_text(release.error()).c_str());
        return 1;
    }
    if (mode == "jobs") {
        for (const auto& f : release->manifest.files)
            std::printf("%s %s %s\n", f.enc.c_str(),
                        qhv::join_rel_path(argv[2], qhv::blob_path(f)).c_str(),
                        qhv::join_rel_path(inst.install_dir, f.path).c_str());
        return 0;
    }

    std::uint64_t decoded = 0;
    for (const auto& f : release->manifest.files) decoded += f.size;
    const auto t0 = std::chrono::steady_clock::now();
    auto plan = qhv::plan_install(inst, *release, false);
    if (!plan) {
        std::fprintf(stderr, "%s\n", qhv::error_text(plan.error()).c_str());
        return 1;
    }
    std::size_t reports = 0;
    double download_secs = 0;
    auto done = qhv::install_release(inst, *release, *plan, [&](const qhv::InstallProgress& p) {
        if (++reports && p.phase != "download" && download_secs == 0)
            download_secs =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!done) {
        std::fprintf(stderr, "%s\n", qhv::error_text(done.error()).c_str());
        return 1;
    }
    std::printf(
        "files=%zu decoded_bytes=%llu stored_bytes=%llu seconds=%.3f download_phase_seconds=%.3f "
        "decoded_gb_s=%.2f peak_rss_mib=%.1f "
        "reports=%zu\n",
        release->manifest.files.size(), static_cast<unsigned long long>(decoded),
        static_cast<unsigned long long>(plan->download_bytes), secs, download_secs,
        static_cast<double>(decoded) / secs / 1e9, static_cast<double>(peak_rss_kib()) / 1024.0,
        reports);
    return 0;
}
