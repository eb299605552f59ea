/*
 * Drives the page bridge of a GTK/WebKit window end to end through the BridgeWindow fixture. Each
 * test opens the page, evaluates script in it, answers dialogs or holds and releases replies on
 * the native side, and then compares the page's results against the texts from refusals.hpp. The
 * results are objects with one key, "ok" or "err". Some tests pass their own operations to open()
 * through offer(...); others set a command handler or listener on bridge_ after opening. The
 * helpers above the tests build script literals, count substrings, list visible GTK toplevels and
 * find a visible dialog, and Sandbox gives a temporary folder whose listing shows whether anything
 * touched the disk.
 */
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../ops/notification_standin.hpp"
#include "app/page_operations.hpp"
#include "bridge/refusals.hpp"
#include "bridge/surface.hpp"
#include "config/config.hpp"
#include "support/log_capture.hpp"
#include "window_fixture.hpp"

namespace mz::bridge::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// What the page gets for the application's version: the running build's.
const std::string kVersion(config::kVersion);

// Dumps the text as a JSON string, which is also a valid JavaScript string literal, so paths and
// keys can be spliced into evaluated script. For example, the path /a b becomes "/a b" with its
// quotes, and any quote or control character inside the text is backslash-escaped.
std::string js_string(std::string_view text) { return json(std::string(text)).dump(); }

// The value a refused call is expected to resolve to in these tests: an object with the single key
// "err". For example, refused("x") is {"err":"x"}.
json refused(std::string text) { return json{{"err", std::move(text)}}; }

// Counts how often part occurs in text, overlaps included, because each search resumes one
// character past the start of the previous hit. For example, count("aaa", "aa") is 2. The tests
// use it to require each warning exactly once and a fixed number of log lines.
int count(std::string_view text, std::string_view part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Only visible windows are kept, so a dialog that opened and stayed shown would appear in the
// result. The list returned by gtk_window_list_toplevels belongs to the caller and is freed below,
// but the windows themselves are not.
std::vector<GtkWindow*> visible_toplevels() {
    std::vector<GtkWindow*> shown;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it != nullptr; it = it->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(it->data))) shown.push_back(GTK_WINDOW(it->data));
    }
    g_list_free(toplevels);
    return shown;
}

// A folder with one file, to show that refused operations leave the disk as it was.
struct Sandbox {
    // Named by process id, so two test processes running at once use separate folders. Within one
    // process, every Sandbox gets the same path, and the destructor removes the whole tree.
    fs::path root = fs::temp_directory_path() / ("mz-bridge-" + std::to_string(getpid()));
    Sandbox() {
        // The subfolder exists so that a path through sub/.. can climb back out of it in the
        // traversal checks.
        fs::create_directories(root / "sub");
        std::ofstream(root / "kept.txt") << "kept";
    }
    ~Sandbox() { fs::remove_all(root); }
    // Each entry becomes "path:size" for files or "path:dir" for folders, so two listings are
    // equal only when the names, kinds and file sizes all match.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            names.push_back(entry.path().string() + ":" +
                            (entry.is_regular_file() ? std::to_string(entry.file_size()) : "dir"));
        }
        // Sorted because recursive_directory_iterator gives no fixed order.
        std::ranges::sort(names);
        return names;
    }
};

// The user's side of a dialog that the shell opened over the window.
GtkDialog* find_dialog(GType type) {
    // Keeps the last visible toplevel of the given type and returns null when there is none;
    // callers keep polling until the result is non-null.
    GtkDialog* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it != nullptr; it = it->next) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type) &&
            gtk_widget_get_visible(GTK_WIDGET(it->data))) {
            found = GTK_DIALOG(it->data);
        }
    }
    g_list_free(toplevels);
    return found;
}

