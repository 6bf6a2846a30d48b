/*
 * Starts the launcher. It sets SSL_CERT_FILE inside an AppImage, then registers plugins, the setup
 * hook and the command dispatcher on a Builder. It assembles the application context from the
 * embedded assets on a helper thread, then builds the app and runs its event loop. Every start-up
 * failure goes through fail.
 */
#include "run.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app_config.hpp"
#include "commands/commands.hpp"
#include "embedded.hpp"
#include "qhv/error.hpp"
#include "setup.hpp"

namespace qhv::launcher {
namespace {

constexpr int START_FAILURE_STATUS = 101;
// 8 * 1024 * 1024 = 8,388,608 bytes, the 8MiB named in the thread failure message.
constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;

[[noreturn]] void fail(const std::string& message) {
    std::cerr << message << std::endl;
    // std::_Exit runs no destructors or atexit handlers, so every C stdio output stream is flushed
    // by hand first.
    std::fflush(nullptr);
    std::_Exit(START_FAILURE_STATUS);
}

struct ContextJob {
    shell::AssetTable assets;
    std::optional<shell::AppContext> context;
};

void* assemble_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        // An exception leaves `context` empty, and the main thread turns that into a start-up
        // failure after the join.
        job->context = build_app_context(std::move(job->assets));
    } catch (...) {
        // Reported by the waiting main thread.
    }
    return nullptr;
}

// Assembled on a thread of its own with a large stack; the main thread waits for it.
shell::AppContext context_on_own_thread(shell::AssetTable assets) {
    ContextJob job{std::move(assets), std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONTEXT_STACK_SIZE);
    pthread_t thread;
    // `job` lives on this function's stack, which outlives the thread because pthread_join waits
    // for it before `job` is read.
    const int started = pthread_create(&thread, &attributes, assemble_context, &job);
    pthread_attr_destroy(&attributes);
    // pthread_create returns its error number instead of setting errno, so `started` itself is
    // converted.
    if (started != 0)
        fail("unable to create thread with 8MiB stack: " +
             io_error_text(IoError::from_errno(started)));
    // "context_thread" is 14 characters, within the 16-byte thread name limit including its
    // terminator.
    pthread_setname_np(thread, "context_thread");
    pthread_join(thread, nullptr);
    if (!job.context) fail("the generated application context failed during its creation");
    return std::move(*job.context);
}

}  // namespace

std::optional<std::filesystem::path> cert_bundle_for(
    bool appimage_set, bool ssl_cert_file_set, std::span<const std::filesystem::path> candidates) {
    // No bundle is chosen outside an AppImage, or when the user already set SSL_CERT_FILE, so an
    // existing choice is never overridden.
    if (!appimage_set || ssl_cert_file_set) return std::nullopt;
    for (const auto& path : candidates) {
        std::error_code ec;
        // status follows links, so a link to a regular file counts; a missing path sets ec and is
        // skipped.
        if (std::filesystem::is_regular_file(std::filesystem::status(path, ec)) && !ec) return path;
    }
    return std::nullopt;
}

std::expected<void, std::string> fix_cert_bundle(
    std::span<const std::filesystem::path> candidates) {
    auto bundle = cert_bundle_for(std::getenv("APPIMAGE") != nullptr,
                                  std::getenv("SSL_CERT_FILE") != nullptr, candidates);
    if (!bundle) return {};
    if (setenv("SSL_CERT_FILE", bundle->c_str(), 1) != 0) {
        // errno is saved before the message strings are built, since allocation could change it.
        const int error = errno;
        return std::unexpected("failed to set the environment variable SSL_CERT_FILE to " +
                               bundle->string() + ": " + io_error_text(IoError::from_errno(error)));
    }
    return {};
}

void run() {
    // Done first, while no other thread can read the environment that setenv changes.
    if (auto fixed = fix_cert_bundle(CA_BUNDLE_PATHS); !fixed) fail(fixed.error());

    shell::Builder builder;
    builder.plugin(shell::dialog_plugin())
        .plugin(shell::opener_plugin())
        .plugin(shell::updater_plugin())
        .setup(setup_app)
        .invoke_handler(dispatch_command);

    // The context is assembled after the builder is configured; build consumes both below.
    shell::AppContext context = context_on_own_thread(embedded_asset_table());

    auto app = std::move(builder).build(std::move(context));
    if (!app) fail("error while running the Quorvalen Halvordine launcher: " + app.error());
    app->run();
}

}  // namespace qhv::launcher
