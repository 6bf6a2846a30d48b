// The release commands' test bench: releases published by qhv-publish with the build's test
// key (the one the launcher under test trusts), served on 127.0.0.1 with paths that can be
// refused or held; a LauncherState whose settings, install folder and game copy lie in a
// temporary folder; and calls to the commands that may overlap.
//
// While a ReleaseHost lives, QHV_CDN points at it and HOME at an empty folder, so that no
// Steam copy of the machine is found.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "commands/commands.hpp"
#include "state.hpp"
#include "testkit.hpp"

namespace qhv::launcher::testing {

namespace fs = std::filesystem;

#ifdef QHV_TEST_RELEASE_KEY
#define QHV_REQUIRE_TEST_RELEASE_KEY() static_cast<void>(0)
#else
#define QHV_REQUIRE_TEST_RELEASE_KEY() \
    GTEST_SKIP() << "this build trusts no test release key (QHV_WEBDRIVER_AUTOMATION is off)"
#endif

// The release path of every test release's program.
inline constexpr std::string_view GAME_PROGRAM = "bin/game";

class ReleaseHost {
public:
    ReleaseHost() {
        fs::create_directories(tmp_ / "home");
        setenv("HOME", (tmp_ / "home").c_str(), 1);
        server_.server().Get(R"(/(.*))", [this](const httplib::Request& req,
                                                httplib::Response& res) { serve(req, res); });
        server_.start();
        setenv("QHV_CDN", server_.base().c_str(), 1);
    }
    ~ReleaseHost() {
        let_go();
        unsetenv("QHV_CDN");
    }
    ReleaseHost(const ReleaseHost&) = delete;
    ReleaseHost& operator=(const ReleaseHost&) = delete;

    const testkit::TempDir& tmp() const { return tmp_; }
    fs::path tree() const { return tmp_ / "tree"; }
    std::string base() const { return server_.base(); }

    // Publishes `files` (release path to content, GAME_PROGRAM added) as `version` of
    // stable-linux, every payload stored raw.
    void publish(const std::string& version, std::map<std::string, std::string> files) {
#ifdef QHV_TEST_RELEASE_KEY
        const fs::path input = tmp_ / ("files-" + version);
        files.emplace(GAME_PROGRAM, "#!/bin/sh\necho playing\n");
        for (const auto& [path, content] : files) testkit::write_file(input / path, content);
        testkit::run_publisher({"--input", input.string(), "--out", tree().string(), "--version",
                                version, "--channel", "stable-linux", "--key", QHV_TEST_RELEASE_KEY,
                                "--launch", std::string(GAME_PROGRAM), "--enc", "raw"});
        published_[version] = std::move(files);
#else
        (void)version;
        (void)files;
        throw std::logic_error("no test release key");
#endif
    }
    const std::map<std::string, std::string>& files_of(const std::string& version) const {
        return published_.at(version);
    }
    // Makes the channel say nothing is published.
    void unpublish() { fs::remove(tree() / "channels/stable-linux.json"); }

    // Answers requests for `rel` with `status`; 0 serves it again.
    void refuse(const std::string& rel, int status) {
        std::lock_guard lock(m_);
        if (status == 0)
            refused_.erase(rel);
        else
            refused_[rel] = status;
    }
    // Requests whose path starts with `prefix` wait until let_go().
    void hold(const std::string& prefix) {
        std::lock_guard lock(m_);
        held_prefix_ = prefix;
    }
    void wait_until_held() {
        std::unique_lock lock(m_);
        if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ > 0; }))
            throw std::runtime_error("no request was held");
    }
    void let_go() {
        std::lock_guard lock(m_);
        held_prefix_.reset();
        changed_.notify_all();
    }

private:
    void serve(const httplib::Request& req, httplib::Response& res) {
        const std::string rel = req.matches[1].str();
        {
            std::unique_lock lock(m_);
            if (held_prefix_ && rel.starts_with(*held_prefix_)) {
                ++waiting_;
                changed_.notify_all();
                changed_.wait(lock, [&] { return !held_prefix_; });
                --waiting_;
            }
            if (auto r = refused_.find(rel); r != refused_.end()) {
                res.status = r->second;
                res.set_content("refused", "text/plain");
                return;
            }
        }
        std::error_code ec;
        if (!fs::is_regular_file(tree() / rel, ec)) {
            res.status = 404;
            return;
        }
        res.set_content(testkit::file_text(tree() / rel), "application/octet-stream");
    }

    testkit::TempDir tmp_;
    std::map<std::string, std::map<std::string, std::string>> published_;
    std::mutex m_;
    std::condition_variable changed_;
    std::map<std::string, int> refused_;
    std::optional<std::string> held_prefix_;
    int waiting_ = 0;
    testkit::LoopbackServer server_;  // last: stopped before the rest goes
};

// A LauncherState in `dir`: launcher.json under dir/config, the install folder dir/install,
// and, unless `with_game` is false, a game copy dir/game holding QUOR.EXE.
inline std::shared_ptr<LauncherState> make_state(const fs::path& dir, bool with_game = true) {
    Config config;
    if (with_game) {
        testkit::write_file(dir / "game/QUOR.EXE", "classic");
        config.quorvalen = Found{Store::folder, dir / "game", dir / "game/QUOR.EXE"};
    }
    config.install_dir = dir / "install";
    return std::make_shared<LauncherState>(dir / "config/launcher.json", dir / "default-install",
                                           std::move(config));
}

// An answer as one comparable text: "ok <json>" or "error <text>".
inline std::string shown(const shell::Answer& answer) {
    return answer ? "ok " + *answer : "error " + answer.error();
}

// Starts a command on ctx without waiting for it.
inline std::future<std::string> start(const CommandContext& ctx, std::string_view command,
                                      std::string args_json = "{}") {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    shell::Responder reply([promise](shell::Answer a) { promise->set_value(shown(a)); });
    if (!dispatch(ctx, command, std::move(args_json), reply)) promise->set_value("not dispatched");
    return future;
}

// A command's answer; "no answer" when none came within a minute.
inline std::string call(const CommandContext& ctx, std::string_view command,
                        std::string args_json = "{}") {
    auto future = start(ctx, command, std::move(args_json));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "no answer";
    return future.get();
}

inline std::string repair(bool on) { return on ? R"({"repair":true})" : R"({"repair":false})"; }

}  // namespace qhv::launcher::testing
