#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/scope.hpp"

// The offered operations' calls, read from a message's fields and checked against their scopes.
// Pure values; any thread.
namespace mz::bridge {

class FieldReader;

// The operations that share one request type and are told apart by it.
enum class Operation : std::uint8_t {
    PathResolveDirectory,
    PathResolve,
    PathNormalize,
    PathJoin,
    PathDirname,
    PathExtname,
    PathBasename,
    PathIsAbsolute,
    AppVersion,
    AppName,
    FrameworkVersion,
};

struct WriteFile {
    std::string path;
    std::vector<std::uint8_t> contents;
    bool append = false;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct OpenDialog {
    std::optional<std::string> title;
    std::vector<FileFilter> filters;
    bool directory = false;
    bool multiple = false;
    std::optional<std::string> default_path;
};

struct SaveDialog {
    std::optional<std::string> title;
    std::vector<FileFilter> filters;
    std::optional<std::string> default_path;  // a suggested name, or a path
};

// The yes/no question (`confirm` false) or the confirmation question behind the page's confirm().
struct Question {
    std::string message;
    std::optional<std::string> title;
    bool confirm = false;
};

struct WindowQuery {
    std::string query;  // the platform's name of the query, e.g. "scale_factor"
};

struct ToggleDevtools {};

struct OpenLink {
    std::string url;
};

// A start of the companion program: its output as events (`on_event` names the page function
// that receives them), or awaited and answered.
struct StartProgram {
    std::string program;
    std::vector<std::string> args;
    bool sidecar = false;
    bool wait = false;
    std::uint32_t on_event = 0;
};

struct WriteStdin {
    std::uint32_t pid = 0;
    std::vector<std::uint8_t> bytes;
};

struct KillProgram {
    std::uint32_t pid = 0;
};

struct HttpCreateClient {};

struct HttpDropClient {
    std::uint64_t rid = 0;
};

struct HttpSend {
    std::uint64_t rid = 0;
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::uint64_t> max_redirections;
};

struct NotificationPermissionQuery {};
struct NotificationPermissionRequest {};

struct Notify {
    std::string title;
    std::optional<std::string> body;
    std::optional<std::string> icon;
};

// The path module's calls; they touch nothing and are answered from the text alone (or the
// base folder's location).
struct PathCall {
    Operation operation;
    std::vector<std::string> paths;    // resolve, join: all; the others: the first
    std::optional<std::string> extra;  // resolveDirectory: the base folder; basename: the suffix
};

struct Listen {
    std::string event;
    std::uint32_t handler = 0;  // the page function that receives the events
};

struct Unlisten {
    std::string event;
    std::uint64_t event_id = 0;
};

struct Emit {
    std::string event;
    nlohmann::json payload;
};

struct AppQuery {
    Operation operation;  // version, name, framework version
};

struct Relaunch {};

using Request =
    std::variant<WriteFile, OpenDialog, SaveDialog, Question, WindowQuery, ToggleDevtools, OpenLink,
                 StartProgram, WriteStdin, KillProgram, HttpCreateClient, HttpDropClient, HttpSend,
                 NotificationPermissionQuery, NotificationPermissionRequest, Notify, PathCall,
                 Listen, Unlisten, Emit, AppQuery, Relaunch>;

// An offered operation's field reader: its request from the message's fields. A field that is
// missing or of the wrong type is left to the reader's error.
using ReadFields = Request (*)(FieldReader&);

// Reads the offered operation's fields with `read`; the failure is the reader's text. `name` is
// the operation's name as the page sent it.
std::expected<Request, std::string> read_request(ReadFields read, std::string_view name,
                                                 const nlohmann::json& fields);

// The scope of an operation on a path, an address, a program or a link.
std::expected<void, std::string> check_scope(const Request& request, const WriteGrants& grants);

}  // namespace mz::bridge
