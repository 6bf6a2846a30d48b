// The application's inner state and the plugin interface, over GTK and WebKitGTK. Private to
// the shell: only its *_gtk.cpp files include this header.
//
// Everything here is touched on the main thread only, except the pools, the state registry
// and the event inbox (behind their mutexes) and the read-only AppContext.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "event_queue.hpp"
#include "qhv/shell/app.hpp"
#include "qhv/shell/thread_pool.hpp"

namespace qhv::shell::detail {

// Queues fn on the main context; it runs on the main thread, never inline, and not before
// `delay` has passed.
void post_to_main(std::move_only_function<void()> fn, std::chrono::milliseconds delay = {});

// How often at most a stream of keyed events (AppHandle::emit_latest) wakes the main thread:
// the sending thread then pays a lock per event and the main thread a wake-up per period,
// however fast the stream, and no state waits longer than this for the main thread.
inline constexpr std::chrono::milliseconds STREAM_DRAIN_PERIOD{4};

class AppCore;

struct FilterUnref {
    void operator()(WebKitUserContentFilter* f) const {
        if (f) webkit_user_content_filter_unref(f);
    }
};
using FilterPtr = std::unique_ptr<WebKitUserContentFilter, FilterUnref>;

// Events waiting for one web view, handed over one at a time (EventLine): what waits here is
// coalesced (event_queue.hpp) instead of piling up inside WebKit.
struct Outbox {
    WebKitWebView* view = nullptr;  // null once the window is gone
    EventLine line;
};

struct WindowRecord {
    AppCore* core = nullptr;
    std::string label;
    std::string start_uri;  // the page it was built with
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    NewWindowHandler on_new_window;
    std::shared_ptr<Outbox> events = std::make_shared<Outbox>();
};

// One call of a shell command, after the access list let it through.
struct PluginCall {
    std::string command;    // "dialog:open"
    std::string args_json;  // the argument value's JSON text (page_channel.hpp reads it)
    GtkWindow* window;      // the calling window
    Caller caller;
    const PageCapability* capability;
    Responder responder;
};

class NativePlugin : public Plugin {
public:
    // settings_json: the plugin's entry of ShellConfig::plugin_settings, if any.
    virtual void init(AppCore& /*core*/, const std::string* /*settings_json*/) {}
    // False when the plugin has no such command; the responder is then left alone.
    virtual bool call(PluginCall& call) = 0;
};

class OpenerPlugin : public NativePlugin {
public:
    // Hands url to the system's default handler for it; done runs on the main thread.
    virtual void open(const std::string& url,
                      std::function<void(std::expected<void, std::string>)> done) = 0;
};

class AppCore : public std::enable_shared_from_this<AppCore> {
public:
    explicit AppCore(AppContext ctx) : context(std::move(ctx)) {}

    AppContext context;
    std::vector<std::unique_ptr<NativePlugin>> plugins;
    SetupHook setup;
    CommandHandler handler;
    ThreadPool commands{"qhv-command", 64};
    ThreadPool blocking{"qhv-blocking", 64};

    std::mutex state_mutex;
    std::map<std::type_index, std::shared_ptr<void>> states;

    // Any thread: events for every web view, handed to the main thread through the inbox,
    // which coalesces like the outboxes while the main thread is busy.
    void queue_event(QueuedEvent event);

    // Main thread only from here on.
    WebKitWebContext* web_context = nullptr;
    bool automation = false;
    // The rules that keep every top frame on the shell's own pages, given to every web view.
    // They are compiled while the event loop runs; until then no window loads its page.
    // Null once compiled if they could not be.
    FilterPtr top_frame_filter;
    bool top_frame_rules_pending = true;
    void top_frame_rules_ready(FilterPtr filter);
    std::vector<std::unique_ptr<WindowRecord>> windows;

    NativePlugin* plugin(std::string_view name) const;
    std::expected<void, std::string> build_window(const MainWindowSettings& settings,
                                                  NewWindowHandler on_new_window);
    void emit_to(WindowRecord& window, QueuedEvent event);
    void emit_all(const QueuedEvent& event);
    void route(WindowRecord& window, const std::string& command, std::string args_json,
               Responder responder);
    void new_window_request(WindowRecord& window, const char* uri);

private:
    bool core_command(PluginCall& call);
    void drain_inbox(bool delayed);

    std::mutex inbox_mutex_;
    // Under inbox_mutex_: the events, and the drains on their way to the main thread, one
    // at once and one after STREAM_DRAIN_PERIOD.
    std::deque<QueuedEvent> inbox_;
    bool drain_posted_ = false;
    bool delayed_drain_posted_ = false;
};

}  // namespace qhv::shell::detail
