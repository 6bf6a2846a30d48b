// The shell over GTK 3 and WebKitGTK 4.1: application build, windows and their web views, the
// asset scheme, the invoke channel, events and the event loop.
#include <libsoup/soup.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app_core.hpp"
#include "glib_holders.hpp"
#include "page_channel.hpp"
#include "page_scripts.hpp"
#include "qhv/base/files.hpp"
#include "qhv/base/json.hpp"
#include "qhv/base/unicode.hpp"
#include "qhv/shell/page_api.hpp"

namespace qhv::shell {
namespace detail {
namespace {

constexpr int SETUP_FAILURE_STATUS = 101;

gboolean run_posted(gpointer data) {
    (*static_cast<std::move_only_function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); }

// A page call waiting for its answer. Released on the main thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    bool answered = false;

    // The answer goes as one JSON text (answer_text), whole: the page's script parses it in
    // the page's world, so neither a NUL in a text nor the order of keys is lost on the way.
    void send(const std::string& text) {
        answered = true;
        BytesPtr bytes(g_bytes_new(text.data(), text.size()));
        ObjectPtr<JSCValue> value(jsc_value_new_string_from_bytes(js, bytes.get()));
        webkit_script_message_reply_return_value(reply, value.get());
    }
    ~PendingReply() {
        // A call whose command ended without answering still settles on the page.
        if (!answered)
            send(answer_text(std::unexpected(std::string("the command ended without an answer"))));
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    }
};

Responder make_responder(WebKitScriptMessageReply* reply, JSCContext* js) {
    std::shared_ptr<PendingReply> pending(
        new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js))},
        [](PendingReply* p) { post_to_main([p] { delete p; }); });
    // The text is made and checked on the answering thread; the main thread only hands it on.
    return Responder([pending](Answer answer) {
        post_to_main([pending, text = answer_text(answer)] { pending->send(text); });
    });
}

std::string take_string(char* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

bool is_local(const std::string& url) {
    const std::string prefix = std::string(ASSET_ORIGIN) + "/";
    return url.compare(0, prefix.size(), prefix) == 0;
}

// A call is one JSON text, taken whole: C strings would end a name or an address at a NUL.
gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer data) {
    auto* window = static_cast<WindowRecord*>(data);
    Responder responder = make_responder(reply, jsc_value_get_context(message));
    if (!jsc_value_is_string(message)) {
        responder.reject("invalid call: not a JSON text");
        return TRUE;
    }
    BytesPtr bytes(jsc_value_to_string_as_bytes(message));
    gsize size = 0;
    const auto* text = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    auto call = parse_page_call(std::string_view(text ? text : "", text ? size : 0));
    if (!call) {
        responder.reject("invalid call: " + call.error());
        return TRUE;
    }
    window->core->route(*window, call->command, std::move(call->args_json), std::move(responder));
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* window = static_cast<WindowRecord*>(data);
    window->core->new_window_request(
        *window, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return nullptr;  // never a second web view
}

// Ctrl-click and middle-click on a link come as plain navigations of this view; they ask for a
// new window, so they get the new-window rule instead of taking the page away.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
        return FALSE;
    const bool ctrl = (webkit_navigation_action_get_modifiers(action) & GDK_CONTROL_MASK) != 0;
    const bool middle = webkit_navigation_action_get_mouse_button(action) == 2;
    if (!ctrl && !middle) return FALSE;
    auto* window = static_cast<WindowRecord*>(data);
    window->core->new_window_request(
        *window, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The top frame never leaves the shell's own pages. A load elsewhere is stopped before its
// request by the top-frame filter; its failure then leaves the page as it was, instead of
// WebKit's error page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer) {
    return uri && !is_local(uri) ? TRUE : FALSE;
}

// What the filter does not see, because it loads nothing (about:blank), may still replace the
// page: the window's own page is loaded again at once.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* window = static_cast<WindowRecord*>(data);
    // Whatever was on its way to the old document went with it; an event in flight may never
    // report back, and must not hold up the new document's events.
    window->events->line.new_document();
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && is_local(uri)) return;
    webkit_web_view_load_uri(view, window->start_uri.c_str());
}