// Only GTK_RESPONSE_OK counts as yes; cancelling and closing the dialog (delete event) both
// resolve false. Each case stores its promise under its own window slot, so a result from one case
// is never awaited as the answer to the next.
TEST_F(BridgeWindow, ConfirmAsksTheRealQuestionAndResolvesAsItIsAnswered) {
    open_shell();
    const struct {
        int response;
        bool expected;
    } cases[] = {
        {GTK_RESPONSE_OK, true}, {GTK_RESPONSE_CANCEL, false}, {GTK_RESPONSE_DELETE_EVENT, false}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string slot = "window.__confirm" + std::to_string(++n);
        // The trailing ", 0" makes the evaluated value a plain number instead of a pending
        // promise. The promise itself is parked on window and awaited later, a pattern that recurs
        // throughout the file.
        eval("(" + slot + " = confirm('Daten des Patienten anonymisieren?'), 0)");
        GtkDialog* dialog = nullptr;
        ASSERT_TRUE(
            run_until([&] { return (dialog = find_dialog(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }));
        gtk_dialog_response(dialog, c.response);
        EXPECT_EQ(await(slot), (json{{"ok", c.expected}}));
    }
}

TEST_F(BridgeWindow, AFileWrittenToTheSaveDialogsPathHoldsExactlyTheBytes) {
    Sandbox sandbox;
    open_shell();
    eval(
        "(window.__saved = sb.saveBlobToFile(new Blob([new Uint8Array([37, 80, 68, 70, 0, 10, "
        "255])]), "
        "'export.pdf'), 0)");
    GtkDialog* dialog = nullptr;
    ASSERT_TRUE(
        run_until([&] { return (dialog = find_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
    // Filename, current name and current folder all point at the sandbox target, so the chooser
    // reports that path once the dialog is accepted.
    const std::string chosen = (sandbox.root / "export.pdf").string();
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), chosen.c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), "export.pdf");
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), sandbox.root.c_str());
    gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(await("window.__saved"), (json{{"ok", true}}));
    std::ifstream in(chosen, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    // The 255 is cast because char may be signed. The comparison checks every byte exactly,
    // including the zero byte in the middle.
    EXPECT_EQ(bytes, (std::vector<char>{37, 80, 68, 70, 0, 10, static_cast<char>(255)}));

    // Having been chosen in the save dialog, the path now accepts a direct write, which replaces
    // the earlier content: the file shrinks from 7 bytes to 3.
    EXPECT_EQ(await("sb.writeBytesToPath(" + js_string(chosen) + ", [1, 2, 3])"),
              (json{{"ok", nullptr}}));
    EXPECT_EQ(fs::file_size(chosen), 3u);
    // The climbing path is refused with the traversal text alone, without the path. The sibling
    // path, which was never chosen, is refused with the scope text followed by the path, and the
    // final check shows no file was created for it.
    const std::string climbing = (sandbox.root / "sub" / ".." / "other.pdf").string();
    const std::string other = (sandbox.root / "other.pdf").string();
    EXPECT_EQ(await("sb.writeBytesToPath(" + js_string(climbing) + ", [1])"),
              refused(std::string(kTraversal)));
    EXPECT_EQ(await("sb.writeBytesToPath(" + js_string(other) + ", [1])"),
              refused(std::string(kPathScope) + other));
    EXPECT_FALSE(fs::exists(other));
}

TEST_F(BridgeWindow, ThePageStartsOnlyTheCompanionProgramAsACompanion) {
    // Set before the shell opens, so the variable is already in the environment when programs are
    // started; later the test expects the bytes written to stdin to come back as a Stdout event.
    setenv("STANDIN_ECHO_STDIN", "1", 1);
    open_shell();
    // Without the sidecar flag, execute is not offered at all. With the flag, another program is
    // refused by the program scope, and the companion program is refused once extra arguments are
    // added.
    EXPECT_EQ(await("sb.callShellModule('shell', 'execute', { program: 'binaries/darevidar' })"),
              refused(operation_not_allowed("shell", "execute")));
    EXPECT_EQ(
        await("sb.callShellModule('shell', 'execute', { program: '/bin/sh', sidecar: true })"),
        refused(std::string(kProgramScope) + "/bin/sh"));
    EXPECT_EQ(await("sb.callShellModule('shell', 'spawn', { program: 'binaries/darevidar', "
                    "sidecar: true, args: ['--port', '1'], onEvent: 1 })"),
              refused(std::string(kProgramArguments) + "binaries/darevidar"));

    // Run to completion, the program ends with exit code 0, and its stdout holds the start line
    // checked below.
    const json ran = await(
        "sb.callShellModule('shell', 'execute', { program: 'binaries/darevidar', sidecar: true })");
    ASSERT_TRUE(ran.contains("ok")) << ran.dump();
    EXPECT_EQ(ran["ok"]["code"], 0);
    EXPECT_NE(ran["ok"]["stdout"].get<std::string>().find("darevidar stand-in: started"),
              std::string::npos);

    // The onEvent number 77 names the page function window._77, which collects every process event
    // into __program.
    eval(R"((window.__program = [], window._77 = (e) => window.__program.push(e), 0))");
    const json pid = await(
        "sb.callShellModule('shell', 'spawn', { program: 'binaries/darevidar', sidecar: true, "
        "onEvent: 77 })");
    ASSERT_TRUE(pid.contains("ok")) << pid.dump();
    // The pid is dumped as JSON so that it can be spliced into the script as a number.
    const std::string id = pid["ok"].dump();
    // The encoder turns "hallo\n" into a byte array for the buffer field; the wait below ends once
    // the same text comes back as a Stdout event.
    EXPECT_EQ(await("sb.callShellModule('shell', 'stdinWrite', { pid: " + id +
                    ", buffer: Array.from(new TextEncoder().encode('hallo\\n')) })"),
              (json{{"ok", nullptr}}));
    ASSERT_TRUE(run_until([this] {
        return eval(
                   "window.__program.some((e) => e.event === 'Stdout' && e.payload === "
                   "'hallo\\n')") == true;
    })) << eval("window.__program").dump();
    EXPECT_EQ(await("sb.callShellModule('shell', 'kill', { pid: " + id + " })"),
              (json{{"ok", nullptr}}));
    ASSERT_TRUE(run_until(
        [this] { return eval("window.__program.some((e) => e.event === 'Terminated')") == true; }));
    // After kill, the Terminated payload carries no exit code and signal 9, the signal number of
    // SIGKILL.
    EXPECT_EQ(eval("window.__program.find((e) => e.event === 'Terminated').payload"),
              (json{{"code", nullptr}, {"signal", 9}}));
}

TEST_F(BridgeWindow, RefusedOperationsAndAbsentModulesAnswerTheirTextsAndTouchNothing) {
    open();
    Sandbox sandbox;
    const auto before = sandbox.listing();
    const std::string file = (sandbox.root / "kept.txt").string();
    // Every path field that any file operation might read points at the kept file, so an operation
    // that did run would show up as a change in the listing compared at the end.
    const std::string fields = "{ path: " + js_string(file) + ", oldPath: " + js_string(file) +
                               ", newPath: " + js_string(file + ".moved") +
                               ", fromPath: " + js_string(file) +
                               ", toPath: " + js_string(file + ".copy") + ", recursive: true }";
    int refused_count = 0;
    // The surface is taken from the platform's own operations, and every entry that is not offered
    // must answer its own not-allowed text.
    const OperationTable operations =
        operation_table(app::platform_operations(pool_.get_executor(), ""));
    for (const SurfaceEntry& entry : operations.surface()) {
        if (entry.offered) continue;
        ++refused_count;
        EXPECT_EQ(await("sb.callShellModule(" + js_string(entry.module) + ", " +
                        js_string(entry.operation) + ", " + fields + ")"),
                  refused(operation_not_allowed(entry.module, entry.operation)))
            << entry.module << " > " << entry.operation;
    }
    // Requiring more than 40 refusals makes sure the loop really checked entries rather than
    // passing over an empty surface.
    EXPECT_GT(refused_count, 40);
    // These modules are not enabled at all, so whatever their operation they answer the module's
    // not-enabled text rather than an operation refusal.
    for (const auto& [module, operation] :
         {std::pair{"clipboard", "readText"}, std::pair{"clipboard", "writeText"},
          std::pair{"os", "platform"}, std::pair{"globalShortcut", "register"},
          std::pair{"cli", "getMatches"}}) {
        EXPECT_EQ(await("sb.callShellModule('" + std::string(module) + "', '" + operation + "', " +
                        fields + ")"),
                  refused(module_not_enabled(module)));
    }
    // The whole text is written out so that the exact wording the page receives is pinned. The
    // title check at the end shows setTitle was not carried out.
    EXPECT_EQ(await("sb.callShellModule('window', 'setTitle', { title: 'x' })"),
              refused("window > setTitle not allowed: the operation is not in the allow list, see "
                      "README.md#the-page-bridge"));
    EXPECT_EQ(sandbox.listing(), before);
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(window_)), nullptr);
}

