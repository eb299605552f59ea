// The interface's one way to the shell: the built-in operations of its script API, its events
// and its native command. Every call posts one message through the page script's bridge
// (window.__MEDLUNE__, which hands it to the shell with the run's key) and gets exactly one answer
// through two one-shot page functions, "_" + a random 32-bit number each; calling either removes
// both.

const NOT_IN_SHELL = "the page is not running inside the Medlune Zadovi shell";

// Taken when the module is first evaluated, so that page code that replaces them later does not
// change how calls travel.
const PagePromise = Promise;
const hasOwn = Function.prototype.call.bind(Object.prototype.hasOwnProperty);
// The page's one-shot functions come and go on the global object; a name looked up once keeps
// the lookup of `globalThis` itself out of every call.
const global = globalThis;

function transport() {
  const bridge = global.__MEDLUNE__;
  if (!bridge || typeof bridge.post !== "function") throw new Error(NOT_IN_SHELL);
  return bridge;
}

// Identifiers come from one buffer of random words, refilled when it is used up.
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

function definePageFunction(id, fn) {
  global[`_${id}`] = fn;
}

// One call: the message is `fields` with the command, the module (unless `module` is undefined)
// and the two identifiers added.
function post(module, cmd, fields) {
  return new PagePromise((resolve, reject) => {
    const callback = freshId();
    let error = freshId();
    while (error === callback) error = freshId();
    const ok = `_${callback}`;
    const fail = `_${error}`;
    // The message goes first and the two functions are added right after, in the same task:
    // the answer comes in a later task at the earliest, and adding a new name to the global
    // object (the engine copies the object's property table) then overlaps the shell's work
    // instead of delaying the message.
    try {
      const message =
        module === undefined
          ? { ...fields, cmd, callback, error }
          : { ...fields, cmd, __module: module, callback, error };
      transport().post(message);
    } catch (failure) {
      reject(failure);
      return;
    }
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

// A built-in operation: the module, the operation and its fields.
export function callShellModule(module, operation, fields = {}) {
  return post(module, operation, fields);
}

// The shell's native command; the arguments travel as the message's further fields.
export function invokeCommand(command, args = {}) {
  const { __module: _ignored, ...rest } = args;
  return post(undefined, command, rest);
}

// One file through the open dialog: its full path, or null when the user cancels.
export function pickFile({ title = null, filters = [] } = {}) {
  return callShellModule("dialog", "open", { title, filters, multiple: false, directory: false });
}

// The save dialog with a suggested file name: the full path chosen, or null when cancelled.
export function pickSavePath(suggestedName) {
  return callShellModule("dialog", "save", { defaultPath: suggestedName ?? null });
}

// Writes the bytes (a Uint8Array or a list of numbers 0..255); a file that existed is replaced.
// The shell only writes to paths that the user chose in the save dialog.
export function writeBytesToPath(path, bytes) {
  return callShellModule("fs", "writeFile", { path, contents: Array.from(bytes) });
}

// Asks for the place first; cancelling writes nothing and answers false.
export async function saveBlobToFile(blob, suggestedName) {
  const path = await pickSavePath(suggestedName);
  if (!path) return false;
  const bytes = new Uint8Array(await blob.arrayBuffer());
  await writeBytesToPath(path, bytes);
  return true;
}

export function notificationPermissionGranted() {
  return callShellModule("notification", "isPermissionGranted");
}

// Through the page's notification object, which the shell's page script provides.
export function askNotificationPermission() {
  return global.Notification.requestPermission();
}

export function showNotification(title, body) {
  new global.Notification(title, { body });
}

export function appVersion() {
  return callShellModule("app", "version");
}

export function relaunchApp() {
  return callShellModule("process", "relaunch");
}

// The page functions of the listeners, by the shell's event id.
const listeners = new Map();

// `handler` receives { event, id, payload }. Answers a function that stops listening.
export async function listenShellEvent(event, handler) {
  const functionId = freshId();
  definePageFunction(functionId, (message) => handler(message));
  let eventId;
  try {
    eventId = await callShellModule("event", "listen", { event, handler: functionId });
  } catch (failure) {
    delete global[`_${functionId}`];
    throw failure;
  }
  listeners.set(eventId, functionId);
  return () => unlistenShellEvent(event, eventId);
}

export async function listenShellEventOnce(event, handler) {
  let fired = false;
  let stop = null;
  stop = await listenShellEvent(event, (message) => {
    if (fired) return;
    fired = true;
    if (stop) stop();
    handler(message);
  });
  if (fired) stop();
  return stop;
}

export function unlistenShellEvent(event, eventId) {
  const functionId = listeners.get(eventId);
  if (functionId !== undefined) {
    listeners.delete(eventId);
    delete global[`_${functionId}`];
  }
  return callShellModule("event", "unlisten", { event, eventId });
}

export function emitShellEvent(event, payload) {
  return callShellModule("event", "emit", { event, payload: payload ?? null });
}

// The shell's file drop: files dragged from the desktop onto the window. The handlers of
// onFilesHovering and onFilesDropped receive { paths, position: { x, y } } (local file paths;
// the position in the window's CSS pixels); the handler of onFilesDropCancelled runs when the
// drag leaves the window or is given up. The page's own drop events, and its upload fields, keep
// working beside them. Each answers (a promise of) a function that stops listening.
export function onFilesHovering(handler) {
  return listenShellEvent("files-hovering", (message) => handler(message.payload));
}

export function onFilesDropped(handler) {
  return listenShellEvent("files-dropped", (message) => handler(message.payload));
}

export function onFilesDropCancelled(handler) {
  return listenShellEvent("files-drop-cancelled", () => handler());
}