void on_view_close(WebKitWebView*, gpointer data) {
    if (auto* window = static_cast<WindowRecord*>(data)->window) gtk_widget_destroy(window);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<WindowRecord*>(data);
    if (window->view) window->core->emit_to(*window, {std::string(FOCUS_EVENT), {}, "null"});
    return FALSE;
}

gboolean on_zoom_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
    auto* view = static_cast<WindowRecord*>(data)->view;
    const double zoom = webkit_web_view_get_zoom_level(view);
    switch (event->keyval) {
        case GDK_KEY_plus:
        case GDK_KEY_equal:
        case GDK_KEY_KP_Add:
            webkit_web_view_set_zoom_level(view, zoom * 1.1);
            return TRUE;
        case GDK_KEY_minus:
        case GDK_KEY_KP_Subtract:
            webkit_web_view_set_zoom_level(view, zoom / 1.1);
            return TRUE;
        case GDK_KEY_0:
        case GDK_KEY_KP_0:
            webkit_web_view_set_zoom_level(view, 1.0);
            return TRUE;
        default:
            return FALSE;
    }
}

// With drag-and-drop taken by the shell, a file dropped on the view never reaches the page
// (WebKit would otherwise navigate the view to the file).
bool carries_files(GdkDragContext* context) {
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (gdk_atom_name(GDK_POINTER_TO_ATOM(t->data)) == std::string("text/uri-list"))
            return true;
    return false;
}
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                        gpointer) {
    if (!carries_files(context)) return FALSE;
    g_signal_stop_emission_by_name(widget, "drag-motion");
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer) {
    if (!carries_files(context)) return FALSE;
    g_signal_stop_emission_by_name(widget, "drag-drop");
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
}

// The record goes only after the destruction has run its course: the view may still emit
// signals that carry it while it is torn down.
void on_window_destroy(GtkWidget*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    record->window = nullptr;
    record->view = nullptr;
    record->events->view = nullptr;
    record->events->line.drop_waiting();
    post_to_main([record] {
        auto& windows = record->core->windows;
        std::erase_if(windows, [&](const auto& w) { return w.get() == record; });
        if (windows.empty()) gtk_main_quit();
    });
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = serve_asset(core->context.assets, path ? path : "/");
    if (!served) {
        ErrorPtr error(
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str()));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    const auto size = static_cast<gint64>(served->body.size());
    BytesPtr bytes(g_bytes_new(served->body.data(), served->body.size()));
    ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    ObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
    if (served->content_type == "text/html") {
        const auto sources = core->context.assets.csp_hash_sources(served->path);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    page_policy(core->context.config.csp, sources).c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes them
    }
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    for (const auto& w : core->windows)
        if (w->view) return w->view;
    return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    const auto& product = core->context.product;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, product.name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(product.version.major),
                                        static_cast<guint64>(product.version.minor),
                                        static_cast<guint64>(product.version.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), core);
}

// The test build lets a WebDriver session drive the window when started with --automation.
bool automation_requested() {
#ifdef QHV_WEBDRIVER_AUTOMATION
    auto cmdline = read_file("/proc/self/cmdline");
    const std::string all = cmdline ? cmdline->str() : std::string();
    std::size_t start = all.find('\0');  // skip the program name
    while (start != std::string::npos && start + 1 < all.size()) {
        std::size_t end = all.find('\0', start + 1);
        if (all.substr(start + 1, end - start - 1) == "--automation") return true;
        start = end;
    }
#endif
    return false;
}

