import { afterEach, beforeEach, describe, it } from "node:test";
import assert from "node:assert/strict";

import * as shell from "../src/shellBridge.js";

// A stand-in for the page script's bridge: it records each message and answers it the way the
// shell does, by calling the page function "_" + callback or "_" + error once.
function fakeShell(answer) {
  const sent = [];
  globalThis.__MEDLUNE__ = {
    post(message) {
      sent.push(structuredClone(message));
      const [ok, value] = answer(message);
      setImmediate(() => {
        const fn = globalThis[`_${ok ? message.callback : message.error}`];
        fn(value);
      });
    },
  };
  return sent;
}

function pageFunctions() {
  return Object.getOwnPropertyNames(globalThis).filter((name) => /^_\d+$/.test(name));
}

const answers = {
  "dialog/open": () => [true, "/home/u/cert.pem"],
  "dialog/save": (m) => [true, m.defaultPath === "abbrechen.pdf" ? null : `/home/u/${m.defaultPath}`],
  "fs/writeFile": () => [true, null],
  "notification/isPermissionGranted": () => [true, true],
  "app/version": () => [true, "0.2.7"],
  "process/relaunch": () => [true, null],
  "event/listen": () => [true, 7],
  "event/unlisten": () => [true, null],
  "event/emit": () => [true, null],
  "clipboard/readText": () => [false, "the `clipboard` module is not enabled"],
};

function shellAnswer(message) {
  if (message.__module === undefined) {
    return message.path === "/ok" ? [true, null] : [false, "Datei nicht gefunden."];
  }
  const answer = answers[`${message.__module}/${message.cmd}`];
  return answer ? answer(message) : [false, "not in this fake"];
}