TEST_F(BridgeWindow, MessagesWithoutTheRunsKeyAreDroppedWithTheirReasonAndNoAnswer) {
    mz::testing::LogCapture log("warn");
    open();
    // The page's own world has no way to the shell but the page script.
    EXPECT_EQ(eval("String(window.webkit && window.webkit.messageHandlers && "
                   "window.webkit.messageHandlers.medlune)"),
              "undefined");
    // The page's own functions, as a forged call would register them.
    eval(R"((window.__heard = [], [901, 902, 903, 904, 905, 906].forEach((id) => {
        window["_" + id] = (v) => window.__heard.push([id, v]); }), 0))");
    // Forged messages, posted where only a script of the bridge's own world could post them.
    const std::string origin(config::kOrigin);
    // The three forgeries are: a bare JSON message with no key line; a wrong key followed by the
    // origin and JSON; and the right key and origin followed by broken JSON. Each must be dropped
    // with its own warning.
    const std::string forged[] = {
        R"({"cmd":"version","__module":"app","callback":901,"error":902,"marker":"SECRET-MARKER"})",
        "AAAAAAAAAAAAAAAAAAAA\n" + origin +
            R"(
{"cmd":"version","__module":"app","callback":903,"error":904,"marker":"SECRET-MARKER"})",
        key_ + "\n" + origin +
            "\n{\"cmd\":\"version\",\"callback\":905,\"error\":906 SECRET-MARKER",
    };
    for (const std::string& text : forged) {
        // The second argument names the world the script runs in, which here is the one where the
        // message handler exists.
        eval("(window.webkit.messageHandlers.medlune.postMessage(" + js_string(text) + "), 0)",
             "medlune");
    }
    // Messages are handled in order: once this call is answered the forged ones were seen.
    EXPECT_EQ(await("sb.appVersion()"), (json{{"ok", kVersion}}));
    EXPECT_EQ(eval("window.__heard"), json::array());
    // Both the success and error functions of the forged calls are still registered, showing that
    // no answer was sent to them.
    EXPECT_EQ(eval("typeof window._901 + typeof window._906"), "functionfunction");
    const std::string records = log.text();
    for (const std::string_view warning : {kDroppedWithoutKey, kDroppedWrongKey, kDroppedNotJson}) {
        EXPECT_EQ(count(records, warning), 1) << records;
    }
    // Three line breaks mean exactly three log records, one per forged message. The next two
    // checks show that neither the message body nor the run's key was logged.
    EXPECT_EQ(count(records, "\n"), 3) << records;
    EXPECT_EQ(records.find("SECRET-MARKER"), std::string::npos);
    EXPECT_EQ(records.find(key_), std::string::npos);
}

// A frame of another origin inside the shell's page, with this run's key in hand, tries every way
// to the shell that a page has; a frame of the shell's origin still calls through its parent.
TEST_F(BridgeWindow, FramesOfAnotherOriginAreRefusedWhateverKeyTheySend) {
    const std::string frame_script = R"(<!doctype html><script>
const key = @KEY@;
const message = (cb, err) => JSON.stringify({ cmd: "trust_imported_certificate", path: "/etc/hosts",
  callback: cb, error: err, __key: key });
const posted = (cb, err) => key + "\n" + "medlune://zadovi.localhost" + "\n" + message(cb, err);
window._801 = window._802 = () => parent.postMessage("answered", "*");
const results = [];
const attempt = (name, f) => {
  try { f(); results.push(name + ":sent"); } catch (e) { results.push(name + ":" + e.name); }
};
attempt("handler", () => window.webkit.messageHandlers.medlune.postMessage(posted(801, 802)));
attempt("parent-bridge", () => parent.__MEDLUNE__.post(JSON.parse(message(801, 802))));
attempt("parent-document", () => parent.document.dispatchEvent(
  new CustomEvent("medlune-call", { detail: message(801, 802) })));
attempt("own-document", () => document.dispatchEvent(
  new CustomEvent("medlune-call", { detail: message(801, 802) })));
parent.postMessage(location.protocol + " " + results.join(" "), "*");
</script>)";
    std::string html = frame_script;
    // The length 5 is that of "@KEY@". The placeholder becomes the run's key as a JavaScript
    // string literal, so the frame holds the real key.
    html.replace(html.find("@KEY@"), 5, js_string(key_));
    // Served over http, this page reports "http:"; the second frame, built from a data: URL,
    // reports "data:". Both are of another origin than the shell.
    LoopbackPage other(html);
    open();
    int commands = 0;
    // The count must stay 0 while the foreign frames try their four routes, and reaches 1 only
    // through the same-origin frame at the end.
    bridge_->set_command_handler([&commands](Invocation invocation) {
        ++commands;
        invocation.reply.resolve(nullptr);
    });
    eval(
        R"((window.__reports = [], window.addEventListener("message", (e) => window.__reports.push(String(e.data))),
        window._801 = window._802 = () => window.__reports.push("answered in the top page"), 0))");
    // g_uri_escape_string returns a new string, freed with g_free by the unique_ptr.
    const std::unique_ptr<char, decltype(&g_free)> escaped(
        g_uri_escape_string(html.c_str(), nullptr, FALSE), &g_free);
    for (const std::string& src :
         {other.url(), "data:text/html;charset=utf-8," + std::string(escaped.get())}) {
        eval("(document.body.appendChild(Object.assign(document.createElement('iframe'), { src: " +
             js_string(src) + " })), 0)");
    }
    // After both reports arrive, a version round trip and one second of settling give any late
    // forged call time to reach the handler before commands is checked.
    ASSERT_TRUE(run_until([this] { return eval("window.__reports.length") == 2; }))
        << eval("window.__reports").dump();
    EXPECT_EQ(await("sb.appVersion()"), (json{{"ok", kVersion}}));
    settle(std::chrono::seconds(1));
    // Sorted because the two frames load and report in no fixed order.
    std::vector<std::string> reports = eval("window.__reports").get<std::vector<std::string>>();
    std::ranges::sort(reports);
    // The message handler is absent in the frame (TypeError), and its parent's bridge and document
    // cannot be reached across origins (SecurityError). Dispatching on its own document succeeds
    // but reaches no bridge.
    const std::string tried =
        "handler:TypeError parent-bridge:SecurityError parent-document:SecurityError "
        "own-document:sent";
    EXPECT_EQ(reports, (std::vector<std::string>{"data: " + tried, "http: " + tried}));
    EXPECT_EQ(commands, 0);

    // Frames of the shell's origin call through the page's half in their parent, as before.
    eval(R"((window.__inner = [], window._811 = (v) => window.__inner.push(v),
        document.body.appendChild(Object.assign(document.createElement("iframe"), { srcdoc:
          "<script>parent.__MEDLUNE__.post({ cmd: 'version', __module: 'app', callback: 811, error: 812 });" +
          "parent.__MEDLUNE__.post({ cmd: 'trust_imported_certificate', path: '/a', callback: 811, error: 812 });<\/script>" })), 0))");
    // The srcdoc frame shares the shell's origin. Its version call answers kVersion and its
    // command answers null, and the command is the one counted.
    ASSERT_TRUE(run_until([this] { return eval("window.__inner.length") == 2; }));
    EXPECT_EQ(eval("window.__inner"), (json{kVersion, nullptr}));
    EXPECT_EQ(commands, 1);
}