// The content rules that keep every top frame on the shell's own pages, compiled once and
// handed to `done` on the main thread (null when they cannot be compiled). WebKit compiles
// them into a folder: a private temporary one, gone again once they are loaded.
void compile_top_frame_rules(std::move_only_function<void(FilterPtr)> done) {
    struct Compilation {
        char* folder;
        WebKitUserContentFilterStore* store;
        std::move_only_function<void(FilterPtr)> done;
    };
    char* folder = g_dir_make_tmp("qhv-rules-XXXXXX", nullptr);
    if (!folder) {
        post_to_main([done = std::move(done)]() mutable { done(nullptr); });
        return;
    }
    auto* job =
        new Compilation{folder, webkit_user_content_filter_store_new(folder), std::move(done)};
    const std::string rules = top_frame_rules();
    BytesPtr bytes(g_bytes_new(rules.data(), rules.size()));
    webkit_user_content_filter_store_save(
        job->store, "top-frame", bytes.get(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Compilation> finished(static_cast<Compilation*>(data));
            FilterPtr filter(webkit_user_content_filter_store_save_finish(
                WEBKIT_USER_CONTENT_FILTER_STORE(source), result, nullptr));
            g_object_unref(finished->store);
            std::error_code ignored;
            std::filesystem::remove_all(finished->folder, ignored);
            g_free(finished->folder);
            finished->done(std::move(filter));
        },
        job);
}

ObjectPtr<GdkPixbuf> pixbuf_of(const Icon& icon) {
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
        return nullptr;
    BytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    return ObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_bytes(
        bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
}

void send_next(const std::shared_ptr<Outbox>& box);

// An event handed to a view: the outbox, if it is still there, and the event's ticket.
struct EventRun {
    std::weak_ptr<Outbox> box;
    EventLine::Ticket ticket;
};

void on_event_run(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EventRun> run(static_cast<EventRun*>(data));
    GError* error = nullptr;  // a page that is gone or busy navigating: the event is lost
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    if (error) g_error_free(error);
    if (auto box = run->box.lock(); box && box->line.done(run->ticket)) send_next(box);
}

void send_next(const std::shared_ptr<Outbox>& box) {
    if (!box->view) return;
    // Events are for the shell's own pages only; the script checks again where it runs.
    const char* uri = webkit_web_view_get_uri(box->view);
    if (!uri || !is_local(uri)) box->line.drop_waiting();
    auto next = box->line.take_next();
    if (!next) return;
    const auto& [event, ticket] = *next;
    // One JSON text, escaped, so that a NUL in a name cannot end it.
    const std::string message = event_text(event.name, event.payload_json);
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "message", g_variant_new_string(message.c_str()));
    const std::string body = emit_function_body();
    const std::string world(SCRIPT_WORLD);
    // Held by us too, so the reference is balanced whether or not the call sinks it.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(box->view, body.c_str(), -1, arguments,
                                                   world.c_str(), nullptr, nullptr, on_event_run,
                                                   new EventRun{box, ticket});
    g_variant_unref(arguments);
}

}  // namespace

void post_to_main(std::move_only_function<void()> fn, std::chrono::milliseconds delay) {
    GSource* source = delay.count() > 0 ? g_timeout_source_new(static_cast<guint>(delay.count()))
                                        : g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new std::move_only_function<void()>(std::move(fn)),
                          free_posted);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

NativePlugin* AppCore::plugin(std::string_view name) const {
    for (const auto& p : plugins)
        if (p->name() == name) return p.get();
    return nullptr;
}

