/*
 * Builds the two scripts that carry calls between a page and the shell, and the texts that answer
 * those calls. Both scripts are templates whose @-markers are replaced here with the header's
 * names. In the page's half, post() queues calls until the hand-shake. It then sends each call as
 * the detail of a call event on the document. The world's half prefixes the key and
 * location.origin, posts the text to the message handler and sends a string reply back as an
 * answer event. The page's half parses that "[id,value]" answer and calls window["_" + id].
 */
#include "bridge/page_script.hpp"

#include <fmt/format.h>

#include "text/bytes.hpp"

namespace mz::bridge {
namespace {

// @GLOBAL@ and the event names are replaced when the script is made. Everything that it uses
// later is taken at document start, before any script of the page has run, and called so that a
// replaced global, prototype method or property setter of the page is never consulted: bound
// functions, object literals and spreads (which define properties rather than set them).
constexpr std::string_view kPageScript = R"js((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "@GLOBAL@")) return;
  const win = window;
  const doc = document;
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const hasOwn = uncurry(Object.prototype.hasOwnProperty);
  const dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  const listen = uncurry(EventTarget.prototype.addEventListener);
  const detailOf = uncurry(Object.getOwnPropertyDescriptor(CustomEvent.prototype, "detail").get);
  const then = uncurry(Promise.prototype.then);
  const fill = uncurry(Crypto.prototype.getRandomValues);
  const random = crypto;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const defineProperty = Object.defineProperty;
  const freeze = Object.freeze;
  const CallEvent = CustomEvent;
  const PagePromise = Promise;
  const toText = String;
  const ignore = () => {};

  // Identifiers come from one buffer of random words, refilled when it is used up.
  const words = new Uint32Array(64);
  let left = 0;
  function freshId() {
    for (;;) {
      if (left === 0) {
        fill(random, words);
        left = 64;
      }
      const id = words[--left];
      if (!hasOwn(win, "_" + id)) return id;
    }
  }

  // The two halves start in either order at document start; whichever comes second completes
  // the hand-shake, and calls made before it wait.
  let waiting = [];
  // One event carries every call: a fresh event object per call costs the page more than the
  // call itself. A call made while it is being dispatched (from a page listener of it) takes a
  // fresh one.
  const initCall = uncurry(CustomEvent.prototype.initCustomEvent);
  const callEvent = new CallEvent("@CALL@");
  let sending = false;
  function send(text) {
    if (sending) {
      dispatch(doc, new CallEvent("@CALL@", { __proto__: null, detail: text }));
      return;
    }
    sending = true;
    try {
      initCall(callEvent, "@CALL@", false, false, text);
      dispatch(doc, callEvent);
    } finally {
      sending = false;
    }
  }
  listen(doc, "@READY@", () => {
    if (waiting === null) return;
    const calls = waiting;
    waiting = null;
    for (let i = 0; i < calls.length; ++i) send(calls[i]);
  });
  dispatch(doc, new CallEvent("@HELLO@", { __proto__: null }));

  function post(message) {
    const text = stringify(message);
    if (waiting === null) {
      send(text);
    } else {
      waiting[waiting.length] = text;
    }
  }

  listen(doc, "@ANSWER@", (event) => {
    const answer = parse(detailOf(event));
    const name = "_" + answer[0];
    const f = win[name];
    if (typeof f === "function") {
      f(answer[1]);
    } else {
      console.warn("[medlune] no page function " + name +
                   " for the shell's answer; the page may have been reloaded");
    }
  });

  function call(module, cmd, fields) {
    return new PagePromise((resolve, reject) => {
      const callback = freshId();
      let error = freshId();
      while (error === callback) error = freshId();
      const ok = "_" + callback;
      const fail = "_" + error;
      // Posted first: the answer comes in a later task at the earliest, and adding a new name to
      // the global object (it copies the object's property table) then overlaps the shell's work.
      post({ ...fields, cmd, callback, error, __module: module });
      win[ok] = (value) => { delete win[ok]; delete win[fail]; resolve(value); };
      win[fail] = (value) => { delete win[ok]; delete win[fail]; reject(value); };
    });
  }

  let permission = "default";
  class Notification {
    constructor(title, options) {
      const o = options || {};
      then(call("notification", "notify", {
        title: toText(title),
        body: o.body == null ? null : toText(o.body),
        icon: o.icon == null ? null : toText(o.icon),
      }), undefined, ignore);
    }
    static get permission() { return permission; }
    static requestPermission(done) {
      return then(call("notification", "requestPermission", {}), (answer) => {
        permission = answer;
        if (typeof done === "function") done(answer);
        return answer;
      });
    }
    close() {}
  }
  defineProperty(win, "Notification", { value: Notification, writable: true, configurable: true });
  then(call("notification", "isPermissionGranted", {}),
       (granted) => { if (granted === true) permission = "granted"; }, ignore);

