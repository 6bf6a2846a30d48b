// The application shell: a builder that takes plugins, a setup hook and a command handler, the
// application built from an AppContext, and the handle through which hooks, handlers and
// commands reach it (windows, events, state registry, URL opener, thread pools).
//
// Threads: the main thread runs GTK and WebKit; App::run and window building happen there.
// AppHandle is cheap to copy and its other calls may be made from any thread. Commands are
// answered through their Responder from any thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "qhv/shell/assets.hpp"
#include "qhv/shell/capability.hpp"
#include "qhv/shell/config.hpp"
#include "qhv/shell/updater.hpp"

namespace qhv::shell {

struct AppContext {
    ShellConfig config;
    AssetTable assets;
    Icon default_icon;  // given to every window without an icon of its own
    ProductInfo product;
    PageCapability capability;
    std::vector<std::string> page_api_scripts;  // see page_api.hpp
};

// A command's answer: its JSON text, or its error text.
using Answer = std::expected<std::string, std::string>;

// The means of answering one page call, exactly once; later answers are ignored. Move it to
// whichever thread does the work. Dropped unanswered, the page's call fails with "the command
// ended without an answer".
class Responder {
public:
    explicit Responder(std::function<void(Answer)> sink) : sink_(std::move(sink)) {}
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept = default;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    void answer(Answer answer);
    void resolve(std::string json) { answer(std::move(json)); }
    void reject(std::string message) { answer(std::unexpected(std::move(message))); }

private:
    std::function<void(Answer)> sink_;
};

// One call of an application command (a name without ':').
struct Invocation {
    std::string command;
    std::string args_json;  // a JSON object
    std::string window;     // label of the calling window
    Responder responder;
};

class AppHandle;

// Takes the call (moving its responder away) and returns true, or returns false and leaves
// it: the shell then answers "command <name> not found". Runs on the main thread; must not
// block.
using CommandHandler = std::function<bool(const AppHandle&, Invocation&)>;
// Runs once on the main thread when the event loop starts; an error stops the process.
using SetupHook = std::function<std::expected<void, std::string>(AppHandle)>;

// A page asks for a new window (a target=_blank link, window.open, a Ctrl- or middle-click).
struct NewWindowRequest {
    std::string scheme;  // lower case, no ':'
    std::string url;     // the full address as the URL parser wrote it
};
// The shell opens no second web view; the handler decides only what else happens.
enum class NewWindowResponse { Deny };
using NewWindowHandler = std::function<NewWindowResponse(const NewWindowRequest&)>;

// A plugin of the shell. Only the shell's own plugins below can be registered.
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;

protected:
    Plugin() = default;
};

// "dialog": the native folder picker (dialog:open).
std::unique_ptr<Plugin> dialog_plugin();
// "opener": hands addresses to the system's default handler (OPEN_URL_COMMAND, scoped).
inline constexpr std::string_view OPEN_URL_COMMAND = "opener:open_url";
std::unique_ptr<Plugin> opener_plugin();
// "updater": the self-updater; its settings are the plugin settings entry "updater". It
// takes the file to replace when the application is built: the one APPIMAGE names, else
// the running executable.
std::unique_ptr<Plugin> updater_plugin();

namespace detail {
class AppCore;
}

class AppHandle {
public:
    const AppContext& context() const;

    // The state registry: one value per type. manage() keeps the first value registered and
    // returns false for later ones; state() is empty until one is registered.
    template <class T>
    bool manage(std::shared_ptr<T> value) const {
        return manage_any(typeid(T), std::move(value));
    }
    template <class T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_any(typeid(T)));
    }

    // Main thread only. Builds a window with its web view showing the entry's page.
    std::expected<void, std::string> build_window(const MainWindowSettings& settings,
                                                  NewWindowHandler on_new_window) const;

    // Sends an event to every web view; payload is JSON text. Events reach each page in the
    // order they were sent; the call never waits for the page.
    void emit(std::string_view event, std::string payload_json) const;
    // The same for a stream of states of which the page needs only the latest: while this
    // event waits for a web view, it is replaced by the next one of the same name and key,
    // unless another event was sent in between. So a stream runs at the page's pace, and a
    // change of key and the last event always arrive.
    void emit_latest(std::string_view event, std::string key, std::string payload_json) const;
    // Hands the address to the URL opener plugin, not limited by the page's scopes. done (if
    // given) runs on the main thread with the outcome.
    void open_url(std::string url,
                  std::function<void(std::expected<void, std::string>)> done = {}) const;

    // A self-updater built afresh from the "updater" plugin's settings, the application's
    // version and the file the plugin took; fails as Updater::create does, or when the
    // plugin is not registered.
    std::expected<Updater, std::string> updater() const;

    void spawn(std::move_only_function<void()> task) const;           // the command pool
    void spawn_blocking(std::move_only_function<void()> task) const;  // the blocking-work pool

    explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

private:
    bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<void> state_any(std::type_index type) const;

    std::shared_ptr<detail::AppCore> core_;
};

class App {
public:
    // Builds the configured windows marked `create`, runs the setup hook, then the event loop;
    // ends the process when the last window closes. A failing hook writes its text to
    // standard error and ends the process with status 101.
    [[noreturn]] void run();
    AppHandle handle() const { return AppHandle(core_); }

    explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

private:
    std::shared_ptr<detail::AppCore> core_;
};

class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    Builder& plugin(std::unique_ptr<Plugin> plugin);
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(CommandHandler handler);
    // Main thread. Initialises GTK and WebKit, the pools and the plugins.
    std::expected<App, std::string> build(AppContext context) &&;

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    SetupHook setup_;
    CommandHandler handler_;
};

}  // namespace qhv::shell
