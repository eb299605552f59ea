// The benchmark's page: four kinds of round trip, interleaved in rounds of sequential calls.
// The query names the rounds and the calls per round: page.html?rounds=10&calls=1000.
import * as sb from "/shellBridge.js";

const handlers = window.webkit.messageHandlers;
const global = globalThis;
const query = new URLSearchParams(location.search);
const rounds = Number(query.get("rounds"));
const calls = Number(query.get("calls"));

// Two one-shot global functions per call, named and removed as the shell bridge's page side does
// it, answered by a handler of the page's own world that echoes the identifier.
const hasOwn = Function.prototype.call.bind(Object.prototype.hasOwnProperty);
const words = new Uint32Array(64);
let left = 0;
function freshId() {
  for (;;) {
    if (left === 0) {
      global.crypto.getRandomValues(words);
      left = words.length;
    }
    const id = words[--left];
    if (!hasOwn(global, `_${id}`)) return id;
  }
}
function callFunctions(text) {
  const f = global[`_${text}`];
  if (typeof f === "function") f(text);
}
function withPageFunctions() {
  return new Promise((resolve, reject) => {
    const callback = freshId();
    let error = freshId();
    while (error === callback) error = freshId();
    const ok = `_${callback}`;
    const fail = `_${error}`;
    handlers.functions.postMessage(`${callback}`).then(callFunctions);
    global[ok] = (value) => {
      delete global[ok];
      delete global[fail];
      resolve(value);
    };
    global[fail] = (value) => {
      delete global[ok];
      delete global[fail];
      reject(value);
    };
  });
}

// There and back through a second script world, as the shell bridge's messages travel.
const callEvent = new CustomEvent("bench-hop-call");
let pending = null;
document.addEventListener("bench-hop-answer", (event) => {
  const settle = pending;
  pending = null;
  settle(event.detail);
});
function throughWorld() {
  return new Promise((resolve) => {
    pending = resolve;
    callEvent.initCustomEvent("bench-hop-call", false, false, "version");
    document.dispatchEvent(callEvent);
  });
}

const kinds = [
  () => handlers.reference.postMessage("version"),
  withPageFunctions,
  throughWorld,
  () => sb.appVersion(),
];

(async () => {
  await sb.appVersion();
  for (let r = 0; r < rounds; ++r) {
    for (const kind of kinds) {
      // One call more than counted: the first trip of a block follows another kind's last.
      for (let i = 0; i <= calls; ++i) await kind();
    }
  }
  document.title = "done";
})().catch((failure) => {
  console.error(`round trip failed: ${failure}`);
  document.title = "failed";
});