describe("shellBridge", () => {
  let sent;
  beforeEach(() => {
    sent = fakeShell(shellAnswer);
  });
  afterEach(() => {
    delete globalThis.__MEDLUNE__;
    delete globalThis.Notification;
  });

  it("answers every call once and removes both one-shot functions", async () => {
    const calls = [
      [() => shell.appVersion(), "0.2.7"],
      [() => shell.notificationPermissionGranted(), true],
      [() => shell.pickFile({ title: "Zertifikat", filters: [{ name: "PEM", extensions: ["pem"] }] }), "/home/u/cert.pem"],
      [() => shell.pickSavePath("brief.pdf"), "/home/u/brief.pdf"],
      [() => shell.writeBytesToPath("/home/u/brief.pdf", new Uint8Array([0, 1, 255])), null],
      [() => shell.relaunchApp(), null],
      [() => shell.emitShellEvent("update-check"), null],
      [() => shell.invokeCommand("trust_imported_certificate", { path: "/ok" }), null],
    ];
    for (const [call, expected] of calls) {
      assert.deepEqual(await call(), expected);
      assert.deepEqual(pageFunctions(), []);
    }
    for (const message of sent) {
      assert.equal(typeof message.callback, "number");
      assert.equal(typeof message.error, "number");
      assert.notEqual(message.callback, message.error);
      assert.ok(message.callback >= 0 && message.callback <= 0xffffffff);
    }
  });

  it("has both one-shot functions on the global object from the call's return to its answer", async () => {
    const answered = shell.appVersion();
    const message = sent.at(-1);
    assert.deepEqual(pageFunctions().sort(), [`_${message.callback}`, `_${message.error}`].sort());
    assert.equal(await answered, "0.2.7");
    assert.deepEqual(pageFunctions(), []);
  });

  it("passes failures through the error function, also for the native command", async () => {
    await assert.rejects(shell.callShellModule("clipboard", "readText"), (text) => {
      assert.equal(text, "the `clipboard` module is not enabled");
      return true;
    });
    await assert.rejects(shell.invokeCommand("trust_imported_certificate", { path: "/x" }),
      (text) => text === "Datei nicht gefunden.");
    assert.deepEqual(pageFunctions(), []);
  });

  it("sends the fields that the shell reads", async () => {
    await shell.pickFile({ title: "Zertifikat", filters: [{ name: "PEM", extensions: ["pem", "crt"] }] });
    await shell.writeBytesToPath("/p", [3, 4]);
    await shell.invokeCommand("trust_imported_certificate", { path: "/ok", __module: "fs" });
    const [open, write, native] = sent;
    assert.deepEqual(
      { module: open.__module, cmd: open.cmd, title: open.title, filters: open.filters, multiple: open.multiple },
      { module: "dialog", cmd: "open", title: "Zertifikat", filters: [{ name: "PEM", extensions: ["pem", "crt"] }], multiple: false },
    );
    assert.deepEqual({ cmd: write.cmd, path: write.path, contents: write.contents }, { cmd: "writeFile", path: "/p", contents: [3, 4] });
    assert.equal(native.cmd, "trust_imported_certificate");
    assert.equal("__module" in native, false);
    assert.equal(native.path, "/ok");
  });

  it("saveBlobToFile asks first and writes exactly the blob's bytes", async () => {
    const bytes = new Uint8Array([37, 80, 68, 70, 0, 255]);
    assert.equal(await shell.saveBlobToFile(new Blob([bytes]), "export.pdf"), true);
    assert.deepEqual(sent.map((m) => m.cmd), ["save", "writeFile"]);
    assert.equal(sent[0].defaultPath, "export.pdf");
    assert.equal(sent[1].path, "/home/u/export.pdf");
    assert.deepEqual(sent[1].contents, Array.from(bytes));
  });

  it("saveBlobToFile writes nothing when the dialog is cancelled", async () => {
    assert.equal(await shell.saveBlobToFile(new Blob(["x"]), "abbrechen.pdf"), false);
    assert.deepEqual(sent.map((m) => m.cmd), ["save"]);
    assert.deepEqual(pageFunctions(), []);
  });

  it("rejects without leaving page functions when the page is not in the shell", async () => {
    delete globalThis.__MEDLUNE__;
    await assert.rejects(shell.appVersion(), /not running inside/);
    assert.deepEqual(pageFunctions(), []);
  });

  it("delivers events to a listener until it stops listening", async () => {
    const seen = [];
    const stop = await shell.listenShellEvent("update-status", (message) => seen.push(message.payload));
    const listen = sent.at(-1);
    assert.equal(listen.event, "update-status");
    const handler = globalThis[`_${listen.handler}`];
    assert.equal(typeof handler, "function");
    handler({ event: "update-status", id: 7, payload: "a" });
    handler({ event: "update-status", id: 7, payload: "b" });
    assert.deepEqual(seen, ["a", "b"]);
    await stop();
    assert.deepEqual({ cmd: sent.at(-1).cmd, eventId: sent.at(-1).eventId }, { cmd: "unlisten", eventId: 7 });
    assert.equal(globalThis[`_${listen.handler}`], undefined);
    assert.deepEqual(pageFunctions(), []);
  });

  it("a once-listener hears one event and then stops", async () => {
    const seen = [];
    await shell.listenShellEventOnce("update-available", (message) => seen.push(message.payload));
    const handler = globalThis[`_${sent.at(-1).handler}`];
    handler({ event: "update-available", id: 7, payload: 1 });
    handler({ event: "update-available", id: 7, payload: 2 });
    assert.deepEqual(seen, [1]);
    await new Promise((resolve) => setImmediate(resolve));
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(sent.at(-1).cmd, "unlisten");
    assert.deepEqual(pageFunctions(), []);
  });

  it("notifications go through the page's notification object", async () => {
    const made = [];
    globalThis.Notification = class {
      constructor(title, options) { made.push([title, options.body]); }
      static requestPermission() { return Promise.resolve("granted"); }
    };
    assert.equal(await shell.askNotificationPermission(), "granted");
    shell.showNotification("Neue Bestellung", "Frau M.");
    assert.deepEqual(made, [["Neue Bestellung", "Frau M."]]);
  });
});

describe("shellBridge file drop", () => {
  let sent;
  beforeEach(() => {
    sent = fakeShell(shellAnswer);
  });
  afterEach(() => {
    delete globalThis.__MEDLUNE__;
  });

  it("hands each listener its event's payload until it stops listening", async () => {
    const seen = [];
    const drop = { paths: ["/home/u/befund ä.pdf"], position: { x: 500, y: 450 } };
    const listeners = [
      ["files-hovering", shell.onFilesHovering, drop, drop],
      ["files-dropped", shell.onFilesDropped, drop, drop],
      ["files-drop-cancelled", shell.onFilesDropCancelled, null, undefined],
    ];
    for (const [event, listen, payload, expected] of listeners) {
      seen.length = 0;
      const stop = await listen((...args) => seen.push(args));
      const message = sent.at(-1);
      assert.deepEqual({ module: message.__module, cmd: message.cmd, event: message.event },
        { module: "event", cmd: "listen", event });
      globalThis[`_${message.handler}`]({ event, id: 7, payload });
      assert.deepEqual(seen, [expected === undefined ? [] : [expected]]);
      await stop();
      assert.equal(sent.at(-1).cmd, "unlisten");
      assert.deepEqual(pageFunctions(), []);
    }
  });
});