std::expected<void, std::string> AppCore::build_window(const MainWindowSettings& s,
                                                       NewWindowHandler on_new_window) {
    for (const auto& w : windows)
        if (w->label == s.label)
            return std::unexpected("a window labelled \"" + s.label + "\" already exists");

    auto record = std::make_unique<WindowRecord>();
    record->core = this;
    record->label = s.label;
    record->on_new_window = std::move(on_new_window);
    auto* rec = record.get();

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window);
    gtk_window_set_title(win, s.title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(s.size.width),
                                static_cast<int>(s.size.height));
    GdkGeometry geometry{};
    int hints = 0;
    if (s.min_size) {
        geometry.min_width = static_cast<int>(s.min_size->width);
        geometry.min_height = static_cast<int>(s.min_size->height);
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (s.max_size) {
        geometry.max_width = static_cast<int>(s.max_size->width);
        geometry.max_height = static_cast<int>(s.max_size->height);
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints)
        gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    gtk_window_set_resizable(win, s.resizable);
    gtk_window_set_decorated(win, s.decorations);
    if (s.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    gtk_window_set_accept_focus(win, s.focus);
    gtk_window_set_focus_on_map(win, s.focus);

    ObjectPtr<WebKitUserContentManager> holder(webkit_user_content_manager_new());
    WebKitUserContentManager* content = holder.get();
    const std::string world(SCRIPT_WORLD);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, INVOKE_HANDLER,
                                                                           world.c_str());
    g_signal_connect(content,
                     (std::string("script-message-with-reply-received::") + INVOKE_HANDLER).c_str(),
                     G_CALLBACK(on_invoke), rec);
    if (context.config.global_page_api) {
        // Only the shell's own pages get the API: a remote page that ends up in the top frame
        // finds neither the object nor the relay.
        const std::string own_pages = std::string(ASSET_ORIGIN) + "/*";
        const char* const allow[] = {own_pages.c_str(), nullptr};
        // The relay first: the page's object may send a call as soon as it exists.
        WebKitUserScript* relay = webkit_user_script_new_for_world(
            relay_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow, nullptr);
        webkit_user_content_manager_add_script(content, relay);
        webkit_user_script_unref(relay);
        WebKitUserScript* api = webkit_user_script_new(
            page_api_script(context.page_api_scripts).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, api);
        webkit_user_script_unref(api);
    }
    if (top_frame_filter) webkit_user_content_manager_add_filter(content, top_frame_filter.get());

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                     content, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    holder.reset();  // the view keeps its own reference
    rec->window = window;
    rec->view = view;
    rec->events->view = view;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    g_signal_connect(view, "create", G_CALLBACK(on_create), rec);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), rec);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), rec);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), rec);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), rec);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), rec);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), rec);
    if (s.zoom_hotkeys) g_signal_connect(window, "key-press-event", G_CALLBACK(on_zoom_key), rec);
    if (s.drag_drop) {
        g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), rec);
        g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), rec);
    }

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    windows.push_back(std::move(record));

    std::string page = s.page;
    while (!page.empty() && page.front() == '/') page.erase(0, 1);
    rec->start_uri = std::string(ASSET_ORIGIN) + "/" + page;
    if (!top_frame_rules_pending) webkit_web_view_load_uri(view, rec->start_uri.c_str());
    if (s.visible) {
        gtk_widget_show_all(window);
        if (s.focus) gtk_window_present(win);
    }
    return {};
}

void AppCore::top_frame_rules_ready(FilterPtr filter) {
    top_frame_rules_pending = false;
    top_frame_filter = std::move(filter);
    if (!top_frame_filter)
        std::cerr << "warning: the top-frame rules could not be compiled: the window cannot stop "
                     "requests for other pages"
                  << std::endl;
    for (const auto& w : windows) {
        if (!w->view) continue;
        if (top_frame_filter)
            webkit_user_content_manager_add_filter(
                webkit_web_view_get_user_content_manager(w->view), top_frame_filter.get());
        webkit_web_view_load_uri(w->view, w->start_uri.c_str());
    }
}

void AppCore::queue_event(QueuedEvent event) {
    const bool stream = event.key.has_value();
    {
        std::lock_guard lock(inbox_mutex_);
        push_event(inbox_, std::move(event));
        // Any drain on its way takes a stream's event along; another event needs one at once.
        if (drain_posted_ || (stream && delayed_drain_posted_)) return;
        (stream ? delayed_drain_posted_ : drain_posted_) = true;
    }
    post_to_main([self = shared_from_this(), stream] { self->drain_inbox(stream); },
                 stream ? STREAM_DRAIN_PERIOD : std::chrono::milliseconds{0});
}

