#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/scope.hpp"
#include "fields/fields.hpp"

// The offered operations' calls as their field readers make them from a message's fields, and the
// scopes of those on a path, an address, a program or a link. Pure; any thread.
namespace mz::bridge {

// The path module's operations, which share one request type and are told apart by it.
enum class PathOperation : std::uint8_t {
    PathResolveDirectory,
    PathResolve,
    PathNormalize,
    PathJoin,
    PathDirname,
    PathExtname,
    PathBasename,
    PathIsAbsolute,
};

// The request of an operation that takes no fields.
struct NoFields {};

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

struct Notify {
    std::string title;
    std::optional<std::string> body;
    std::optional<std::string> icon;
};

// The path module's calls; they touch nothing and are answered from the text alone (or the
// base folder's location).
struct PathCall {
    PathOperation operation;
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

// The readers: each reads every field of its operation; a field that is missing or of the wrong
// type is left to the reader's error.
WriteFile read_write_file(fields::FieldReader& r);
OpenDialog read_open_dialog(fields::FieldReader& r);
SaveDialog read_save_dialog(fields::FieldReader& r);
Question read_ask(fields::FieldReader& r);
Question read_confirm(fields::FieldReader& r);
OpenLink read_open_link(fields::FieldReader& r);
StartProgram read_spawn(fields::FieldReader& r);
StartProgram read_execute(fields::FieldReader& r);
WriteStdin read_write_stdin(fields::FieldReader& r);
KillProgram read_kill(fields::FieldReader& r);
HttpDropClient read_http_drop_client(fields::FieldReader& r);
HttpSend read_http_send(fields::FieldReader& r);
Notify read_notify(fields::FieldReader& r);
Listen read_listen(fields::FieldReader& r);
Unlisten read_unlisten(fields::FieldReader& r);
Emit read_emit(fields::FieldReader& r);
NoFields read_nothing(fields::FieldReader& r);

// The window queries, by the platform's name of each.
template <std::size_t N>
struct QueryName {
    char text[N];
    constexpr QueryName(const char (&name)[N]) { std::copy_n(name, N, text); }
};
template <QueryName Query>
WindowQuery read_window_query(fields::FieldReader&) {
    return WindowQuery{std::string(Query.text)};
}

PathCall read_path_resolve_directory(fields::FieldReader& r);
PathCall read_path_basename(fields::FieldReader& r);
template <PathOperation Op>
PathCall read_paths(fields::FieldReader& r) {  // resolve, join
    return PathCall{.operation = Op, .paths = r.strings("paths"), .extra = {}};
}
template <PathOperation Op>
PathCall read_path(fields::FieldReader& r) {  // the others
    return PathCall{.operation = Op, .paths = {r.string("path")}, .extra = {}};
}

// The scopes, checked once the fields have been read.
std::expected<void, std::string> check_write_scope(const WriteFile& write,
                                                   const WriteGrants& grants);
std::expected<void, std::string> check_link_scope(const OpenLink& link, const WriteGrants&);
std::expected<void, std::string> check_program_scope(const StartProgram& start, const WriteGrants&);
std::expected<void, std::string> check_http_scope(const HttpSend& send, const WriteGrants&);

}  // namespace mz::bridge
