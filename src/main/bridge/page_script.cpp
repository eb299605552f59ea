#include "bridge/page_script.hpp"

#include <fmt/format.h>

namespace mz::bridge {
namespace {

// @KEY@, @HANDLER@ and @GLOBAL@ are replaced when the script is made. The key and the message
// handler stay in the script's closure rather than in the page's globals.
constexpr std::string_view kPageScript = R"js((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "@GLOBAL@")) return;
  const key = @KEY@;
  const handler = window.webkit.messageHandlers["@HANDLER@"];
  const stringify = JSON.stringify.bind(JSON);
  const assign = Object.assign;
  const random = () => crypto.getRandomValues(new Uint32Array(1))[0];
  const defineProperty = Object.defineProperty;

  function post(message) {
    handler.postMessage(stringify(assign({}, message, { __key: key })));
  }

  function freshId() {
    let id = random();
    while (Object.prototype.hasOwnProperty.call(window, "_" + id)) id = random();
    return id;
  }

  function call(module, cmd, fields) {
    return new Promise((resolve, reject) => {
      const callback = freshId();
      let error = freshId();
      while (error === callback) error = freshId();
      const clear = () => {
        delete window["_" + callback];
        delete window["_" + error];
      };
      defineProperty(window, "_" + callback, {
        value: (value) => { clear(); resolve(value); }, configurable: true, writable: false,
      });
      defineProperty(window, "_" + error, {
        value: (value) => { clear(); reject(value); }, configurable: true, writable: false,
      });
      post(assign({}, fields, { cmd, callback, error, __module: module }));
    });
  }

  let permission = "default";
  class Notification {
    constructor(title, options) {
      const o = options || {};
      call("notification", "notify", {
        title: String(title),
        body: o.body == null ? null : String(o.body),
        icon: o.icon == null ? null : String(o.icon),
      }).catch(() => {});
    }
    static get permission() { return permission; }
    static requestPermission(done) {
      return call("notification", "requestPermission", {}).then((answer) => {
        permission = answer;
        if (typeof done === "function") done(answer);
        return answer;
      });
    }
    close() {}
  }
  defineProperty(window, "Notification", { value: Notification, writable: true, configurable: true });
  call("notification", "isPermissionGranted", {}).then(
    (granted) => { if (granted === true) permission = "granted"; }, () => {});

  window.alert = function alert(message) {
    call("dialog", "message", { message: String(message === undefined ? "" : message) })
      .catch(() => {});
  };
  window.confirm = function confirm(message) {
    return call("dialog", "confirm", { message: String(message === undefined ? "" : message) });
  };

  window.addEventListener("keydown", (event) => {
    if (event.ctrlKey && event.shiftKey && !event.altKey && !event.metaKey &&
        (event.code === "KeyI" || event.key === "I" || event.key === "i")) {
      event.preventDefault();
      call("window", "toggleDevtools", {}).catch(() => {});
    }
  }, true);

  defineProperty(window, "@GLOBAL@", {
    value: Object.freeze({ post }), enumerable: false, configurable: false, writable: false,
  });
})();
)js";

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

}  // namespace

std::string page_script(std::string_view key) {
    std::string script(kPageScript);
    replace_all(script, "@KEY@", nlohmann::json(std::string(key)).dump());
    replace_all(script, "@HANDLER@", kHandlerName);
    replace_all(script, "@GLOBAL@", kPageGlobal);
    return script;
}

std::string call_page_function(std::uint32_t id, const nlohmann::json& value) {
    const std::string literal = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    return fmt::format(
        "(function () {{ const f = window[\"_{0}\"]; if (typeof f === \"function\") {{ f({1}); }} "
        "else {{ console.warn(\"[medlune] no page function _{0} for the shell's answer; the page "
        "may have been reloaded\"); }} }})();",
        id, literal);
}

}  // namespace mz::bridge
