/*
 * Tests the bridge's logic without a web view. It covers the run key and its encoding, the scope
 * checks, the field reader's error texts and the order in which evaluate() judges a posted
 * message. It also covers the surface of offered and refused operations, the page script texts,
 * the mending of bad message text and the path operations. Messages are built with message() and
 * wrapped by posted() in the key, origin and body envelope. evaluate() then judges them against
 * shell_operations(), the shell's full table, built once. Each outcome is a Drop, Refuse,
 * NativeCall or OperationCall, and the tests check which one and what it carries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <array>
#include <asio/io_context.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/page_operations.hpp"
#include "bridge/bridge.hpp"
#include "bridge/key.hpp"
#include "bridge/message.hpp"
#include "bridge/page_script.hpp"
#include "bridge/path_calls.hpp"
#include "bridge/refusals.hpp"
#include "bridge/scope.hpp"
#include "bridge/surface.hpp"
#include "config/config.hpp"
#include "envelope.hpp"
#include "fields/fields.hpp"

namespace mz::bridge {
namespace {

using nlohmann::json;

// The 85 characters of the Z85 alphabet; every character of a key must be among them, checked with
// find_first_not_of.
constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

TEST(BridgeKey, EncodesTheZ85ReferenceVector) {
    // Z85 turns each group of four bytes into five characters, so these eight bytes give ten; the
    // 0xFF group is the largest value a group holds, 4294967295.
    const std::array<std::uint8_t, 8> bytes{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(z85_encode(bytes), "HelloWorld");
    const std::array<std::uint8_t, 4> zeros{};
    EXPECT_EQ(z85_encode(zeros), "00000");
    const std::array<std::uint8_t, 4> ones{0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(z85_encode(ones), "%nSc0");
}

TEST(BridgeKey, IsTwentyCharactersOfTheAlphabetAndNewEachTime) {
    std::set<std::string> keys;
    // Eight keys in a row must all differ, so a fixed or repeating key fails the set size check
    // below.
    for (int i = 0; i < 8; ++i) {
        const auto key = make_bridge_key();
        // The key comes back as an expected-like value; its error() text is shown when it could
        // not be made.
        ASSERT_TRUE(key.has_value()) << key.error();
        EXPECT_EQ(key->size(), 20u);
        EXPECT_EQ(key->find_first_not_of(kAlphabet), std::string::npos) << *key;
        keys.insert(*key);
    }
    EXPECT_EQ(keys.size(), 8u);
}

struct GlobCase {
    std::string_view pattern;
    std::string_view text;
    bool matches;
};

TEST(Scopes, GlobDialect) {
    const GlobCase cases[] = {
        {"**", "", true},
        {"**", "/any/where/at/all", true},
        {"*", "name", true},
        {"*", "a/b", false},
        {"a?c", "abc", true},
        {"a?c", "a/c", false},
        {"/home/*/x", "/home/u/x", true},
        {"/home/*/x", "/home/u/v/x", false},
        {"/home/**/x", "/home/x", true},
        {"/home/**/x", "/home/u/v/x", true},
        {"/home/**/x", "/home/ux", false},
        {"/home/**", "/home/", true},
        {"a**b", "a/x/b", true},
        {"literal", "literal", true},
        {"literal", "literals", false},
        {"", "", true},
        {"", "x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " on " << c.text;
    }
}

struct UrlCase {
    std::string_view url;
    bool allowed;
};

TEST(Scopes, HttpScopeAdmitsEveryHttpAndHttpsAddressOnly) {
    const UrlCase cases[] = {
        {"http://example.org", true},
        {"http://example.org/", true},
        {"https://example.org/api/v1/items?q=a/b", true},
        {"https://127.0.0.1:8090/api", true},
        {"https://[::1]:8090/", true},
        {"http://", true},
        {"file:///etc/passwd", false},
        {"ftp://example.org/", false},
        {"ws://example.org/", false},
        {"HTTP://example.org/", false},
        {"example.org", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_http_url(c.url).has_value(), c.allowed) << c.url;
        if (!c.allowed) {
            // A refusal's error is kUrlScope followed by the refused URL, so the page learns which
            // address was refused.
            EXPECT_EQ(check_http_url(c.url).error(), std::string(kUrlScope) + std::string(c.url));
        }
    }
}