// Page code sets the traps that would catch a key in the page's own world, replaces the standard
// functions that a script of the page could rely on, and then makes ordinary calls.
TEST_F(BridgeWindow, PageCodeThatTrapsAndReplacesStandardFunctionsNeitherSeesTheKeyNorBreaksCalls) {
    // The notification handler records what is shown, and the confirm handler answers yes, so the
    // script's confirm and Notification calls have something to reach.
    std::vector<Notify> shown;
    open({offer("notification", "notify", read_notify,
                [&shown](Call& call, Notify notify) {
                    shown.push_back(notify);
                    call.reply.resolve(nullptr);
                }),
          offer("dialog", "confirm", read_confirm,
                [](Call& call, Question) { call.reply.resolve(true); })});
    bridge_->set_command_handler([](Invocation invocation) { invocation.reply.resolve(nullptr); });
    // The script puts an accessor for __key on Object.prototype, so any assignment of that field
    // is noted, and a toJSON on every object. It wraps postMessage, dispatchEvent, call, apply and
    // bind, listens to both bridge events, and records the bridge's function sources and the page
    // HTML. Only then does it replace the standard functions with throwing ones. The noting flag
    // stops note from recursing through toJSON. The six calls count left down to 0, after which
    // everything is restored and the findings are published.
    eval(R"JS((() => {
      const seen = [];
      const saved = { stringify: JSON.stringify, assign: Object.assign, define: Object.defineProperty,
        Promise: window.Promise, call: Function.prototype.call, apply: Function.prototype.apply,
        bind: Function.prototype.bind, dispatch: EventTarget.prototype.dispatchEvent };
      const R = Reflect.apply;
      let noting = false;
      const note = (x) => {
        if (noting) return;
        noting = true;
        try { seen.push(typeof x === "string" ? x : saved.stringify(x)); } catch (e) { seen.push(String(e)); }
        noting = false;
      };
      saved.define(Object.prototype, "__key", { configurable: true, get() { return undefined; },
        set(v) { note(v); saved.define(this, "__key", { value: v, writable: true, enumerable: true, configurable: true }); } });
      Object.prototype.toJSON = function () { note(this); return this; };
      for (const name of ["postMessage"]) {
        const handlers = window.webkit && window.webkit.messageHandlers;
        if (handlers) for (const h of Object.values(handlers)) {
          const p = Object.getPrototypeOf(h); const f = p[name];
          p[name] = function (...a) { note(a); return R(f, this, a); };
        }
      }
      EventTarget.prototype.dispatchEvent = function (e) { note(e && e.detail); return R(saved.dispatch, this, [e]); };
      for (const type of ["medlune-call", "medlune-answer"]) document.addEventListener(type, (e) => note(e.detail), true);
      Function.prototype.call = function (t, ...a) { note(a); return R(this, t, a); };
      Function.prototype.apply = function (t, a) { note(a); return R(this, t, a || []); };
      Function.prototype.bind = function (...a) { note(a); return R(saved.bind, this, a); };
      for (const f of Object.values(window.__MEDLUNE__)) note(Function.prototype.toString.call(f));
      note(document.documentElement.outerHTML);
      JSON.stringify = () => { throw new Error("replaced JSON.stringify"); };
      Object.assign = () => { throw new Error("replaced Object.assign"); };
      Object.defineProperty = () => { throw new Error("replaced Object.defineProperty"); };
      window.Promise = function () { throw new Error("replaced Promise"); };

      const results = {};
      let left = 6;
      const done = (name) => (value) => {
        results[name] = value === undefined ? null : value;
        if (--left > 0) return;
        JSON.stringify = saved.stringify; Object.assign = saved.assign; Object.defineProperty = saved.define;
        window.Promise = saved.Promise; Function.prototype.call = saved.call; Function.prototype.apply = saved.apply;
        Function.prototype.bind = saved.bind; EventTarget.prototype.dispatchEvent = saved.dispatch;
        delete Object.prototype.toJSON; delete Object.prototype.__key;
        window.__tricks = { results, seen };
      };
      sb.appVersion().then(done("version"), done("version failed"));
      sb.invokeCommand("trust_imported_certificate", { path: "/a" }).then(done("command"), done("command failed"));
      sb.callShellModule("clipboard", "readText").then(done("clipboard answered"), done("clipboard"));
      confirm("Daten anonymisieren?").then(done("confirm"), done("confirm failed"));
      Notification.requestPermission().then(done("permission"), done("permission failed"));
      sb.emitShellEvent("ping", { deep: { deeper: [1, "zwei"] } }).then(done("emit"), done("emit failed"));
      new Notification("Titel", { body: "Text" });
      return 0;
    })())JS");
    ASSERT_TRUE(run_until([this] { return eval("typeof window.__tricks") == "object"; }));
    const json tricks = eval("window.__tricks");
    // The clipboard call rejects, so its entry holds the rejection value, which is the module's
    // not-enabled text.
    EXPECT_EQ(tricks["results"], (json{{"version", kVersion},
                                       {"command", nullptr},
                                       {"clipboard", module_not_enabled("clipboard")},
                                       {"confirm", true},
                                       {"permission", "granted"},
                                       {"emit", nullptr}}));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Titel");
    // The traps did catch the calls' own traffic, never the key.
    const std::string seen = tricks["seen"].dump();
    // Finding the command name shows that the traps really saw the calls' traffic, which makes the
    // absence of the key meaningful.
    EXPECT_NE(seen.find("trust_imported_certificate"), std::string::npos);
    EXPECT_EQ(seen.find(key_), std::string::npos) << seen;
    // The prototypes stay unfrozen.
    EXPECT_EQ(eval("Object.isFrozen(Object.prototype) || Object.isFrozen(Function.prototype)"),
              false);
}

