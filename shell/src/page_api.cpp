/*
 * Generates the JavaScript that gives pages the shell's API, and the rules that keep top-level
 * navigation inside the asset origin. page_api_script builds the global API object; its invoke
 * writes each call as JSON and dispatches it as a request event. relay_script listens for that
 * event, posts the text to the WebKit message handler, and dispatches the reply as an answer
 * event, which the API script matches to the waiting promise by id. Events from the shell reach
 * pages through the body built by emit_function_body.
 */
#include "qhv/shell/page_api.hpp"

#include "page_scripts.hpp"
#include "qhv/base/json.hpp"

namespace qhv::shell {

// Each namespace script runs inside the wrapper below, where `api` is the object being built
// and `invoke` sends a command.
std::vector<std::string> default_page_api_scripts() {
    // Each snippet adds one namespace to api; dialog and updater pass their options unchanged as
    // the command's args, and openUrl turns the URL into a string first.
    return {
        R"JS(
api.core = { invoke, listen };
)JS",
        R"JS(
api.dialog = {
  open: (options = {}) => invoke("dialog:open", options),
};
)JS",
        R"JS(
api.opener = {
  openUrl: (url) => invoke("opener:open_url", { url: String(url) }),
};
)JS",
        R"JS(
api.updater = {
  check: (options = {}) => invoke("updater:check", options),
  download: (options = {}) => invoke("updater:download", options),
  install: (options = {}) => invoke("updater:install", options),
  downloadAndInstall: (options = {}) => invoke("updater:download_and_install", options),
};
)JS",
    };
}

namespace detail {

std::string page_api_script(const std::vector<std::string>& namespace_scripts) {
    // window, CustomEvent and the JSON functions are captured once at start, so a page that later
    // reassigns those globals does not change how calls are written or read.
    std::string s = R"JS(// window.__QHV__: the shell's page API (see qhv/shell/page_api.hpp).
//   core.invoke(cmd, args) -> Promise<answer>   rejects with Error(message = error text)
//   core.listen(event, handler) -> Promise<unlisten>   handler({event, id, payload})
//   dialog.open({directory, title}) -> Promise<path | null>
//   opener.openUrl(url) -> Promise<null>
//   updater.check() / download() / install() / downloadAndInstall()
(() => {
  "use strict";
  const win = window;
  const CE = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  // An answer is the shell's JSON text, parsed here in the page's world: its keys keep the
  // order the back end wrote them in.
  win.addEventListener(")JS";
    // Answers for unknown or already settled ids are ignored; an answer whose text is not JSON, or
    // lacks ok true, rejects the call, using the answer's error string when it has one.
    s += ANSWER_EVENT;
    s += R"JS(", (e) => {
    let a;
    try { a = parse(e.detail); } catch { return; }
    const p = a && pending.get(a.id);
    if (!p) return;
    pending.delete(a.id);
    let r = null;
    try { r = parse(a.answer); } catch {}
    if (r !== null && typeof r === "object" && r.ok === true) p.resolve(r.value);
    else p.reject(new Error(r !== null && typeof r === "object" && typeof r.error === "string" ? r.error : "the answer is not valid JSON"));
  });
  win.addEventListener(")JS";
    s += PAGE_EVENT;
    // Handlers run over a copy of the listener map, so one that unlistens during dispatch does not
    // disturb the loop, and a handler that throws is logged without stopping the rest.
    s += R"JS(", (e) => {
    let m;
    try { m = parse(e.detail); } catch { return; }
    const handlers = m !== null && typeof m === "object" && listeners.get(m.event);
    if (!handlers) return;
    for (const [id, handler] of [...handlers]) {
      try { handler({ event: m.event, id, payload: m.payload }); } catch (err) { console.error(err); }
    }
  });

  // The call leaves as one JSON text, written here: what cannot be written (a cycle, a BigInt,
  // nesting deeper than the engine follows) fails the call at once, with the reason.
  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const name = String(cmd);
      let call;
      try {
        call = stringify({ cmd: name, args: args ?? {} });
      } catch (err) {
        reject(new Error(`cannot send the arguments of ${name}: ${err && err.message !== undefined ? err.message : err}`));
        return;
      }
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      win.dispatchEvent(new CE(")JS";
    // The request carries the call as a JSON text nested inside another JSON text with its id; the
    // relay passes that inner text on as it is.
    s += REQUEST_EVENT;
    // listen registers with the shell before storing the handler, so a refused listen stores
    // nothing; the returned function drops the handler locally first, then tells the shell,
    // sending the local listener id.
    s += R"JS(", { detail: stringify({ id, call }) }));
    });
  }