  win.alert = function alert(message) {
    then(call("dialog", "message", { message: toText(message === undefined ? "" : message) }),
         undefined, ignore);
  };
  win.confirm = function confirm(message) {
    return call("dialog", "confirm", { message: toText(message === undefined ? "" : message) });
  };

  listen(win, "keydown", (event) => {
    if (event.ctrlKey && event.shiftKey && !event.altKey && !event.metaKey &&
        (event.code === "KeyI" || event.key === "I" || event.key === "i")) {
      event.preventDefault();
      then(call("window", "toggleDevtools", {}), undefined, ignore);
    }
  }, true);

  defineProperty(win, "@GLOBAL@", {
    value: freeze({ post }), enumerable: false, configurable: false, writable: false,
  });
})();
)js";

// @KEY@, @HANDLER@ and the event names are replaced when the script is made. This world's
// globals and prototypes are its own; the page shares only the document with it.
constexpr std::string_view kWorldScript = R"js((function () {
  "use strict";
  const head = @KEY@ + "\n" + location.origin + "\n";
  const handler = window.webkit.messageHandlers["@HANDLER@"];
  // One event carries every answer. Answers start from promise reactions, which never run while
  // a listener of the page is being called, so the event is never in dispatch when reused.
  const answerEvent = new CustomEvent("@ANSWER@");
  const answer = (text) => {
    if (typeof text !== "string") return;
    answerEvent.initCustomEvent("@ANSWER@", false, false, text);
    document.dispatchEvent(answerEvent);
  };
  const ignore = () => {};
  document.addEventListener("@CALL@", (event) => {
    const text = event.detail;
    if (typeof text === "string") handler.postMessage(head + text).then(answer, ignore);
  });
  const ready = () => document.dispatchEvent(new CustomEvent("@READY@"));
  document.addEventListener("@HELLO@", ready);
  ready();
})();
)js";

// Both halves meet only through these document events, so both templates take their event names
// from this one place.
void replace_events(std::string& script) {
    text::replace_all(script, "@CALL@", kCallEvent);
    text::replace_all(script, "@ANSWER@", kAnswerEvent);
    text::replace_all(script, "@HELLO@", kHelloEvent);
    text::replace_all(script, "@READY@", kReadyEvent);
}

std::string literal(const nlohmann::json& value) {
    // Compact output that keeps non-ASCII characters as UTF-8, while invalid UTF-8 inside a string
    // becomes U+FFFD instead of throwing; the page's half reads the text with JSON.parse.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The page's half returns at once when the global already exists, and defines that global only at
// its end as a frozen, non-configurable property. Each call draws two distinct random 32-bit ids,
// so neither names an existing window property. It stores "_" + id functions that delete both
// names when either one settles the promise. Calls wait in `waiting` until the ready event
// arrives.
std::string page_script() {
    std::string script(kPageScript);
    // One name serves both the guard against a second run and the property defined at the end.
    text::replace_all(script, "@GLOBAL@", kPageGlobal);
    replace_events(script);
    return script;
}

// The world's half dispatches the ready event both when it starts and on each hello, so the
// hand-shake completes whichever half runs first.
std::string world_script(std::string_view key) {
    std::string script(kWorldScript);
    // The key goes in as a JSON string literal, which is also a valid script string expression;
    // the script then builds the head "key\norigin\n" that evaluate splits.
    text::replace_all(script, "@KEY@", nlohmann::json(std::string(key)).dump());
    // The world's half looks the handler up as window.webkit.messageHandlers[name], so this must
    // be the name the handler is registered under.
    text::replace_all(script, "@HANDLER@", kHandlerName);
    replace_events(script);
    return script;
}

std::string answer_text(std::uint32_t id, const nlohmann::json& value) {
    // For example, id 7 and the value true give "[7,true]", on which the page's half calls
    // window._7(true).
    return fmt::format("[{},{}]", id, literal(value));
}

std::string call_page_function(std::uint32_t id, const nlohmann::json& value) {
    const std::string text = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    // Doubled braces are fmt's literal braces, and {0} is used twice: id 7 looks up window["_7"]
    // and names _7 in the warning.
    return fmt::format(
        "(function () {{ const f = window[\"_{0}\"]; if (typeof f === \"function\") {{ f({1}); }} "
        "else {{ console.warn(\"[medlune] no page function _{0} for the shell's answer; the page "
        "may have been reloaded\"); }} }})();",
        id, text);
}

}  // namespace mz::bridge
