// The real launcher under its own Xvfb, driven by WebKitWebDriver over plain HTTP: the page
// API, the access list, the URL opener, the new-window handler, events and the policy.
// The system's default handler for http(s) and mailto addresses is a fake that logs them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "file_helpers.hpp"

// Starts a private Xvfb, a private D-Bus session bus and WebKitWebDriver, each through spawn with
// an environment of its own, and has the driver start the launcher with --automation in a fresh
// temporary home. Launcher owns that setup: its constructor writes the fake browser and its
// default-handler files, reads the display and bus address back through pipes, tries up to five
// driver ports and opens a WebDriver session. Its destructor ends the session, stops the driver,
// bus and Xvfb, and removes the folder. Tests run page scripts through run, outcome_of and
// add_link, drive the real window with xdotool, and read what the fake browser logged through
// opened.
extern char** environ;

namespace {

namespace fs = std::filesystem;

using qhv::testfiles::read_or_empty;

// Starts argv[0], looked up through PATH, with exactly the given environment rather than the
// test's own. Standard output and standard error both go to out_file: the stdout open truncates it
// first and the stderr open appends, so both streams end up in one file.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& out_file = "/dev/null") {
    std::vector<char*> args, envp;
    // The pointer arrays point into the strings of argv and env, so those must outlive the
    // posix_spawnp call; both arrays end with nullptr, as exec requires.
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    pid_t pid = -1;
    posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t pid) {
    // A pid of -1 or 0 means nothing was started; kill(-1) would signal every process the user may
    // signal and kill(0) the whole process group, so such values are skipped.
    if (pid <= 0) return;
    // The driver's child is the launcher it started: it goes first, so none is left behind.
    if (FILE* children = popen(("pgrep -P " + std::to_string(pid)).c_str(), "r")) {
        int child = 0;
        while (fscanf(children, "%d", &child) == 1) kill(child, SIGTERM);
        pclose(children);
    }
    // SIGTERM, then a blocking waitpid that reaps the child so it leaves no zombie; this waits for
    // as long as the process keeps running after the signal.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// A port per test process, below the kernel's ephemeral range: tests running side by side never
// pick the same one, and no client socket takes it. `attempt` moves on when it is in use anyway.
int driver_port(int attempt) { return 20000 + (getpid() * 7 + attempt * 1009) % 12000; }

// waitpid with WNOHANG answers 0 while the child still runs. Once it has exited, this call reaps
// it, later calls answer -1, and alive stays false.
bool alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// Polls for a condition that the launcher makes true by itself; the bound only keeps a broken
// build from hanging the suite.
template <class F>
bool eventually(F f) {
    // At most 600 rounds of 50 ms, about 30 s. f is tried before the first sleep, so a condition
    // that already holds costs no wait.
    for (int i = 0; i < 600; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The "value" string of a WebDriver answer; the scripts below answer plain strings.
std::string value_of(const std::string& body) {
    const std::string key = "\"value\":\"";
    auto start = body.find(key);
    // Answers a marker holding the whole body instead of throwing, so a failing EXPECT_EQ shows
    // what the driver actually said.
    if (start == std::string::npos) return "<no string value: " + body + ">";
    std::string out;
    // Copies up to the first unescaped quote. A backslash skips ahead and the next character is
    // copied as it is, so an escaped quote stays in the string: "value":"a\"b" gives a"b.
    for (auto i = start + key.size(); i < body.size() && body[i] != '"'; ++i) {
        if (body[i] == '\\' && i + 1 < body.size()) ++i;
        out += body[i];
    }
    return out;
}

// Owns one launcher run and everything under it. ready() is false when any step of the constructor
// failed, which is why each test starts with ASSERT_TRUE(l.ready()).
class Launcher {
public:
    Launcher() {
        // A random suffix keeps tests running side by side out of each other's folders. HOME, the
        // XDG folders and the runtime folder all point inside it, so the run never touches the
        // user's own settings.
        root_ = fs::temp_directory_path() / ("qhv-gui-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_ / "data/applications");
        fs::create_directories(root_ / "config");
        opened_ = root_ / "opened.txt";
        const fs::path browser = root_ / "fake-browser";
        // The fake browser appends its first argument and a newline to opened.txt, so opened()
        // lists the addresses in the order they arrived.
        std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string()
                               << "'\n";
        fs::permissions(browser, fs::perms::owner_all);
        // The desktop entry under XDG_DATA_HOME and mimeapps.list under XDG_CONFIG_HOME make the
        // fake browser the default for http, https and mailto, so addresses handed to the system
        // handler land in opened.txt.
        std::ofstream(root_ / "data/applications/fake-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << browser.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/"
               "mailto;\n";
        std::ofstream(root_ / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
               "x-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/"
               "mailto=fake-browser.desktop\n";

        int fds[2];
        // Any early return leaves session_ empty, so ready() reports the failure instead of the
        // test hanging.
        if (pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        // -displayfd makes Xvfb pick a free display and write its number, followed by a newline,
        // to that descriptor; Xvfb inherits fds[1] because pipe does not set close-on-exec.
        xvfb_ = spawn({"Xvfb", "-displayfd", fd, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                      {"PATH=" + std::string(getenv("PATH"))});
        // The parent's copy of the write end is closed so that read sees end of file if Xvfb exits
        // without writing, rather than blocking for ever.
        close(fds[1]);
        std::string display;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') display += c;
        close(fds[0]);
        // A written 99, for example, gives display_ ":99".
        display_ = ":" + display;

        // A session bus of its own: without one, GIO and WebKit start bus daemons that outlive
        // the test.
        if (pipe(fds) != 0) return;
        // --print-address writes the bus address and a newline into the pipe, which is read the
        // same way as the display number; the daemon's own output goes to bus.log.
        bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                      "--print-address=" + std::to_string(fds[1])},
                     {"PATH=" + std::string(getenv("PATH"))}, root_ / "bus.log");
        close(fds[1]);
        std::string bus_address;
        while (read(fds[0], &c, 1) == 1 && c != '\n') bus_address += c;
        close(fds[0]);

        // The driver's whole environment: only these variables, with no desktop settings, session
        // or bus of the user running the tests. GSETTINGS_BACKEND=memory keeps settings off disk
        // and NO_AT_BRIDGE=1 stops GTK from reaching for the accessibility bus.
        env_ = {"PATH=" + std::string(getenv("PATH")), "DISPLAY=" + display_,
                "HOME=" + root_.string(), "XDG_DATA_HOME=" + (root_ / "data").string(),
                "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                "XDG_CACHE_HOME=" + (root_ / "cache").string(), "GSETTINGS_BACKEND=memory",
                "NO_AT_BRIDGE=1", "DBUS_SESSION_BUS_ADDRESS=" + bus_address,
                "XDG_RUNTIME_DIR=" + root_.string(),
                // The page checks for a release at start: a closed loopback port, so no
                // request leaves the machine.
                "QHV_CDN=http://127.0.0.1:1"};
        // A driver that cannot listen ends at once; then the next port is tried.
        for (int attempt = 0; attempt < 5 && !client_; ++attempt) {
            // Each attempt picks a different port (see driver_port). A driver that exited has
            // already been reaped by alive, so driver_ goes back to -1 and stop skips it.
            port_ = driver_port(attempt);
            driver_ =
                spawn({"WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(port_)},
                      env_, root_ / "driver.log");
            auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
            // A 90 s read timeout, for requests that wait on the page, such as session creation
            // and async scripts.
            client->set_read_timeout(90, 0);
            // Waits until the driver answers /status or has exited. The 100 ms pause that follows
            // gives a driver that failed to bind time to exit, since the answer may have come from
            // another program already on that port.
            eventually([&] { return !alive(driver_) || client->Get("/status") != nullptr; });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (alive(driver_))
                client_ = std::move(client);
            else
                driver_ = -1;
        }
        if (!client_) return;
        // The capabilities tell WebKitWebDriver to start the launcher binary at QHV_LAUNCHER with
        // --automation.
        auto session = client_->Post(
            "/session",
            R"({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":")" +
                std::string(QHV_LAUNCHER) + R"(","args":["--automation"]}}}})",
            "application/json");
        if (!session) return;
        // Takes the text between "sessionId":" and the next quote. Without that key, session_
        // stays empty and ready() is false.
        const std::string key = "\"sessionId\":\"";
        auto at = session->body.find(key);
        if (at != std::string::npos)
            session_ = session->body.substr(
                at + key.size(), session->body.find('"', at + key.size()) - at - key.size());
    }

    ~Launcher() {
        // The session is deleted only when one was made, which also means client_ exists. Then the
        // driver (its launcher child first, through stop), the bus and Xvfb are stopped, and the
        // folder is removed with an error code so the destructor never throws.
        if (!session_.empty()) client_->Delete("/session/" + session_);
        stop(driver_);
        stop(bus_);
        stop(xvfb_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    bool ready() const { return !session_.empty(); }

    // The launcher process: the driver's child.
    pid_t launcher_pid() const {
        // Answers the first pid pgrep prints, or -1 when the driver has no child or pgrep gives
        // nothing.
        pid_t child = -1;
        if (FILE* children = popen(("pgrep -P " + std::to_string(driver_)).c_str(), "r")) {
            if (fscanf(children, "%d", &child) != 1) child = -1;
            pclose(children);
        }
        return child;
    }

    // Runs an async script whose last argument is its callback; answers its string.
    std::string run(const std::string& body) {
        std::string script = body;
        // Quotes and backslashes get a backslash and newlines become \n, so the script fits inside
        // a JSON string. The driver calls the script with its callback as the last argument, and
        // the string passed to that callback is what run answers; a failed request gives "<no
        // answer>".
        std::string escaped;
        for (char c : script) {
            if (c == '"' || c == '\\') escaped += '\\';
            if (c == '\n') {
                escaped += "\\n";
                continue;
            }
            escaped += c;
        }
        auto r = client_->Post("/session/" + session_ + "/execute/async",
                               "{\"script\":\"" + escaped + "\",\"args\":[]}", "application/json");
        return r ? value_of(r->body) : "<no answer>";
    }

    // Posts JSON to a path under the session, such as /url or /element, and answers the raw body,
    // or an empty string when the request failed.
    std::string post(const std::string& path, const std::string& json) {
        auto r = client_->Post("/session/" + session_ + path, json, "application/json");
        return r ? r->body : "";
    }

    // Sends DELETE to a path under the session, such as /window; answers the raw body, or an empty
    // string on failure.
    std::string remove(const std::string& path) {
        auto r = client_->Delete("/session/" + session_ + path);
        return r ? r->body : "";
    }

    // Everything the fake browser has logged so far, one address per line; empty until the first
    // address is opened.
    std::string opened() const { return read_or_empty(opened_); }
    const std::string& display() const { return display_; }
    const std::vector<std::string>& env() const { return env_; }

private:
    fs::path root_;
    fs::path opened_;
    std::string display_;
    std::vector<std::string> env_;
    // Each pid stays -1 for a process that was not started, and stop skips those.
    pid_t xvfb_ = -1;
    pid_t bus_ = -1;
    pid_t driver_ = -1;
    int port_ = 0;
    // Set only once a driver on port_ has survived its start; the session requests all go through
    // it.
    std::unique_ptr<httplib::Client> client_;
    std::string session_;
};

// An async script: `call` is an expression giving a promise; answers "ok:<JSON>" or
// "err:<message>".
std::string outcome_of(const std::string& call) {
    // Promise.resolve().then runs the call inside a then callback, so a synchronous throw also
    // ends up as err:. The resolved value is JSON-encoded, so a string shows with its quotes and
    // null gives ok:null.
    return "const done = arguments[arguments.length - 1];\n"
           "Promise.resolve().then(() => " +
           call + ").then(v => done('ok:' + JSON.stringify(v)), e => done('err:' + e.message));";
}

// Checks the page's address and title, that __QHV__ holds exactly the four parts, that it and each
// part are frozen, that the five entry points are functions and that window.webkit is undefined.
// It also checks that Reflect.defineProperty on __QHV__ answers false, meaning the global cannot
// be redefined.
TEST(LauncherWindow, GivesThePageAFrozenApiAndNothingElse) {
    Launcher l;
    ASSERT_TRUE(l.ready());
    EXPECT_EQ(
        l.run("const done = arguments[arguments.length - 1];\n"
              "const api = window.__QHV__;\n"
              "done([location.href, document.title, Object.keys(api).join(','),\n"
              "  Object.isFrozen(api), ['core','dialog','opener','updater'].every(k => "
              "Object.isFrozen(api[k])),\n"
              "  typeof api.core.invoke, typeof api.core.listen, typeof api.dialog.open, typeof "
              "api.opener.openUrl,\n"
              "  typeof api.updater.check, typeof window.webkit,\n"
              "  Reflect.defineProperty(window, '__QHV__', {value: 1})].join('|'));"),
        "qhv://localhost/index.html|Quorvalen Halvordine|core,dialog,opener,updater|true|true|"
        "function|function|function|function|function|undefined|false");
}

TEST(LauncherWindow, AnswersCallsThroughTheAccessList) {
    Launcher l;
    ASSERT_TRUE(l.ready());
    struct Case {
        const char* call;
        const char* outcome;
    } cases[] = {
        {"__QHV__.core.invoke('Get_Status', {})", "err:command Get_Status not found"},
        {"__QHV__.core.invoke('core:app:name')", "ok:\"Quorvalen Halvordine\""},
        {"__QHV__.updater.check()", "err:Command updater:check not allowed by ACL"},
        {"__QHV__.core.invoke('dialog:save', {})", "err:Command dialog:save not allowed by ACL"},
        {"__QHV__.opener.openUrl('https://example.org/')",
         "err:Not allowed to open url https://example.org/"},
        {"__QHV__.core.invoke('core:window:title')", "err:command core:window:title not found"},
    };
    for (const auto& c : cases) {
        // Names the call in any failure, since every row goes through the same EXPECT.
        SCOPED_TRACE(c.call);
        EXPECT_EQ(l.run(outcome_of(c.call)), c.outcome);
    }
}

TEST(LauncherWindow, OpensAllowedAddressesWithTheSystemHandler) {
    Launcher l;
    ASSERT_TRUE(l.ready());
    // openUrl resolves to null at once, but the fake browser writes later, so its log is polled.
    EXPECT_EQ(l.run(outcome_of(std::string("__QHV__.opener.openUrl('") + QHV_PRIVACY_URL + "')")),
              "ok:null");
    ASSERT_TRUE(eventually([&] { return !l.opened().empty(); }));
    // Exactly one line: the address was opened once, unchanged.
    EXPECT_EQ(l.opened(), std::string(QHV_PRIVACY_URL) + "\n");
}

// Runs xdotool on the launcher's display against its visible window ($w).
int xdotool(const Launcher& l, const std::string& commands) {
    // The window is found by its exact title, and --sync waits until it is shown. commands runs
    // inside single quotes in sh -c, so $w is expanded by that shell and commands must not contain
    // a single quote; system answers 0 when the shell's last command succeeded.
    const std::string line = "env DISPLAY=" + l.display() +
                             " sh -c 'w=$(xdotool search --sync --onlyvisible --name \"^Quorvalen "
                             "Halvordine$\" | head -1); " +
                             commands + "'";
    return std::system(line.c_str());
}

// Adds a link to the page and answers its centre in window coordinates ("x y").
std::string add_link(Launcher& l, const std::string& id, const std::string& href,
                     const std::string& target) {
    // With n links already in the document, the new one sits at top 10 + 40n px, so successive
    // links do not overlap: on a page without links, the first sits at 10 px and the next at 50
    // px. The centre is rounded to whole pixels for xdotool.
    return l.run(
        "const a = document.createElement('a'); a.href = '" + href + "'; a.target = '" + target +
        "'; a.id = '" + id + "'; a.textContent = '" + id +
        "';\n"
        "a.style.cssText = 'position:fixed;left:10px;top:' + (10 + 40 * document.links.length) + "
        "'px;font-size:30px';\n"
        "document.body.append(a); const r = a.getBoundingClientRect();\n"
        "arguments[0](Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 2));");
}

// Finds one element by CSS selector and answers its WebDriver id, the value after the W3C element
// key; empty when the answer has no such key, for example when nothing matches.
std::string element_id(Launcher& l, const std::string& css) {
    const std::string found =
        l.post("/element", R"({"using":"css selector","value":")" + css + R"("})");
    const std::string key = "\"element-6066-11e4-a52e-4f735466cecf\":\"";
    const auto at = found.find(key);
    if (at == std::string::npos) return "";
    return found.substr(at + key.size(), found.find('"', at + key.size()) - at - key.size());
}

TEST(LauncherWindow, HandsNewWindowsToTheBrowserAndKeepsThePage) {
    Launcher l;
    ASSERT_TRUE(l.ready());
    // mailto is refused without being opened; the https address after it reaches the browser,
    // with the scheme and host as the URL parser writes them.
    add_link(l, "mail", "mailto:someone@example.org", "_blank");
    add_link(l, "news", "HTTPS://News.Example.org/Item?x=1", "_blank");
    // The mailto link is clicked first, so a log with a single line shows both that it was refused
    // and that the https address still got through.
    for (const char* css : {"#mail", "#news"}) {
        const auto id = element_id(l, css);
        ASSERT_FALSE(id.empty());
        l.post("/element/" + id + "/click", "{}");
    }
    ASSERT_TRUE(eventually([&] { return !l.opened().empty(); }));
    // Scheme and host are lowercased, while path and query keep their case.
    EXPECT_EQ(l.opened(), "https://news.example.org/Item?x=1\n");
    // The page itself did not navigate away.
    EXPECT_EQ(l.run("arguments[0](location.href);"), "qhv://localhost/index.html");
}

TEST(LauncherWindow, CtrlAndMiddleClickOnALinkDoNotTakeThePageAway) {
    Launcher l;
    ASSERT_TRUE(l.ready());
    // Unlike the links in the test above, these have no target.
    const std::string middle = add_link(l, "middle", "https://middle.example.org/", "");
    const std::string ctrl = add_link(l, "ctrl", "https://ctrl.example.org/", "");
    ASSERT_EQ(xdotool(l, "xdotool mousemove --window $w " + middle + " click 2"), 0);
    // The first address must be logged before the second click, so the order in the log is fixed.
    ASSERT_TRUE(eventually([&] { return !l.opened().empty(); }));
    ASSERT_EQ(
        xdotool(l, "xdotool mousemove --window $w " + ctrl + " keydown ctrl click 1 keyup ctrl"),
        0);
    ASSERT_TRUE(eventually([&] { return l.opened().find("ctrl") != std::string::npos; }));
    EXPECT_EQ(l.opened(), "https://middle.example.org/\nhttps://ctrl.example.org/\n");
    EXPECT_EQ(l.run("arguments[0](location.href);"), "qhv://localhost/index.html");
}

TEST(LauncherWindow, AFolderDialogClosedWithoutAChoiceAnswersNull) {
    Launcher l;
    ASSERT_TRUE(l.ready());
    // The script opens the dialog and answers '' at once, so run returns while the dialog is still
    // open. The result goes into window.__picked, which stays undefined until the dialog closes.
    l.run(
        "window.__picked = undefined;\n"
        "__QHV__.dialog.open({directory: true, title: 'Pick a test folder'}).then(\n"
        "  v => { window.__picked = JSON.stringify(v); }, e => { window.__picked = 'err:' + "
        "e.message; });\n"
        "arguments[0]('');");
    // The dialog is found by the title given above and closed with Escape, with no folder chosen.
    ASSERT_EQ(
        xdotool(
            l,
            "d=$(xdotool search --sync --onlyvisible --name \"^Pick a test folder$\" | head -1); "
            "xdotool windowfocus --sync $d key Escape"),
        0);
    std::string picked;
    // Each poll is a new script that reads window.__picked. A cancelled dialog stores the JSON
    // text null; a rejection would store err: and its message.
    ASSERT_TRUE(eventually([&] {
        picked = l.run("arguments[0](String(window.__picked));");
        return picked != "undefined";
    }));
    EXPECT_EQ(picked, "null");
}

TEST(LauncherWindow, DeliversEventsToListeners) {
    Launcher l;
    ASSERT_TRUE(l.ready());
    // The listener is registered and awaited before emit runs, so the event cannot arrive before
    // anyone is listening. The promise resolves with the name and payload of that event.
    EXPECT_EQ(
        l.run(outcome_of(
            "new Promise(async (resolve) => {\n"
            "  await __QHV__.core.listen('ping', (e) => resolve([e.event, e.payload]));\n"
            "  await __QHV__.core.invoke('core:event:emit', {event: 'ping', payload: {n: 1}});\n"
            "})")),
        "ok:[\"ping\",{\"n\":1}]");
}

TEST(LauncherWindow, ForwardsTheNativeFocusEvent) {
    Launcher l;
    ASSERT_TRUE(l.ready());
    // The callback answers only after listen resolves, so counting has begun before the focus is
    // moved.
    l.run(
        "window.__focused = 0; __QHV__.core.listen('window-focus', () => { window.__focused++; "
        "}).then(() => arguments[0](''));");
    // The window has the focus already: give it to the root window, then back.
    ASSERT_EQ(xdotool(l,
                      "r=$(xdotool search --maxdepth 0 \"\" | head -1); "
                      "xdotool windowfocus --sync $r windowfocus --sync $w"),
              0);
    // Any number of focus events passes; one is enough.
    ASSERT_TRUE(
        eventually([&] { return l.run("arguments[0](String(window.__focused > 0));") == "true"; }));
}

TEST(LauncherWindow, ServesThePageForUnknownPathsUnderItsPolicy) {
    Launcher l;
    ASSERT_TRUE(l.ready());
    // Navigates to a path with no file behind it; the same page, with its title and API, must
    // load.
    l.post("/url", R"({"url":"qhv://localhost/no/such/page"})");
    EXPECT_EQ(l.run("arguments[0](document.title + '|' + typeof window.__QHV__);"),
              "Quorvalen Halvordine|object");
    // eval must be refused by the page's Content Security Policy, and the error message names the
    // directive that blocks it.
    const std::string refusal = l.run(
        "const done = arguments[arguments.length - 1]; try { eval('1'); done('eval ran'); } catch "
        "(e) { done(e.message); }");
    EXPECT_NE(refusal.find("script-src 'self'"), std::string::npos) << refusal;
}

// Gone, or a zombie its parent has not reaped yet.
bool ended(pid_t pid) {
    // The third field of /proc/<pid>/stat is the process state; a file that cannot be read means
    // the process is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    return !(stat >> pid_text >> name >> state) || state == "Z";
}

TEST(LauncherWindow, ClosingTheLastWindowEndsTheProcess) {
    Launcher l;
    ASSERT_TRUE(l.ready());
    // Taken before the window closes, while the launcher is still the driver's child.
    const pid_t launcher = l.launcher_pid();
    ASSERT_GT(launcher, 0);
    EXPECT_FALSE(ended(launcher));
    // DELETE /window closes the session's only window.
    l.remove("/window");
    EXPECT_TRUE(eventually([&] { return ended(launcher); }));
}

TEST(LauncherStart, FailsWithStatus101WithoutADisplay) {
    const fs::path out =
        fs::temp_directory_path() / ("qhv-start-" + std::to_string(std::random_device{}()));
    pid_t pid =
        spawn({QHV_LAUNCHER}, {"PATH=" + std::string(getenv("PATH")), "HOME=/nonexistent"}, out);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    EXPECT_EQ(read_or_empty(out),
              "error while running the Quorvalen Halvordine launcher: cannot open the display\n");
    fs::remove(out);
}

}  // namespace
