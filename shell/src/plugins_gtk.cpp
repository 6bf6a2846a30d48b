// The shell's plugins: folder dialog (GTK's native file chooser), URL opener (GIO's default
// handler for a URI) and the self-updater's settings.
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

#include "app_core.hpp"
#include "glib_holders.hpp"
#include "page_channel.hpp"
#include "qhv/base/json.hpp"

namespace qhv::shell {
namespace detail {
namespace {

// g_filename_to_utf8 returns null when the name cannot be converted, which selects the fallback
// below. Each GLib buffer is copied into the std::string and then freed with g_free.
std::string path_text(const char* filename) {
    if (char* utf8 = g_filename_to_utf8(filename, -1, nullptr, nullptr, nullptr)) {
        std::string out = utf8;
        g_free(utf8);
        return out;
    }
    // Not UTF-8: the display form, with replacement characters.
    char* shown = g_filename_display_name(filename);
    std::string out = shown;
    g_free(shown);
    return out;
}

class DialogPlugin final : public NativePlugin {
public:
    std::string_view name() const override { return "dialog"; }

    // Returns false for any other command, so another plugin may take it. For "dialog:open" it
    // returns true at once and answers later, from on_response.
    bool call(PluginCall& call) override {
        if (call.command != "dialog:open") return false;
#ifdef QHV_WEBDRIVER_AUTOMATION
        // Test builds only: the end-to-end suite answers the dialog, which no driver can click.
        if (const char* chosen = g_getenv("QHV_TEST_FOLDER_CHOICE")) {
            call.responder.resolve(json::literal(path_text(chosen)));
            return true;
        }
#endif
        // A missing or non-boolean "directory" opens a file chooser, not a folder chooser.
        const bool directory = bool_arg(call.args_json, "directory").value_or(false);
        const std::string title = string_arg(call.args_json, "title").value_or("");
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            title.c_str(), call.window,
            directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
            directory ? "_Select" : "_Open", "_Cancel");
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        // The responder moves to the heap because call ends before the user answers. The signal
        // connection owns it, and its destroy notify deletes it when the handler is disconnected.
        auto* pending = new Responder(std::move(call.responder));
        g_signal_connect_data(
            chooser, "response", G_CALLBACK(on_response), pending,
            [](gpointer data, GClosure*) { delete static_cast<Responder*>(data); },
            GConnectFlags{});
        // Show returns at once; the result arrives through the "response" signal.
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        return true;
    }

private:
    // Only an accepted choice is a path; Cancel, Escape and closing the dialog are null.
    static void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* responder = static_cast<Responder*>(data);
        // "null" is the JSON text the page receives when there is no path. A chosen path is sent
        // as a JSON string literal.
        std::string answer = "null";
        if (response == GTK_RESPONSE_ACCEPT) {
            // A null filename (a choice with no local path) leaves the answer as null.
            if (char* filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                answer = json::literal(path_text(filename));
                g_free(filename);
            }
        }
        responder->resolve(std::move(answer));
        // Drops the reference the chooser got when it was created. The responder is deleted by the
        // connection's destroy notify, not here.
        g_object_unref(dialog);
    }
};

using OpenDone = std::function<void(std::expected<void, std::string>)>;

class UrlOpenerPlugin final : public OpenerPlugin {
public:
    std::string_view name() const override { return "opener"; }

    // The checks run in order: a string "url" argument, then authorize_url for this caller's
    // capability, then the launch. Each rejection still returns true, because the command was
    // handled.
    bool call(PluginCall& call) override {
        if (call.command != OPEN_URL_COMMAND) return false;
        auto url = string_arg(call.args_json, "url");
        if (!url) {
            call.responder.reject(std::string(OPEN_URL_COMMAND) + " needs a string argument url");
            return true;
        }
        if (auto allowed = authorize_url(*call.capability, call.command, call.caller, *url);
            !allowed) {
            call.responder.reject(allowed.error());
            return true;
        }
        // std::function needs a copyable callable, so the move-only responder is shared through a
        // shared_ptr.
        auto responder = std::make_shared<Responder>(std::move(call.responder));
        open(*url, [responder](std::expected<void, std::string> opened) {
            if (opened)
                responder->resolve("null");
            else
                responder->reject(opened.error());
        });
        return true;
    }

    // The callback moves to the heap as the async call's user data; on_launched takes it back.
    void open(const std::string& url, OpenDone done) override {
        g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, on_launched,
                                                new OpenDone(std::move(done)));
    }

private:
    static void on_launched(GObject*, GAsyncResult* result, gpointer data) {
        // Takes ownership of the OpenDone allocated in open, so it is freed on every path.
        std::unique_ptr<OpenDone> done(static_cast<OpenDone*>(data));
        GError* raw = nullptr;
        std::expected<void, std::string> outcome;
        if (!g_app_info_launch_default_for_uri_finish(result, &raw)) {
            // ErrorPtr owns the GError. The fixed message covers a failure that reports no error
            // object.
            ErrorPtr error(raw);
            outcome =
                std::unexpected(std::string(error ? error->message : "cannot open the address"));
        }
        // An empty OpenDone is skipped.
        if (*done) (*done)(std::move(outcome));
    }
};

// Holds what an Updater is built from. The page is granted none of its commands; the
// application's own commands drive it through AppHandle::updater().
class UpdaterPlugin final : public NativePlugin {
public:
    std::string_view name() const override { return "updater"; }
    void init(AppCore& core, const std::string* settings_json) override {
        // With no settings for this plugin, "{}" is stored.
        settings_ = settings_json ? *settings_json : "{}";
        version_ = core.context.config.version;
        // Fixed now: the file this process was started from, whatever happens later.
        if (const char* appimage = std::getenv("APPIMAGE")) {
            target_ = appimage;
        } else {
            std::error_code ec;
            // With ec set, read_symlink returns an empty path on error, so target_ may be empty.
            target_ = std::filesystem::read_symlink("/proc/self/exe", ec);
        }
    }
    // Answers no command from the page.
    bool call(PluginCall&) override { return false; }

    // Builds a new Updater on each call from the values stored by init. Updater::create judges
    // whether they are usable.
    std::expected<Updater, std::string> build() const {
        return Updater::create(settings_, version_, target_);
    }

private:
    std::string settings_;
    std::string version_;
    std::filesystem::path target_;
};

}  // namespace
}  // namespace detail

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<detail::DialogPlugin>(); }
std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<detail::UrlOpenerPlugin>(); }
std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<detail::UpdaterPlugin>(); }

std::expected<Updater, std::string> AppHandle::updater() const {
    // Null when nothing is registered under "updater" or the plugin there is of another type. Both
    // cases give the error below.
    auto* plugin = dynamic_cast<const detail::UpdaterPlugin*>(core_->plugin("updater"));
    if (!plugin) return std::unexpected(std::string("the updater plugin is not registered"));
    return plugin->build();
}

}  // namespace qhv::shell