  async function listen(event, handler) {
    event = String(event);
    await invoke("core:event:listen", { event });
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => {
      const handlers = listeners.get(event);
      if (handlers) handlers.delete(id);
      return invoke("core:event:unlisten", { event, id });
    };
  }

  const api = {};
)JS";
    // Namespace scripts run in order, so a later one can replace a namespace set by an earlier
    // one.
    for (const auto& ns : namespace_scripts) s += ns;
    // Freezing each namespace and the api object, and defining the global as non-writable and
    // non-configurable, stops page code from reassigning the API's functions.
    s += R"JS(
  for (const key of Object.keys(api)) Object.freeze(api[key]);
  Object.defineProperty(win, ")JS";
    s += PAGE_API_GLOBAL;
    s +=
        R"JS(", { value: Object.freeze(api), writable: false, configurable: false, enumerable: false });
})();
)JS";
    return s;
}

// Passes the call's text and the shell's answer text on untouched; every request it can read
// gets an answer.
std::string relay_script() {
    std::string s = R"JS((() => {
  "use strict";
  const handler = window.webkit.messageHandlers.)JS";
    // Whatever postMessage returns is resolved as a promise; a result that is not a string fails
    // the call.
    s += INVOKE_HANDLER;
    s += R"JS(;
  const answer = (id, text) => window.dispatchEvent(new CustomEvent(")JS";
    s += ANSWER_EVENT;
    s += R"JS(", { detail: JSON.stringify({ id, answer: text }) }));
  const fail = (id, err) =>
    answer(id, JSON.stringify({ ok: false, error: String(err && err.message !== undefined ? err.message : err) }));
  window.addEventListener(")JS";
    s += REQUEST_EVENT;
    // A request that is not a JSON object is dropped, since it has no id to answer; a missing or
    // non-string call, a throwing postMessage, or a rejected reply each come back as an ok-false
    // answer.
    s += R"JS(", (e) => {
    let req;
    try { req = JSON.parse(e.detail); } catch { return; }
    if (typeof req !== "object" || req === null) return;
    if (typeof req.call !== "string") return fail(req.id, "invalid call: not a JSON text");
    let sent;
    try { sent = handler.postMessage(req.call); } catch (err) { return fail(req.id, err); }
    Promise.resolve(sent).then(
      (text) => (typeof text === "string" ? answer(req.id, text) : fail(req.id, "the command ended without an answer")),
      (err) => fail(req.id, err));
  });
})();
)JS";
    return s;
}

std::string emit_function_body() {
    // The statement uses a variable named message that it does not declare, so the function given
    // this body must supply it; pages outside ASSET_ORIGIN never receive the event.
    return std::string("if (String(location.href).startsWith(\"") + std::string(ASSET_ORIGIN) +
           "/\")) window.dispatchEvent(new CustomEvent(\"" + PAGE_EVENT +
           "\", { detail: message }));";
}

std::string top_frame_rules() {
    std::string origin;
    for (char c : ASSET_ORIGIN) {
        // Regex metacharacters in the origin are escaped, so "a.b" becomes "a\.b" and its dot
        // matches only a dot.
        if (std::string_view(".*+?^$()[]{}|\\").find(c) != std::string_view::npos) origin += '\\';
        origin += c;
    }
    std::string pattern = "^" + origin + "/";
    std::string quoted;
    // append_escaped writes the pattern as a JSON string literal, since the result is spliced in
    // directly as the url-filter value.
    json::append_escaped(quoted, pattern);
    // The rules apply in order: the first blocks every top-frame document load, and the second
    // lifts that block for URLs matching ^origin/.
    return R"([{"trigger":{"url-filter":".*","resource-type":["document"],"load-context":["top-frame"]},)"
           R"("action":{"type":"block"}},)"
           R"({"trigger":{"url-filter":)" +
           quoted +
           R"(,"resource-type":["document"],"load-context":["top-frame"]},)"
           R"("action":{"type":"ignore-previous-rules"}}])";
}

}  // namespace detail
}  // namespace qhv::shell