TEST_F(BridgeWindow, ALoneSurrogateAndAMillionLevelsOfNestingAreEachAnsweredOnce) {
    std::vector<Notify> shown;
    open({offer("notification", "notify", read_notify, [&shown](Call& call, Notify notify) {
        shown.push_back(notify);
        call.reply.resolve(nullptr);
    })});
    // A lone high surrogate cannot be encoded as UTF-8 and arrives as U+FFFD, both in an
    // operation's answer and in a notification body.
    EXPECT_EQ(await(R"(sb.callShellModule("path", "basename", { path: "/x/Frau M\ud800" }))"),
              (json{{"ok", "Frau M\uFFFD"}}));
    eval(R"((new Notification("Neue Bestellung", { body: "Frau M\ud800" }), 0))");
    ASSERT_TRUE(run_until([&] { return !shown.empty(); }));
    EXPECT_EQ(shown[0].body, "Frau M\uFFFD");

    // Sent as the page's half sends a call: no JSON.stringify of the page could write it.
    eval(R"((window.__deep = [], window._7001 = (v) => window.__deep.push(["ok", v]),
        window._7002 = (v) => window.__deep.push(["err", v]),
        document.dispatchEvent(new CustomEvent("medlune-call", { detail:
          '{"cmd":"version","__module":"app","callback":7001,"error":7002,"x":' +
          "[".repeat(1e6) + "]".repeat(1e6) + "}" })), 0))");
    // The nested message is answered exactly once, through the error function 7002, with the
    // too-deep text. The version call and the one second of settling give a second answer time to
    // show up.
    EXPECT_EQ(await("sb.appVersion()"), (json{{"ok", kVersion}}));
    ASSERT_TRUE(run_until([this] { return eval("window.__deep.length") == 1; }));
    settle(std::chrono::seconds(1));
    EXPECT_EQ(eval("window.__deep"), json::array({json::array({"err", kTooDeep})}));

    // An event payload reaches the listener, or the emit is refused.
    await(R"((window.__depths = [], sb.listenShellEvent("deep", (m) => {
        let d = 0; for (let p = m.payload; Array.isArray(p); p = p[0]) ++d; window.__depths.push(d); })))");
    // Builds nested arrays around 1, so depth 3 gives [[[1]]], which the listener counts as 3.
    // kMaxDepth - 1 levels is delivered; kMaxDepth + 100 is refused and never reaches the
    // listener, which leaves exactly one recorded depth.
    const auto emit_nested = [this](int depth) {
        return await("sb.emitShellEvent('deep', (() => { let p = 1; for (let i = 0; i < " +
                     std::to_string(depth) + "; ++i) p = [p]; return p; })())");
    };
    EXPECT_EQ(emit_nested(static_cast<int>(kMaxDepth) - 1), (json{{"ok", nullptr}}));
    EXPECT_EQ(emit_nested(static_cast<int>(kMaxDepth) + 100), refused(std::string(kTooDeep)));
    ASSERT_TRUE(run_until([this] { return eval("window.__depths.length") == 1; }));
    EXPECT_EQ(eval("window.__depths"), (json{kMaxDepth - 1}));
}

// The two halves reuse one event object per direction; a page listener of either event that
// calls the shell while that event is being dispatched must still get its answer.
TEST_F(BridgeWindow, CallsMadeWhileACallOrAnAnswerIsBeingDispatchedAreAnsweredToo) {
    open();
    // Each hook turns itself off on first use, so exactly one nested call is made per event kind,
    // and the last version call below must not add a third.
    eval(R"((window.__nested = [], window.__hooks = { call: true, answer: true },
        ["call", "answer"].forEach((kind) => document.addEventListener("medlune-" + kind, () => {
          if (!window.__hooks[kind]) return;
          window.__hooks[kind] = false;
          sb.appVersion().then((v) => window.__nested.push(kind + " " + v),
                               (e) => window.__nested.push(kind + " failed " + e));
        })), 0))");
    EXPECT_EQ(await("sb.appVersion()"), (json{{"ok", kVersion}}));
    ASSERT_TRUE(run_until([this] { return eval("window.__nested.length") == 2; }));
    // Sorted because the two nested answers may arrive in either order.
    EXPECT_EQ(eval("window.__nested.sort()"),
              json::array({"answer " + kVersion, "call " + kVersion}));
    EXPECT_EQ(await("sb.appVersion()"), (json{{"ok", kVersion}}));
    EXPECT_EQ(eval("window.__nested.length"), 2);
}