TEST(Scopes, EntriesApplyWithAndWithoutTheirTrailingSlash) {
    const std::array<std::string_view, 2> entries{"https://api.example.org/v1/", "http://a/*"};
    const UrlCase cases[] = {
        {"https://api.example.org/v1/", true},
        {"https://api.example.org/v1", true},
        {"https://api.example.org/v1x", false},
        {"https://api.example.org/v1/x", false},
        {"http://a/x", true},
        {"http://a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(scope_admits(entries, c.url), c.allowed) << c.url;
}

TEST(Scopes, ProgramEntries) {
    const std::vector<std::string> none;
    const std::vector<std::string> some{"--port", "1"};
    struct Case {
        std::string_view name;
        bool sidecar;
        const std::vector<std::string>& args;
        ProgramCheck expected;
    };
    // Only the one listed name under `binaries/` is admitted, and only as a sidecar start with no
    // arguments, each failed condition giving its own ProgramCheck. An unlisted name, a bare one
    // without the folder and an empty one included, is NotInScope.
    const Case cases[] = {
        {"binaries/darevidar", true, none, ProgramCheck::Allowed},
        {"binaries/darevidar", false, none, ProgramCheck::NotACompanionStart},
        {"binaries/darevidar", true, some, ProgramCheck::ArgumentsNotAllowed},
        {"darevidar", true, none, ProgramCheck::NotInScope},
        {"binaries/other", true, none, ProgramCheck::NotInScope},
        {"/bin/sh", false, some, ProgramCheck::NotInScope},
        {"", true, none, ProgramCheck::NotInScope},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_program(c.name, c.sidecar, c.args), c.expected) << c.name;
    }
}

TEST(Scopes, LinkPatternCountsWordCharactersOfEveryScript) {
    const UrlCase cases[] = {
        {"mailto:ab", true},
        {"mailto:a", false},
        {"mailto:", false},
        {"mailto:praxis@example.org", true},
        {"mailto:éa", true},
        {"mailto:日本", true},
        {"mailto:мы", true},
        {"mailto:٣٤", true},
        {"mailto:.ab", false},
        {"mailto:a\n", false},
        {"tel:0301234", true},
        {"tel:1", false},
        {"https://example.org", true},
        {"http://ab", true},
        {"http://a", false},
        {"https://müller.de", true},
        {"MAILTO:ab", false},
        {"ftp://example.org", false},
        {"file:///etc/passwd", false},
        {"/home/user/file.pdf", false},
        {"javascript:alert(1)", false},
        {" mailto:ab", false},
    };
    for (const auto& c : cases) {
        const auto checked = check_link(c.url);
        EXPECT_EQ(checked.has_value(), c.allowed) << c.url;
        if (!checked) {
            EXPECT_EQ(checked.error(), std::string(kLinkScope) + std::string(c.url));
        }
    }
}

// Writes pass only for paths granted earlier, compared after folding repeated slashes and `.`
// segments on both sides, so the grant `/tmp/a/./b.bin` admits `/tmp/a/b.bin`.
TEST(Scopes, WritesOnlyToPathsChosenInTheSaveDialog) {
    WriteGrants grants;
    grants.grant("/home/u/Dokumente/export.pdf");
    grants.grant("/tmp/a/./b.bin");
    struct Case {
        std::string_view path;
        std::string_view error;  // empty: allowed
    };
    const Case cases[] = {
        {"/home/u/Dokumente/export.pdf", ""},
        {"/home/u//Dokumente/./export.pdf", ""},
        {"/tmp/a/b.bin", ""},
        {"/home/u/Dokumente/other.pdf", kPathScope},
        {"/home/u/Dokumente/sub/../export.pdf", kTraversal},
        {"../export.pdf", kTraversal},
        {"/home/u/Dokumente/export.pdf/..", kTraversal},
        {"export.pdf", kPathScope},
        {"/etc/passwd", kPathScope},
        {"", kPathScope},
    };
    for (const auto& c : cases) {
        const auto checked = check_write_path(c.path, grants);
        if (c.error.empty()) {
            EXPECT_TRUE(checked.has_value()) << c.path;
        } else if (c.error == kTraversal) {
            ASSERT_FALSE(checked.has_value()) << c.path;
            EXPECT_EQ(checked.error(), kTraversal);
        } else {
            ASSERT_FALSE(checked.has_value()) << c.path;
            EXPECT_EQ(checked.error(), std::string(kPathScope) + std::string(c.path));
        }
    }
    // An empty grant set refuses every path.
    EXPECT_FALSE(check_write_path("/tmp/x", WriteGrants{}).has_value());
}

// The error names the field and the command, then the JSON kind found. Booleans and numbers print
// their value, 2.0 keeping its decimal point, while arrays and objects are `sequence` and `map`.
TEST(Fields, ArgumentErrorsNameWhatWasFound) {
    struct Case {
        json value;
        std::string_view found;
    };
    const Case cases[] = {
        {nullptr, "null"},
        {true, "boolean `true`"},
        {5, "integer `5`"},
        {-3, "integer `-3`"},
        {1.5, "floating point `1.5`"},
        {2.0, "floating point `2.0`"},
        {json::array({1}), "sequence"},
        {json::object({{"a", 1}}), "map"},
    };
    for (const auto& c : cases) {
        json fields = {{"path", c.value}};
        // Reading a field that fails records the error in the reader; the value returned is not
        // looked at here.
        fields::FieldReader reader(fields, "writeFile");
        reader.string("path");
        ASSERT_TRUE(reader.error().has_value()) << c.found;
        EXPECT_EQ(*reader.error(), "invalid args `path` for command `writeFile`: invalid type: " +
                                       std::string(c.found) + ", expected a string");
    }

    const json text = {{"append", "yes"}};
    fields::FieldReader wrong(text, "writeFile");
    wrong.boolean("append", false);
    EXPECT_EQ(*wrong.error(),
              "invalid args `append` for command `writeFile`: invalid type: string "
              "\"yes\", expected a boolean");

    // A missing key and an argument that is not an object at all give the same missing-key text.
    const json empty = json::object();
    fields::FieldReader missing(empty, "trust_imported_certificate");
    missing.string("path");
    EXPECT_EQ(*missing.error(),
              "invalid args `path` for command `trust_imported_certificate`: command "
              "trust_imported_certificate missing required key path");

    const json not_an_object = json::array();
    fields::FieldReader array(not_an_object, "writeFile");
    array.string("path");
    EXPECT_EQ(*array.error(),
              "invalid args `path` for command `writeFile`: command writeFile missing required key "
              "path");
}

TEST(Fields, BytesAreNumbersFrom0To255AndTheFirstFailureStays) {
    // Each element must be an integer from 0 to 255, so 256 fails; the later bad `path` does not
    // replace that first error.
    const json fields = {{"contents", {0, 255, 256}}, {"path", 1}};
    fields::FieldReader reader(fields, "writeFile");
    reader.bytes("contents");
    reader.string("path");
    EXPECT_EQ(*reader.error(),
              "invalid args `contents` for command `writeFile`: invalid value: integer `256`, "
              "expected u8");

    const json good = {{"contents", {0, 7, 255}}};
    fields::FieldReader ok(good, "writeFile");
    // A fully valid array comes back as bytes, and the reader keeps no error.
    EXPECT_EQ(ok.bytes("contents"), (std::vector<std::uint8_t>{0, 7, 255}));
    EXPECT_FALSE(ok.error().has_value());
}

// A message as the page's half of the page script sends it.
json message(std::string_view module, std::string_view cmd, json fields = json::object()) {
    json m = std::move(fields);
    m["cmd"] = cmd;
    // Fixed identifiers, which the native call case reads back as 11 and 12; an empty module
    // leaves `__module` out, making the message a native command.
    m["callback"] = 11;
    m["error"] = 12;
    if (!module.empty()) m["__module"] = module;
    return m;
}

constexpr std::string_view kKey = "k3y-of-this-run-0123";
constexpr std::string_view kShellPage = "medlune://zadovi.localhost";

// The shell's whole table, as a window's bridge makes it; none of its handlers runs here.
const OperationTable& shell_operations() {
    // The io_context only lends an executor to the table and is never run, so nothing queued on it
    // executes.
    static asio::io_context runtime;
    // Built once on first use and shared by every test.
    static const OperationTable table = operation_table(
        app::platform_operations(runtime.get_executor(), "/nonexistent/medlune-zadovi"));
    return table;
}

// The message checks against the shell's table.
Outcome evaluate(std::string_view posted, std::string_view key, const WriteGrants& grants) {
    return bridge::evaluate(posted, key, grants, shell_operations());
}

// What the bridge's half posts for a message of a document of `origin`.
std::string posted(const json& m, std::string_view origin = kShellPage) {
    return envelope(kKey, origin, m.dump());
}

std::string refusal_of(const Outcome& outcome) {
    // Any outcome other than a refusal becomes a fixed marker, so comparing it with a refusal text
    // fails with a readable value.
    const auto* refused = std::get_if<Refuse>(&outcome);
    return refused == nullptr ? std::string("(not refused)") : refused->text;
}

// Walks evaluate()'s checks in order; each case passes every earlier step and fails at exactly
// one.
TEST(MessageOrder, EachStepRefusesBeforeTheNext) {
    const WriteGrants grants;
    const std::string other_page = "http://127.0.0.1:4711";

    // 1. The key comes first: without it nothing else is looked at, not even the origin. Each
    //    drop says why.
    const std::string body = message("fs", "readFile").dump();
    // A missing key, a wrong key, or one a character short or long each drop the message with
    // their own warning. So does a body that is not a JSON object. A key followed directly by the
    // body, with no origin line, is read as not JSON.
    const struct {
        std::string posted;
        std::string_view warning;
    } drops[] = {
        {"", kDroppedWithoutKey},
        {body, kDroppedWithoutKey},
        {"\n" + std::string(kShellPage) + "\n" + body, kDroppedWithoutKey},
        {envelope("another-key-of-20-ch", kShellPage, body), kDroppedWrongKey},
        {envelope(kKey.substr(0, 19), kShellPage, body), kDroppedWrongKey},
        {envelope(std::string(kKey) + "x", kShellPage, body), kDroppedWrongKey},
        {std::string(kKey) + "\n" + body, kDroppedNotJson},
        {envelope(kKey, kShellPage, "not json"), kDroppedNotJson},
        {envelope(kKey, kShellPage, "[1,2]"), kDroppedNotJson},
        {envelope(kKey, kShellPage, "\"text\""), kDroppedNotJson},
        {envelope(kKey, kShellPage, "{\"cmd\":"), kDroppedNotJson},
        {envelope(kKey, kShellPage, ""), kDroppedNotJson},
    };
    for (const auto& drop : drops) {
        const Outcome outcome = evaluate(drop.posted, kKey, grants);
        ASSERT_TRUE(std::holds_alternative<Drop>(outcome)) << drop.posted;
        EXPECT_EQ(std::get<Drop>(outcome).warning, drop.warning) << drop.posted;
    }
    json no_ids = message("app", "version");
    // Without the error identifier the message cannot be answered, so it is dropped rather than
    // refused.
    no_ids.erase("error");
    EXPECT_EQ(std::get<Drop>(evaluate(posted(no_ids), kKey, grants)).warning,
              kDroppedWithoutAnswer);

    // 2. The origin, for built-in operations and the native command alike.
    const std::string origin_text = origin_refused("http://127.0.0.1:4711");
    // Another origin is refused before module or command are looked at, built-in operation and
    // native command alike; the origin `null` gets the same text with its own value.
    EXPECT_EQ(refusal_of(evaluate(posted(message("app", "version"), other_page), kKey, grants)),
              origin_text);
    EXPECT_EQ(
        refusal_of(evaluate(
            posted(message("", "trust_imported_certificate", {{"path", "/tmp/c.pem"}}), other_page),
            kKey, grants)),
        origin_text);
    EXPECT_EQ(refusal_of(evaluate(posted(message("clipboard", "readText"), "null"), kKey, grants)),
              origin_refused("null"));

    // 3. No module: the native command, with the argument object stripped of the bridge's fields.
    const Outcome native = evaluate(
        posted(message("", "trust_imported_certificate", {{"path", "/tmp/c.pem"}, {"x", 1}})), kKey,
        grants);
    ASSERT_TRUE(std::holds_alternative<NativeCall>(native));
    const auto& call = std::get<NativeCall>(native);
    EXPECT_EQ(call.command, "trust_imported_certificate");
    EXPECT_EQ(call.args, (json{{"path", "/tmp/c.pem"}, {"x", 1}}));
    EXPECT_EQ(call.ids.callback, 11u);
    EXPECT_EQ(call.ids.error, 12u);

    // 4. An absent module, whatever its operation and fields.
    EXPECT_EQ(refusal_of(
                  evaluate(posted(message("clipboard", "readText", {{"bad", {1}}})), kKey, grants)),
              module_not_enabled("clipboard"));

    // 5. A refused operation is refused before its fields are read.
    EXPECT_EQ(refusal_of(evaluate(posted(message("fs", "readFile", {{"path", 5}})), kKey, grants)),
              operation_not_allowed("fs", "readFile"));
    EXPECT_EQ(refusal_of(evaluate(posted(message("window", "setTitle")), kKey, grants)),
              operation_not_allowed("window", "setTitle"));
    // An operation the module does not list at all gets the same text as one refused by name.
    EXPECT_EQ(refusal_of(evaluate(posted(message("window", "fly")), kKey, grants)),
              operation_not_allowed("window", "fly"));

    // 6. Fields before the scope: a malformed path is the reader's text, not the traversal text.
    EXPECT_EQ(refusal_of(evaluate(
                  posted(message("fs", "writeFile", {{"path", "../x"}, {"contents", "no"}})), kKey,
                  grants)),
              "invalid args `contents` for command `writeFile`: invalid type: string \"no\", "
              "expected a sequence");

    // 7. The scope.
    EXPECT_EQ(refusal_of(evaluate(
                  posted(message("fs", "writeFile", {{"path", "../x"}, {"contents", {1}}})), kKey,
                  grants)),
              kTraversal);
    // With no grants, an absolute path fails the scope with the path appended.
    EXPECT_EQ(refusal_of(evaluate(
                  posted(message("fs", "writeFile", {{"path", "/tmp/x"}, {"contents", {1}}})), kKey,
                  grants)),
              std::string(kPathScope) + "/tmp/x");
    // A sidecar of false for the listed program comes back as the operation's not-allowed text,
    // not a scope text.
    EXPECT_EQ(refusal_of(
                  evaluate(posted(message("shell", "execute",
                                          {{"program", "binaries/darevidar"}, {"sidecar", false}})),
                           kKey, grants)),
              operation_not_allowed("shell", "execute"));
    // `mailto:a` has one word character, one short of the link rule.
    EXPECT_EQ(refusal_of(
                  evaluate(posted(message("shell", "open", {{"path", "mailto:a"}})), kKey, grants)),
              std::string(kLinkScope) + "mailto:a");
    EXPECT_EQ(refusal_of(evaluate(
                  posted(message("http", "send",
                                 {{"rid", 1}, {"method", "GET"}, {"url", "file:///etc/passwd"}})),
                  kKey, grants)),
              std::string(kUrlScope) + "file:///etc/passwd");

    // 8. Everything passed: the call runs.
    WriteGrants chosen;
    // The same path passes once it is granted.
    chosen.grant("/tmp/x");
    const Outcome runs =
        evaluate(posted(message("fs", "writeFile", {{"path", "/tmp/x"}, {"contents", {1, 2}}})),
                 kKey, chosen);
    ASSERT_TRUE(std::holds_alternative<OperationCall>(runs));
    // The call carries the parsed request as std::any; any_cast to the wrong type would throw, so
    // this also pins the request type of writeFile.
    const auto& write = std::any_cast<const WriteFile&>(std::get<OperationCall>(runs).request);
    EXPECT_EQ(write.contents, (std::vector<std::uint8_t>{1, 2}));
    // append is false when the field is absent.
    EXPECT_FALSE(write.append);
}

// The surface is the system's contract with the page: exactly these operations are offered and
// exactly these are refused by name, each once.
TEST(Surface, OffersAndRefusesExactlyTheContractsOperations) {
    // Names are written `module > operation`; together the two sets are the whole contract, so a
    // row added, removed or moved between them fails this test.
    const std::set<std::string> offered{
        "fs > writeFile",
        "dialog > open",
        "dialog > save",
        "dialog > ask",
        "dialog > confirm",
        "window > scaleFactor",
        "window > innerPosition",
        "window > outerPosition",
        "window > innerSize",
        "window > outerSize",
        "window > isFullscreen",
        "window > isMinimized",
        "window > isMaximized",
        "window > isFocused",
        "window > isDecorated",
        "window > isResizable",
        "window > isMaximizable",
        "window > isMinimizable",
        "window > isClosable",
        "window > isVisible",
        "window > title",
        "window > currentMonitor",
        "window > primaryMonitor",
        "window > availableMonitors",
        "window > theme",
        "window > toggleDevtools",
        "shell > open",
        "shell > spawn",
        "shell > execute",
        "shell > stdinWrite",
        "shell > kill",
        "http > createClient",
        "http > dropClient",
        "http > send",
        "notification > isPermissionGranted",
        "notification > requestPermission",
        "notification > notify",
        "path > resolveDirectory",
        "path > resolve",
        "path > normalize",
        "path > join",
        "path > dirname",
        "path > extname",
        "path > basename",
        "path > isAbsolute",
        "event > listen",
        "event > unlisten",
        "event > emit",
        "app > version",
        "app > name",
        "app > frameworkVersion",
        "process > relaunch",
    };
    const std::set<std::string> refused{
        "fs > readFile",
        "fs > readTextFile",
        "fs > readDir",
        "fs > copyFile",
        "fs > createDir",
        "fs > removeDir",
        "fs > removeFile",
        "fs > renameFile",
        "fs > exists",
        "dialog > message",
        "window > create",
        "window > setTitle",
        "window > setSize",
        "window > setMinSize",
        "window > setMaxSize",
        "window > setPosition",
        "window > center",
        "window > setFocus",
        "window > maximize",
        "window > unmaximize",
        "window > toggleMaximize",
        "window > minimize",
        "window > unminimize",
        "window > setFullscreen",
        "window > setAlwaysOnTop",
        "window > setResizable",
        "window > setMaximizable",
        "window > setMinimizable",
        "window > setClosable",
        "window > setDecorations",
        "window > setContentProtected",
        "window > setSkipTaskbar",
        "window > setIcon",
        "window > setCursorGrab",
        "window > setCursorVisible",
        "window > setCursorIcon",
        "window > setCursorPosition",
        "window > setIgnoreCursorEvents",
        "window > show",
        "window > hide",
        "window > close",
        "window > requestUserAttention",
        "window > startDragging",
        "window > print",
        "app > show",
        "app > hide",
        "process > exit",
    };
    std::vector<std::string> seen;
    std::set<std::string> offered_seen;
    std::set<std::string> refused_seen;
    for (const SurfaceEntry& entry : shell_operations().surface()) {
        const std::string name = std::string(entry.module) + " > " + std::string(entry.operation);
        // seen keeps every row, so a name listed twice makes its size exceed the sum of the two
        // set sizes.
        seen.push_back(name);
        (entry.offered ? offered_seen : refused_seen).insert(name);
    }
    EXPECT_EQ(offered_seen, offered);
    EXPECT_EQ(refused_seen, refused);
    EXPECT_EQ(seen.size(), offered.size() + refused.size()) << "a name stands in two rows";
}

TEST(Surface, EveryRefusedOperationAndAbsentModuleHasItsText) {
    const WriteGrants grants;
    // Each row is evaluated by name with no fields. Offered rows may still be refused for other
    // reasons, such as missing fields, but not with the not-allowed text.
    int refused = 0;
    for (const SurfaceEntry& entry : shell_operations().surface()) {
        const Outcome outcome =
            evaluate(posted(message(entry.module, entry.operation)), kKey, grants);
        if (entry.offered) {
            EXPECT_NE(refusal_of(outcome), operation_not_allowed(entry.module, entry.operation));
            continue;
        }
        ++refused;
        EXPECT_EQ(refusal_of(outcome), operation_not_allowed(entry.module, entry.operation));
    }
    // At least 40 refused rows must be reached, so a shrunken surface cannot pass the loop with
    // few checks.
    EXPECT_GE(refused, 40);
    // Modules that are not in the table get module_not_enabled, whatever operation they name.
    for (std::string_view module : {"os", "cli", "globalShortcut", "clipboard", "unknown"}) {
        EXPECT_EQ(refusal_of(evaluate(posted(message(module, "anything")), kKey, grants)),
                  module_not_enabled(module));
    }
}

TEST(PageScript, OnlyTheBridgesOwnWorldCarriesTheKey) {
    const std::string page = page_script();
    // The world script prefixes each post with the key and the page's origin, joined by a newline.
    // The page script holds neither the key nor the message handler.
    const std::string world = world_script("HelloWorldHelloWorld");
    EXPECT_EQ(page.find("HelloWorldHelloWorld"), std::string::npos);
    EXPECT_EQ(page.find("messageHandlers"), std::string::npos);
    EXPECT_NE(world.find("\"HelloWorldHelloWorld\" + \"\\n\" + location.origin"),
              std::string::npos);
    EXPECT_NE(world.find("window.webkit.messageHandlers[\"medlune\"]"), std::string::npos);
    for (const std::string& script : {page, world}) {
        EXPECT_EQ(script.find('@'), std::string::npos);
        EXPECT_NE(script.find("\"medlune-call\""), std::string::npos);
        EXPECT_NE(script.find("\"medlune-answer\""), std::string::npos);
    }

    // answer_text writes a compact JSON array of identifier and value. Invalid bytes become
    // U+FFFD, and the largest 32-bit identifier prints unchanged.
    EXPECT_EQ(answer_text(7, json{{"a", "\u00e9"}}), "[7,{\"a\":\"\u00e9\"}]");
    EXPECT_EQ(answer_text(4294967295u, "x\xff"), "[4294967295,\"x\xef\xbf\xbd\"]");
    const std::string answer = call_page_function(4294967295u, json{{"a", "\u00e9</script>"}});
    EXPECT_NE(answer.find("window[\"_4294967295\"]"), std::string::npos);
    EXPECT_NE(answer.find("f({\"a\":\"\\u00e9</script>\"})"), std::string::npos);
    EXPECT_NE(answer.find("console.warn("), std::string::npos);
}

TEST(MessageText, LoneSurrogatesAndInvalidBytesReadAsReplacementCharacters) {
    const struct {
        std::string_view in;
        std::string_view out;  // empty: unchanged
        std::size_t depth;
    } cases[] = {
        {R"({"a":"x"})", "", 1},
        {R"({"a":"\ud83d\ude00"})", "", 1},
        {R"({"a":"Frau M\ud800"})", R"({"a":"Frau M\ufffd"})", 1},
        {R"({"a":"\udc00\ud800"})", R"({"a":"\ufffd\ufffd"})", 1},
        {R"({"a":"\ud800\u0041"})", R"({"a":"\ufffd\u0041"})", 1},
        {R"({"a":"\ud800\ud800\udc00"})", R"({"a":"\ufffd\ud800\udc00"})", 1},
        {R"({"a":"\\ud800"})", "", 1},
        {R"({"a":"\\\ud800"})", R"({"a":"\\\ufffd"})", 1},
        {R"({"\uDBFF":["[{",{"b":[]}]})", R"({"\ufffd":["[{",{"b":[]}]})", 4},
        {"{\"a\":\"\xff\"}", "{\"a\":\"\xef\xbf\xbd\"}", 1},
        {R"({"a":"\ud80)", "", 1},
    };
    for (const auto& c : cases) {
        const Mended mended = mend(c.in);
        // changed is false whenever the text is kept, so callers use the original text then.
        EXPECT_EQ(mended.changed, !c.out.empty()) << c.in;
        if (!c.out.empty()) {
            EXPECT_EQ(mended.text, c.out) << c.in;
        }
        EXPECT_EQ(mended.depth, c.depth) << c.in;
    }

    // The call that used to be lost: answered, with the text the page meant.
    const Outcome outcome =
        evaluate(envelope(kKey, kShellPage,
                          R"({"cmd":"notify","__module":"notification","callback":1,"error":2,)"
                          R"("title":"Neue Bestellung","body":"Frau M\ud800"})"),
                 kKey, WriteGrants{});
    ASSERT_TRUE(std::holds_alternative<OperationCall>(outcome));
    EXPECT_EQ(std::any_cast<const Notify&>(std::get<OperationCall>(outcome).request).body,
              "Frau M\uFFFD");
}

// Every message with this run's key and two identifiers gets an answer (a refusal, or a call that
// the bridge answers), however deep or odd it is; only a message without them is dropped.
TEST(MessageOrder, EveryKeyedMessageWithTwoIdentifiersIsAnswered) {
    // Builds depth openers, a 1 and depth closers: nested(2, "[", "]") is `[[1]]`.
    const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += open;
        text += "1";
        for (std::size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    const std::string ids = R"("callback":1,"error":2)";
    const std::string version = R"({"cmd":"version","__module":"app",)" + ids;
    // Up to kMaxDepth - 1 nested arrays under the top object still run, while kMaxDepth or a
    // million levels give kTooDeep. Even a deep or non-string __module is answered, the deep one
    // with kTooDeep and `[[1]]` as an unknown module named by its JSON text. A non-string cmd
    // gives kNoCommand, and a NUL in a link stays in the refusal text, 12 bytes long.
    const struct {
        std::string message;
        std::string answer;  // empty: the call goes on to run
    } cases[] = {
        {version + "}", ""},
        {version + R"(,"x":)" + nested(kMaxDepth - 1, "[", "]") + "}", ""},
        {version + R"(,"x":)" + nested(kMaxDepth, "[", "]") + "}", std::string(kTooDeep)},
        {version + R"(,"x":)" + nested(1'000'000, "[", "]") + "}", std::string(kTooDeep)},
        {version + R"(,"x":)" + nested(1'000'000, "{\"a\":", "}") + "}", std::string(kTooDeep)},
        {R"({"cmd":"emit","__module":"event","event":"e","payload":)" +
             nested(1'000'000, "[", "]") + "," + ids + "}",
         std::string(kTooDeep)},
        {R"({"cmd":"x","__module":)" + nested(600, "[", "]") + "," + ids + "}",
         std::string(kTooDeep)},
        {R"({"cmd":"x","__module":[[1]],)" + ids + "}", module_not_enabled("[[1]]")},
        {R"({"cmd":5,)" + ids + "}", std::string(kNoCommand)},
        {R"({"cmd":"open","__module":"shell","path":"mailto:ab\u0000cd",)" + ids + "}",
         std::string(kLinkScope) + std::string("mailto:ab\0cd", 12)},
    };
    for (const auto& c : cases) {
        // Only the first 80 characters go into the trace, since some messages are millions of
        // bytes long.
        SCOPED_TRACE(c.message.substr(0, 80));
        const Outcome outcome =
            evaluate(envelope(kKey, kShellPage, c.message), kKey, WriteGrants{});
        ASSERT_FALSE(std::holds_alternative<Drop>(outcome));
        if (c.answer.empty()) {
            EXPECT_TRUE(std::holds_alternative<OperationCall>(outcome));
        } else {
            EXPECT_EQ(refusal_of(outcome), c.answer);
        }
    }
    // Too deep for another origin: the origin's refusal, as for every other call of that page.
    EXPECT_EQ(refusal_of(evaluate(
                  envelope(kKey, "null", version + R"(,"x":)" + nested(1'000'000, "[", "]") + "}"),
                  kKey, WriteGrants{})),
              origin_refused("null"));
}

// normalize folds `.` and `..` and drops a trailing slash, giving `.` for an empty path, and join
// restarts at an absolute part. dirname of a bare name and extname without a dot fail, and
// basename removes a given suffix. resolve applies its parts in order, and an unknown directory
// name fails.
TEST(PathCalls, TextOperations) {
    struct Case {
        PathOperation operation;
        std::vector<std::string> paths;
        std::optional<std::string> extra;
        json expected;  // null: a failure
    };
    const Case cases[] = {
        {PathOperation::PathNormalize, {"/a/./b/../c/"}, {}, "/a/c"},
        {PathOperation::PathNormalize, {""}, {}, "."},
        {PathOperation::PathJoin, {"/a", "b", "../c"}, {}, "/a/c"},
        {PathOperation::PathJoin, {"a", "/abs"}, {}, "/abs"},
        {PathOperation::PathDirname, {"/a/b/c.txt"}, {}, "/a/b"},
        {PathOperation::PathDirname, {"c.txt"}, {}, nullptr},
        {PathOperation::PathExtname, {"/a/b.tar.gz"}, {}, "gz"},
        {PathOperation::PathExtname, {"/a/b"}, {}, nullptr},
        {PathOperation::PathBasename, {"/a/b.pdf"}, {}, "b.pdf"},
        {PathOperation::PathBasename, {"/a/b.pdf"}, ".pdf", "b"},
        {PathOperation::PathIsAbsolute, {"/a"}, {}, true},
        {PathOperation::PathIsAbsolute, {"a"}, {}, false},
        {PathOperation::PathResolve, {"/x", "y", "..", "z"}, {}, "/x/z"},
        {PathOperation::PathResolveDirectory, {}, "nowhere", nullptr},
    };
    for (const auto& c : cases) {
        const auto result = run_path_call({c.operation, c.paths, c.extra});
        if (c.expected.is_null()) {
            EXPECT_FALSE(result.has_value()) << c.paths.size();
        } else {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, c.expected);
        }
    }
    // `appData` resolves to a folder ending in the bundle identifier with the file name joined on;
    // what lies before it depends on the environment, so only the end is checked.
    const auto data = run_path_call({PathOperation::PathResolveDirectory, {"x.json"}, "appData"});
    ASSERT_TRUE(data.has_value());
    EXPECT_TRUE(data->get<std::string>().ends_with(std::string(config::kConfig.bundle.identifier) +
                                                   "/x.json"));
}

}  // namespace
}  // namespace mz::bridge