void AppCore::drain_inbox(bool delayed) {
    std::deque<QueuedEvent> events;
    {
        std::lock_guard lock(inbox_mutex_);
        events.swap(inbox_);
        (delayed ? delayed_drain_posted_ : drain_posted_) = false;
    }
    for (const QueuedEvent& event : events) emit_all(event);
}

void AppCore::emit_to(WindowRecord& window, QueuedEvent event) {
    window.events->line.push(std::move(event));
    send_next(window.events);
}

void AppCore::emit_all(const QueuedEvent& event) {
    for (const auto& w : windows)
        if (w->view) emit_to(*w, event);
}

void AppCore::route(WindowRecord& window, const std::string& command, std::string args_json,
                    Responder responder) {
    const std::string url = take_string(g_strdup(webkit_web_view_get_uri(window.view)));
    const auto colon = command.find(':');
    if (colon == std::string::npos) {
        // The access list does not cover the application's commands, but only its own pages
        // may call them.
        if (!is_local(url)) {
            responder.reject("Command " + command + " not allowed by ACL");
            return;
        }
        Invocation call{command, std::move(args_json), window.label, std::move(responder)};
        if (!handler || !handler(AppHandle(shared_from_this()), call))
            call.responder.reject("command " + command + " not found");
        return;
    }

    PluginCall call{command,
                    std::move(args_json),
                    GTK_WINDOW(window.window),
                    Caller{window.label, window.label, is_local(url), url},
                    &context.capability,
                    std::move(responder)};
    if (auto allowed = authorize_command(context.capability, command, call.caller); !allowed) {
        call.responder.reject(allowed.error());
        return;
    }
    const std::string plugin_name = command.substr(0, colon);
    bool handled = false;
    if (plugin_name == "core")
        handled = core_command(call);
    else if (auto* p = plugin(plugin_name))
        handled = p->call(call);
    if (!handled) call.responder.reject("command " + command + " not found");
}

bool AppCore::core_command(PluginCall& call) {
    const auto& c = call.command;
    // The page keeps its own listeners; the call only has to pass the access list.
    if (c == "core:event:listen" || c == "core:event:unlisten") {
        call.responder.resolve("null");
    } else if (c == "core:event:emit") {
        auto event = string_arg(call.args_json, "event");
        if (!event) {
            call.responder.reject("core:event:emit needs a string argument event");
            return true;
        }
        // Well-formed already; only bytes inside its strings may be broken.
        auto payload = json_arg(call.args_json, "payload");
        emit_all({*event, {}, payload ? unicode::lossy_utf8(*payload) : std::string("null")});
        call.responder.resolve("null");
    } else if (c == "core:app:name") {
        call.responder.resolve(json::literal(context.config.product_name));
    } else if (c == "core:app:version") {
        call.responder.resolve(json::literal(context.config.version));
    } else if (c == "core:app:identifier") {
        call.responder.resolve(json::literal(context.config.identifier));
    } else {
        return false;
    }
    return true;
}

void AppCore::new_window_request(WindowRecord& window, const char* uri) {
    if (!uri || !window.on_new_window) return;
    UriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr));
    if (!parsed) return;  // not an address: nothing to hand on
    NewWindowRequest request{g_uri_get_scheme(parsed.get()),
                             take_string(g_uri_to_string(parsed.get()))};
    window.on_new_window(request);
}

}  // namespace detail

using detail::AppCore;

void Responder::answer(Answer answer) {
    if (!sink_) return;
    auto sink = std::move(sink_);
    sink_ = nullptr;
    sink(std::move(answer));
}

const AppContext& AppHandle::context() const { return core_->context; }

bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
    std::lock_guard lock(core_->state_mutex);
    return core_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_any(std::type_index type) const {
    std::lock_guard lock(core_->state_mutex);
    auto it = core_->states.find(type);
    return it == core_->states.end() ? nullptr : it->second;
}