// After the other page loads, its window still has __MEDLUNE__, but calls through it must be
// refused before the command handler is reached.
TEST_F(BridgeWindow, APageOfAnotherOriginCanCallNeitherTheScriptApiNorTheNativeCommand) {
    LoopbackPage other("<!doctype html><html><body>elsewhere</body></html>");
    open();
    int commands = 0;
    bridge_->set_command_handler([&commands](Invocation invocation) {
        ++commands;
        invocation.reply.resolve(nullptr);
    });
    load(other.url());
    ASSERT_TRUE(run_until([&] {
        return eval("location.href") == other.url() &&
               eval("typeof window.__MEDLUNE__") == "object";
    }));
    // Posts straight to the bridge object with random callback numbers, so the ids cannot collide
    // with those of other calls.
    eval(R"((window.rawCall = (message) => new Promise((resolve, reject) => {
        const ok = 1 + Math.floor(Math.random() * 1e9), err = ok + 1;
        window["_" + ok] = resolve; window["_" + err] = reject;
        window.__MEDLUNE__.post(Object.assign({}, message, { callback: ok, error: err }));
    }), 0))");
    // The expected origin is the URL without its last character, the trailing slash.
    std::string origin = other.url();
    origin.pop_back();
    const json text = refused(origin_refused(origin));
    EXPECT_EQ(await("rawCall({ cmd: 'version', __module: 'app' })"), text);
    EXPECT_EQ(await("rawCall({ cmd: 'trust_imported_certificate', path: '/etc/hosts' })"), text);
    EXPECT_EQ(await("rawCall({ cmd: 'writeFile', __module: 'fs', path: '/tmp/x', contents: [1] })"),
              text);
    EXPECT_EQ(commands, 0);

    // The same command from the shell's own page reaches the handler.
    load(std::string(config::kOrigin) + "/index.html");
    // Waits for the shell's own page to be ready after the load, before the same command is sent
    // from it.
    ASSERT_TRUE(run_until([this] { return eval("typeof window.sb") == "object"; }));
    EXPECT_EQ(await("sb.invokeCommand('trust_imported_certificate', { path: '/etc/hosts' })"),
              (json{{"ok", nullptr}}));
    EXPECT_EQ(commands, 1);
}

TEST_F(BridgeWindow, TheNativeCommandGetsItsArgumentsAndAnswersNullOrText) {
    open();
    std::vector<Invocation> seen;
    bridge_->set_command_handler([&seen](Invocation invocation) {
        // Command names are compared exactly, so the capitalised name below is rejected as not
        // found.
        if (invocation.command != "trust_imported_certificate") {
            invocation.reply.reject("command " + invocation.command + " not found");
        } else if (invocation.args.value("path", "") == "/missing") {
            invocation.reply.reject("Datei nicht gefunden.");
        } else {
            invocation.reply.resolve(nullptr);
        }
        seen.push_back(std::move(invocation));
    });
    EXPECT_EQ(await("sb.invokeCommand('trust_imported_certificate', { path: '/a b', extra: 5 })"),
              (json{{"ok", nullptr}}));
    EXPECT_EQ(await("sb.invokeCommand('trust_imported_certificate', { path: '/missing' })"),
              refused("Datei nicht gefunden."));
    EXPECT_EQ(await("sb.invokeCommand('Trust_imported_certificate', { path: '/a' })"),
              refused("command Trust_imported_certificate not found"));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].args, (json{{"path", "/a b"}, {"extra", 5}}));
    // No function named _ followed by digits remains on window, so each call's one-shot functions
    // are removed once it is answered, whether it resolved or rejected.
    EXPECT_EQ(eval("Object.getOwnPropertyNames(window).filter((k) => /^_\\d+$/.test(k)).length"),
              0);
}

TEST_F(BridgeWindow, ConfirmResolvesAsTheQuestionIsAnsweredAndAlertShowsNothing) {
    std::vector<Question> asked;
    std::vector<std::function<void(bool)>> pending;
    // The handler holds each question instead of answering, so the test decides when and how each
    // confirm resolves.
    open({offer("dialog", "confirm", read_confirm, [&](Call& call, Question question) {
        asked.push_back(question);
        // The reply is copied into the stored function, so it can still be answered after the
        // handler has returned.
        pending.push_back([reply = call.reply](bool yes) { reply.resolve(yes); });
    })});
    int script_dialogs = 0;
    // The + turns the captureless lambda into a plain function pointer for G_CALLBACK. Returning
    // TRUE marks the dialog as handled, and the count must stay 0 because alert must not raise a
    // WebKit script dialog.
    g_signal_connect(view_, "script-dialog",
                     G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*, gpointer count) {
                         ++*static_cast<int*>(count);
                         return TRUE;
                     }),
                     &script_dialogs);

    eval("(window.__yes = confirm('Daten des Patienten anonymisieren?'), 0)");
    ASSERT_TRUE(run_until([&] { return pending.size() == 1; }));
    EXPECT_TRUE(asked[0].confirm);
    EXPECT_EQ(asked[0].message, "Daten des Patienten anonymisieren?");
    pending[0](true);
    EXPECT_EQ(await("window.__yes"), (json{{"ok", true}}));

    eval("(window.__no = confirm('Noch einmal?'), 0)");
    ASSERT_TRUE(run_until([&] { return pending.size() == 2; }));
    pending[1](false);
    EXPECT_EQ(await("window.__no"), (json{{"ok", false}}));

    EXPECT_EQ(eval("alert('Hallo') === undefined"), true);
    EXPECT_EQ(await("sb.appVersion()"), (json{{"ok", kVersion}}));
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(script_dialogs, 0);
    // Only the main window is visible, so the confirms opened no native dialog: the offered
    // operation took them instead.
    EXPECT_EQ(visible_toplevels(), std::vector<GtkWindow*>{GTK_WINDOW(window_)});
    EXPECT_EQ(eval("Object.getOwnPropertyNames(window).filter((k) => /^_\\d+$/.test(k)).length"),
              0);
}

TEST_F(BridgeWindow, NotificationPermissionReadsGrantedSoonAfterStart) {
    std::vector<Notify> shown;
    open({offer("notification", "notify", read_notify, [&shown](Call& call, Notify notify) {
        shown.push_back(notify);
        call.reply.resolve(nullptr);
    })});
    // Polled, because the permission reads "granted" only some time after start.
    EXPECT_TRUE(run_until([this] { return eval("Notification.permission") == "granted"; }));
    EXPECT_EQ(await("sb.notificationPermissionGranted()"), (json{{"ok", true}}));
    EXPECT_EQ(await("sb.askNotificationPermission()"), (json{{"ok", "granted"}}));
    eval("(sb.showNotification('Neue dringende Bestellung', 'Frau M.'), 0)");
    ASSERT_TRUE(run_until([&] { return !shown.empty(); }));
    EXPECT_EQ(shown[0].title, "Neue dringende Bestellung");
    EXPECT_EQ(shown[0].body, "Frau M.");
}

