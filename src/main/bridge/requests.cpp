/*
 * Turns a message's fields into each operation's request struct through a fields::FieldReader, and
 * checks the scope of the requests that touch a path, an address, a program or a link. The readers
 * never stop early: each reads every field it needs, and the caller looks at the reader's error
 * afterwards, dropping the struct when a field failed. The scope checks all take WriteGrants so
 * that they fit one function-pointer shape, though only the write check uses it. Each check turns
 * a scope.cpp verdict into the refusal text from refusals.hpp.
 */
#include "bridge/requests.hpp"

#include <utility>

#include "bridge/refusals.hpp"

namespace mz::bridge {
namespace {

// Reads "filters" as an array of objects; `one` reads a single element, giving its name and its
// list of extensions.
std::vector<FileFilter> read_filters(fields::FieldReader& reader) {
    return reader.objects<FileFilter>("filters", [](fields::FieldReader& one) {
        return FileFilter{.name = one.string("name"), .extensions = one.strings("extensions")};
    });
}

// The ask and confirm operations read the same fields; only `confirm` differs, and it is set by
// the calling reader, never by the page.
Question read_question(fields::FieldReader& r, bool confirm) {
    return Question{
        .message = r.string("message"), .title = r.optional_string("title"), .confirm = confirm};
}

// A missing "sidecar" field reads as false. `wait` is true for execute and false for spawn, and it
// is never taken from the message.
StartProgram read_start(fields::FieldReader& r, bool wait) {
    StartProgram start{.program = r.string("program"),
                       .args = r.optional_strings("args"),
                       .sidecar = r.boolean("sidecar", false),
                       .wait = wait};
    // Only spawn names a page function for its output events, because execute answers once at the
    // end; for execute, on_event stays 0 and "onEvent" is not read.
    if (!wait) start.on_event = r.u32("onEvent");
    return start;
}

}  // namespace

// A missing "append" field reads as false.
WriteFile read_write_file(fields::FieldReader& r) {
    return WriteFile{.path = r.string("path"),
                     .contents = r.bytes("contents"),
                     .append = r.boolean("append", false)};
}
OpenDialog read_open_dialog(fields::FieldReader& r) {
    return OpenDialog{.title = r.optional_string("title"),
                      .filters = read_filters(r),
                      .directory = r.boolean("directory", false),
                      .multiple = r.boolean("multiple", false),
                      .default_path = r.optional_string("defaultPath")};
}
SaveDialog read_save_dialog(fields::FieldReader& r) {
    return SaveDialog{.title = r.optional_string("title"),
                      .filters = read_filters(r),
                      .default_path = r.optional_string("defaultPath")};
}
Question read_ask(fields::FieldReader& r) { return read_question(r, false); }
Question read_confirm(fields::FieldReader& r) { return read_question(r, true); }
// The page sends the link in its "path" field; it is carried on as the url.
OpenLink read_open_link(fields::FieldReader& r) { return OpenLink{r.string("path")}; }
StartProgram read_spawn(fields::FieldReader& r) { return read_start(r, false); }
StartProgram read_execute(fields::FieldReader& r) { return read_start(r, true); }
// The bytes come from the page's "buffer" field.
WriteStdin read_write_stdin(fields::FieldReader& r) {
    return WriteStdin{.pid = r.u32("pid"), .bytes = r.bytes("buffer")};
}
KillProgram read_kill(fields::FieldReader& r) { return KillProgram{r.u32("pid")}; }
HttpDropClient read_http_drop_client(fields::FieldReader& r) {
    return HttpDropClient{r.u64("rid")};
}
// Headers are read from a string map into name and value pairs. The body, timeout and
// maxRedirections stay empty when the page leaves them out.
HttpSend read_http_send(fields::FieldReader& r) {
    return HttpSend{.rid = r.u64("rid"),
                    .method = r.string("method"),
                    .url = r.string("url"),
                    .headers = r.string_map("headers"),
                    .body = r.optional_string("body"),
                    .timeout_ms = r.optional_u64("timeout"),
                    .max_redirections = r.optional_u64("maxRedirections")};
}
Notify read_notify(fields::FieldReader& r) {
    return Notify{.title = r.string("title"),
                  .body = r.optional_string("body"),
                  .icon = r.optional_string("icon")};
}
Listen read_listen(fields::FieldReader& r) {
    return Listen{.event = r.string("event"), .handler = r.u32("handler")};
}
Unlisten read_unlisten(fields::FieldReader& r) {
    return Unlisten{.event = r.string("event"), .event_id = r.u64("eventId")};
}
Emit read_emit(fields::FieldReader& r) {
    return Emit{.event = r.string("event"), .payload = r.any("payload")};
}
// Used by operations that take no fields; it reads nothing, so it can never set the reader's
// error.
NoFields read_nothing(fields::FieldReader&) { return {}; }

// "path" is optional here. When it is absent, `paths` stays empty and only the base folder
// travels, in `extra`; when it is present, it is the single path.
PathCall read_path_resolve_directory(fields::FieldReader& r) {
    PathCall call{.operation = PathOperation::PathResolveDirectory,
                  .paths = {},
                  .extra = r.string("directory")};
    if (auto path = r.optional_string("path")) call.paths.push_back(std::move(*path));
    return call;
}
PathCall read_path_basename(fields::FieldReader& r) {
    return PathCall{.operation = PathOperation::PathBasename,
                    .paths = {r.string("path")},
                    .extra = r.optional_string("ext")};
}

// The only scope check that consults the grants: the path must have no ".." step and must be one
// that the user chose.
std::expected<void, std::string> check_write_scope(const WriteFile& write,
                                                   const WriteGrants& grants) {
    return check_write_path(write.path, grants);
}

std::expected<void, std::string> check_link_scope(const OpenLink& link, const WriteGrants&) {
    return check_link(link.url);
}

// Maps each program verdict to its refusal. A start that should have been a companion start is
// reported as "shell > execute" not allowed, whether spawn or execute was called. For example,
// program "x" that is not in scope gives kProgramScope followed by "x".
std::expected<void, std::string> check_program_scope(const StartProgram& start,
                                                     const WriteGrants&) {
    switch (check_program(start.program, start.sidecar, start.args)) {
        case ProgramCheck::Allowed:
            return {};
        case ProgramCheck::NotACompanionStart:
            return std::unexpected(operation_not_allowed("shell", "execute"));
        case ProgramCheck::NotInScope:
            return std::unexpected(std::string(kProgramScope) + start.program);
        case ProgramCheck::ArgumentsNotAllowed:
            return std::unexpected(std::string(kProgramArguments) + start.program);
    }
    // Every enumerator returns inside the switch, so this point can be reached only by a value
    // outside the enum.
    std::unreachable();
}

// Only the url is checked; the method, headers and body do not affect the scope.
std::expected<void, std::string> check_http_scope(const HttpSend& send, const WriteGrants&) {
    return check_http_url(send.url);
}

}  // namespace mz::bridge
