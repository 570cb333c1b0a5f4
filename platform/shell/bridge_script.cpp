#include "platform/shell/bridge_script.h"

#include <nlohmann/json.hpp>

namespace korvane::shell {
namespace {

// Every message to the shell is a JSON text; every answer is a JSON text {"ok":true,"value":V}
// or {"ok":false,"error":TEXT}, so that a rejection reaches the page as the plain text.
constexpr const char* kBridge = R"js(
(() => {
  "use strict";
  if (window.top !== window || window.__KORVANE_SHELL__) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers[__CHANNEL__];
  if (!channel) return;
  const post = (message) =>
    channel.postMessage(JSON.stringify(message)).then((answer) => {
      const a = JSON.parse(answer);
      if (a.ok) return a.value;
      throw a.error;
    });
  const listeners = new Map();
  const listen = (event, handler) => {
    if (typeof handler !== "function") throw new TypeError("listen needs a function");
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = { handler };
    listeners.get(name).add(entry);
    return () => {
      const set = listeners.get(name);
      if (set) set.delete(entry);
    };
  };
  const deliver = (event, payloadText) => {
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(payloadText);
    for (const entry of Array.from(set)) {
      try {
        entry.handler(payload);
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  };
  const windowOp = (op) => post({ kind: "window", op });
  const win = Object.freeze({
    isMaximized: () => windowOp("isMaximized"),
    minimize: () => windowOp("minimize"),
    toggleMaximize: () => windowOp("toggleMaximize"),
    close: () => windowOp("close"),
    hide: () => windowOp("hide"),
    startDragging: () => windowOp("startDragging"),
    onResized: (handler) => listen(__RESIZED__, () => handler()),
  });
  const bridge = Object.freeze({
    windowLabel: __LABEL__,
    invoke: (command, args) =>
      post({ kind: "invoke", command: String(command), args: args === undefined ? {} : args }),
    listen,
    window: win,
  });
  Object.defineProperty(window, "__KORVANE_SHELL__", { value: bridge, enumerable: false });
  Object.defineProperty(window, "__KORVANE_SHELL_DELIVER__", { value: deliver, enumerable: false });

  // Drag regions: a primary-button press on an element marked as a drag region (and not on a
  // control inside it) moves the window; a double press toggles maximised.
  const controls = "button, a, input, select, textarea, [role=button], [data-no-drag]";
  window.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest("[data-korvane-drag-region]");
    if (!region) return;
    const control = e.target.closest(controls);
    if (control && region.contains(control)) return;
    e.preventDefault();
    windowOp(e.detail === 2 ? "toggleMaximize" : "startDragging").catch(() => {});
  }, true);
})();
)js";

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string jsString(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string bridgeScript(const std::string& windowLabel) {
  std::string script = kBridge;
  replaceAll(script, "__CHANNEL__", jsString(kBridgeChannel));
  replaceAll(script, "__RESIZED__", jsString(kResizedEvent));
  replaceAll(script, "__LABEL__", jsString(windowLabel));
  return script;
}

std::string deliverEventScript(const std::string& event, const std::string& payloadJson) {
  return "window.__KORVANE_SHELL_DELIVER__ && window.__KORVANE_SHELL_DELIVER__(" + jsString(event) +
         ", " + jsString(payloadJson) + ");";
}

}  // namespace korvane::shell