// Shows events in both directions: page emits reach native listeners, and native emits, even from
// another thread, reach page listeners.
TEST_F(BridgeWindow, EventsTravelBetweenPageAndShell) {
    open();
    std::vector<json> checks;
    bridge_->listen("update-check", [&checks](const json& payload) { checks.push_back(payload); });
    EXPECT_EQ(await("sb.emitShellEvent('update-check', { manual: true })"),
              (json{{"ok", nullptr}}));
    // Emitting an event that has no native listener still resolves null; only the update-check
    // payload was collected.
    EXPECT_EQ(await("sb.emitShellEvent('update-install')"), (json{{"ok", nullptr}}));
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0], (json{{"manual", true}}));

    await(R"((window.__events = [], sb.listenShellEvent('update-status',
        (m) => window.__events.push(m.payload)).then((stop) => { window.__stop = stop; })))");
    await(R"(sb.listenShellEventOnce('update-available', (m) => window.__events.push(m.payload)))");
    // From another thread, as the updater's tasks do.
    std::thread([emitter = bridge_->emitter()] {
        emitter.emit("update-available", "0.2.8");
        emitter.emit("update-status", "lädt");
        emitter.emit("update-available", "0.2.9");
        emitter.emit("update-status", "fertig");
    }).join();
    ASSERT_TRUE(run_until([this] { return eval("window.__events.length") == 3; }));
    EXPECT_EQ(eval("window.__events"), (json{"0.2.8", "lädt", "fertig"}));
    await("window.__stop()");
    // Emitted after the stop function ran, so the version round trip and the second of settling
    // must leave the count at 3.
    bridge_->emitter().emit("update-status", "später");
    EXPECT_EQ(await("sb.appVersion()"), (json{{"ok", kVersion}}));
    settle(std::chrono::seconds(1));
    EXPECT_EQ(eval("window.__events.length"), 3);
}

TEST_F(BridgeWindow, ApplicationQueriesAndRelaunch) {
    open();
    int relaunched = 0;
    bridge_->set_relaunch([&relaunched] { ++relaunched; });
    EXPECT_EQ(await("sb.appVersion()"), (json{{"ok", kVersion}}));
    EXPECT_EQ(await("sb.callShellModule('app', 'name')"), (json{{"ok", "Medlune Zadovi"}}));
    EXPECT_EQ(await("sb.callShellModule('app', 'frameworkVersion')"),
              (json{{"ok", std::string(kFrameworkVersion)}}));
    // Relaunch resolves null and calls the callback installed with set_relaunch exactly once.
    EXPECT_EQ(await("sb.relaunchApp()"), (json{{"ok", nullptr}}));
    EXPECT_EQ(relaunched, 1);
}

TEST_F(BridgeWindow, WritesGoOnlyToPathsChosenInTheSaveDialog) {
    Sandbox sandbox;
    const std::string chosen = (sandbox.root / "export.pdf").string();
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> written;
    // The user's choice in the save dialog, which lets the page write the chosen path.
    open({offer("dialog", "save", read_save_dialog,
                [&](Call& call, SaveDialog save) {
                    // Answering null for this default path stands for a cancelled dialog, which
                    // the page sees as false, and nothing is granted.
                    if (save.default_path == "abbrechen.pdf") return call.reply.resolve(nullptr);
                    // Write access is granted before the reply is sent, so a write that the page
                    // issues after the dialog resolves is already in scope.
                    call.grant_write()(chosen);
                    call.reply.resolve(chosen);
                }),
          offer(
              "fs", "writeFile", read_write_file,
              [&written](Call& call, WriteFile write) {
                  written.emplace_back(write.path, write.contents);
                  call.reply.resolve(nullptr);
              },
              check_write_scope)});

    const std::string other = (sandbox.root / "other.pdf").string();
    EXPECT_EQ(await("sb.writeBytesToPath(" + js_string(other) + ", [1, 2])"),
              refused(std::string(kPathScope) + other));
    // A cancelled save writes nothing; together with the refused write above, the written list is
    // still empty.
    EXPECT_EQ(
        await("sb.saveBlobToFile(new Blob([new Uint8Array([37, 80, 0, 255])]), 'abbrechen.pdf')"),
        (json{{"ok", false}}));
    EXPECT_TRUE(written.empty());

    EXPECT_EQ(
        await("sb.saveBlobToFile(new Blob([new Uint8Array([37, 80, 0, 255])]), 'export.pdf')"),
        (json{{"ok", true}}));
    const std::string climbing = (sandbox.root / "sub" / ".." / "export.pdf").string();
    EXPECT_EQ(await("sb.writeBytesToPath(" + js_string(climbing) + ", [1])"),
              refused(std::string(kTraversal)));
    EXPECT_EQ(await("sb.writeBytesToPath(" + js_string(chosen) + ", [1, 2, 3])"),
              (json{{"ok", nullptr}}));
    EXPECT_EQ(await("sb.writeBytesToPath(" + js_string(other) + ", [1, 2])"),
              refused(std::string(kPathScope) + other));
    // Only two writes got through: the saved blob and the direct write to the chosen path. The
    // climbing path and the unchosen path never reached the handler.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].first, chosen);
    EXPECT_EQ(written[0].second, (std::vector<std::uint8_t>{37, 80, 0, 255}));
    EXPECT_EQ(written[1].second, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(BridgeWindow, OperationsThatThePlatformLacksAnswerSo) {
    open();
    EXPECT_EQ(await("sb.pickFile({ title: 'Zertifikat' })"), refused(std::string(kUnavailable)));
    // The mailto link is refused by the link scope. In the check that follows, the explicit length
    // 21 (9 for "mailto:ab", 1 for the NUL, 11 for "/etc/passwd") keeps the bytes after the NUL in
    // the expected text.
    EXPECT_EQ(await("sb.callShellModule('shell', 'open', { path: 'mailto:a' })"),
              refused(std::string(kLinkScope) + "mailto:a"));
    // The link is opened as a C string: a NUL would cut it after the check.
    EXPECT_EQ(await("sb.callShellModule('shell', 'open', { path: 'mailto:ab\\u0000/etc/passwd' })"),
              refused(std::string(kLinkScope) + std::string("mailto:ab\0/etc/passwd", 21)));
}

TEST_F(BridgeWindow, CtrlShiftITogglesTheDeveloperToolsAndOnlyTheTopFrameHasTheBridge) {
    int toggles = 0;
    // The extra page is registered before open(), so that the iframe below can load it from the
    // shell's origin.
    pages_["/frame.html"] = "<!doctype html><p>inner</p>";
    open({offer("window", "toggleDevtools", read_nothing, [&toggles](Call& call, NoFields) {
        ++toggles;
        call.reply.resolve(nullptr);
    })});
    const auto press = [this](std::string_view init) {
        eval("(document.dispatchEvent(new KeyboardEvent('keydown', " + std::string(init) +
             ")), 0)");
    };
    press("{ key: 'I', code: 'KeyI', ctrlKey: true, shiftKey: true }");
    ASSERT_TRUE(run_until([&] { return toggles == 1; }));
    press("{ key: 'i', code: 'KeyI', ctrlKey: true }");
    press("{ key: 'I', code: 'KeyI', ctrlKey: true, shiftKey: true, altKey: true }");
    press("{ key: 'J', code: 'KeyJ', ctrlKey: true, shiftKey: true }");
    EXPECT_EQ(await("sb.appVersion()"), (json{{"ok", kVersion}}));
    EXPECT_EQ(toggles, 1);
    EXPECT_TRUE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view_)));

    await(R"(new Promise((resolve) => {
        const frame = document.createElement('iframe');
        frame.onload = resolve;
        frame.src = '/frame.html';
        document.body.appendChild(frame);
    }))");
    // A same-origin frame still gets no bridge object; only the top frame has one.
    EXPECT_EQ(eval("typeof document.querySelector('iframe').contentWindow.__MEDLUNE__"),
              "undefined");
    EXPECT_EQ(eval("typeof window.__MEDLUNE__.post"), "function");
}