std::expected<void, std::string> AppHandle::build_window(const MainWindowSettings& settings,
                                                         NewWindowHandler on_new_window) const {
    return core_->build_window(settings, std::move(on_new_window));
}

void AppHandle::emit(std::string_view event, std::string payload_json) const {
    core_->queue_event({std::string(event), {}, std::move(payload_json)});
}

void AppHandle::emit_latest(std::string_view event, std::string key,
                            std::string payload_json) const {
    core_->queue_event({std::string(event), std::move(key), std::move(payload_json)});
}

void AppHandle::open_url(std::string url,
                         std::function<void(std::expected<void, std::string>)> done) const {
    detail::post_to_main([core = core_, url = std::move(url), done = std::move(done)]() mutable {
        auto* opener = dynamic_cast<detail::OpenerPlugin*>(core->plugin("opener"));
        if (!opener) {
            if (done) done(std::unexpected("the URL opener is not registered"));
            return;
        }
        opener->open(url, std::move(done));
    });
}

void AppHandle::spawn(std::move_only_function<void()> task) const {
    core_->commands.spawn(std::move(task));
}
void AppHandle::spawn_blocking(std::move_only_function<void()> task) const {
    core_->blocking.spawn(std::move(task));
}

Builder::Builder() = default;
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

std::expected<App, std::string> Builder::build(AppContext context) && {
    auto core = std::make_shared<AppCore>(std::move(context));
    core->setup = std::move(setup_);
    core->handler = std::move(handler_);
    for (auto& p : plugins_) {
        auto* native = dynamic_cast<detail::NativePlugin*>(p.get());
        if (!native)
            return std::unexpected("plugin " + std::string(p->name()) + " is not a shell plugin");
        if (core->plugin(native->name()))
            return std::unexpected("plugin " + std::string(native->name()) +
                                   " is registered twice");
        p.release();
        core->plugins.emplace_back(native);
    }
    plugins_.clear();

    const auto& config = core->context.config;
    g_set_prgname(config.identifier.c_str());
    g_set_application_name(config.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(std::string("cannot open the display"));

    if (auto icon = detail::pixbuf_of(core->context.default_icon))
        gtk_window_set_default_icon(icon.get());

    core->web_context = webkit_web_context_new();
    const std::string scheme(ASSET_SCHEME);
    webkit_web_context_register_uri_scheme(core->web_context, scheme.c_str(),
                                           detail::on_scheme_request, core.get(), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(core->web_context), scheme.c_str());
    core->automation = detail::automation_requested();
    if (core->automation) {
        webkit_web_context_set_automation_allowed(core->web_context, TRUE);
        g_signal_connect(core->web_context, "automation-started",
                         G_CALLBACK(detail::on_automation_started), core.get());
    }

    for (auto& p : core->plugins) {
        auto it = config.plugin_settings.find(std::string(p->name()));
        p->init(*core, it == config.plugin_settings.end() ? nullptr : &it->second);
    }
    return App(std::move(core));
}

void App::run() {
    for (const auto& entry : core_->context.config.windows) {
        if (!entry.create) continue;
        if (auto built = core_->build_window(entry, {}); !built) {
            std::cerr << "error while building the window " << entry.label << ": " << built.error()
                      << std::endl;
            std::_Exit(detail::SETUP_FAILURE_STATUS);
        }
    }
    if (core_->setup) {
        if (auto done = core_->setup(handle()); !done) {
            std::cerr << "error while setting up the application: " << done.error() << std::endl;
            std::_Exit(detail::SETUP_FAILURE_STATUS);
        }
    }
    if (!core_->windows.empty()) {
        // Only now, so that a start that fails leaves nothing of the compilation behind.
        detail::compile_top_frame_rules([core = core_](detail::FilterPtr filter) {
            core->top_frame_rules_ready(std::move(filter));
        });
        gtk_main();
    }
    // The last window is gone: the process ends here, whatever the pools are doing.
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace qhv::shell
