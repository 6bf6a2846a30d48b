#include "qhv/shell/page_api.hpp"

#include "page_scripts.hpp"

namespace qhv::shell {

// Each namespace script runs inside the wrapper below, where `api` is the object being built
// and `invoke` sends a command.
std::vector<std::string> default_page_api_scripts() {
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

  win.addEventListener(")JS";
    s += ANSWER_EVENT;
    s += R"JS(", (e) => {
    const a = parse(e.detail);
    const p = pending.get(a.id);
    if (!p) return;
    pending.delete(a.id);
    if (a.ok) p.resolve(a.value);
    else p.reject(new Error(a.error));
  });
  win.addEventListener(")JS";
    s += PAGE_EVENT;
    s += R"JS(", (e) => {
    const m = parse(e.detail);
    const handlers = listeners.get(m.event);
    if (!handlers) return;
    for (const [id, handler] of [...handlers]) {
      try { handler({ event: m.event, id, payload: m.payload }); } catch (err) { console.error(err); }
    }
  });

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      win.dispatchEvent(new CE(")JS";
    s += REQUEST_EVENT;
    s += R"JS(", { detail: stringify({ id, cmd: String(cmd), args: args ?? {} }) }));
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
    for (const auto& ns : namespace_scripts) s += ns;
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

std::string relay_script() {
    std::string s = R"JS((() => {
  "use strict";
  const handler = window.webkit.messageHandlers.)JS";
    s += INVOKE_HANDLER;
    s += R"JS(;
  const answer = (a) => window.dispatchEvent(new CustomEvent(")JS";
    s += ANSWER_EVENT;
    s += R"JS(", { detail: JSON.stringify(a) }));
  window.addEventListener(")JS";
    s += REQUEST_EVENT;
    s += R"JS(", (e) => {
    let req;
    try { req = JSON.parse(e.detail); } catch { return; }
    if (typeof req !== "object" || req === null) return;
    handler.postMessage({ cmd: String(req.cmd), args: req.args ?? {} }).then(
      (value) => answer({ id: req.id, ok: true, value: value === undefined ? null : value }),
      (err) => answer({ id: req.id, ok: false, error: String(err && err.message !== undefined ? err.message : err) }));
  });
})();
)JS";
    return s;
}

std::string emit_function_body() {
    return std::string("window.dispatchEvent(new CustomEvent(\"") + PAGE_EVENT +
           "\", { detail: JSON.stringify({ event, payload: JSON.parse(payload) }) }));";
}

}  // namespace detail
}  // namespace qhv::shell