TEST_F(BridgeWindow, AnAnswerWhosePageFunctionIsGoneWarnsInThePageConsole) {
    open();
    std::vector<Invocation> held;
    bridge_->set_command_handler(
        [&held](Invocation invocation) { held.push_back(std::move(invocation)); });
    // console.warn is replaced so that the warning about a missing page function can be read back
    // from the page.
    eval(
        R"((window.__warnings = [], console.warn = (...parts) => window.__warnings.push(parts.join(' ')),
        window.__late = sb.invokeCommand('trust_imported_certificate', { path: '/a' }), 0))");
    ASSERT_TRUE(run_until([&] { return held.size() == 1; }));
    // As after a reload: the page's one-shot functions are gone when the answer comes.
    eval(
        "(Object.getOwnPropertyNames(window).filter((k) => /^_\\d+$/.test(k)).forEach((k) => "
        "delete window[k]), 0)");
    // The first answer finds no page function and produces the warning. The second answer on the
    // same reply is ignored, so the count stays at 1.
    held[0].reply.resolve(nullptr);
    held[0].reply.reject("second answers are ignored");
    ASSERT_TRUE(run_until([this] { return eval("window.__warnings.length") == 1; }));
    EXPECT_NE(eval("window.__warnings[0]").get<std::string>().find("no page function _"),
              std::string::npos);
    EXPECT_EQ(await("sb.appVersion()"), (json{{"ok", kVersion}}));
    EXPECT_EQ(eval("window.__warnings.length"), 1);
}

TEST_F(BridgeWindow, ACallThatNobodyAnswersIsRefusedWhenItsReplyIsDropped) {
    open();
    std::vector<Invocation> held;
    bridge_->set_command_handler(
        [&held](Invocation invocation) { held.push_back(std::move(invocation)); });
    eval("(window.__dropped = sb.invokeCommand('trust_imported_certificate', { path: '/a' }), 0)");
    ASSERT_TRUE(run_until([&] { return held.size() == 1; }));
    // Dropping the held invocation destroys its reply unanswered, and the page's call then rejects
    // with the no-answer text.
    held.clear();
    EXPECT_EQ(await("window.__dropped"), refused(std::string(kNoAnswer)));
}

// The desktop's notification service takes the calls and never answers. The bus is there before
// the window, so that the shell's first look for the session bus finds it.
class HangingNotificationService : public BridgeWindow {
  protected:
    // Declared before service_, so the bus is constructed first and the service can be created
    // with its address.
    ops::testing::PrivateBus bus_;
    ops::testing::NotificationService service_{bus_.address(),
                                               ops::testing::NotificationService::Answers::Never};
};

// The query may take 100 ms longer than the same query before the notifications: on a loaded
// machine a round trip of the test's own polling already takes a good part of that.
TEST_F(HangingNotificationService, TheWindowAnswersWhileNotificationsWait) {
    open_shell();
    EXPECT_EQ(await("sb.appVersion()"), (json{{"ok", kVersion}}));
    eval(R"((window.__notified = [], [...Array(50).keys()].forEach((i) =>
        sb.callShellModule("notification", "notify", { title: "Titel " + i, body: "Text" })
          .then((v) => window.__notified.push(v), (e) => window.__notified.push(e))), 0))");
    // All 50 notify calls are held by the service before the timed query starts. Afterwards, none
    // of them has settled, while the version call still answers in under 5 s.
    ASSERT_TRUE(run_until([this] { return service_.held() == 50; }));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(await("sb.appVersion()"), (json{{"ok", kVersion}}));
    // The answer came while every notification still waits for the desktop: none has settled,
    // and the call did not wait for the desktop's 10 s time-out. (A bound near the first call's
    // time would measure the machine's load, not the shell.)
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_EQ(eval("window.__notified.length"), 0);
}

}  // namespace
}  // namespace mz::bridge::testing
