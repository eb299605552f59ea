#include "bridge/requests.hpp"

#include <utility>

#include "bridge/refusals.hpp"

namespace mz::bridge {
namespace {

std::vector<FileFilter> read_filters(FieldReader& reader) {
    return reader.objects<FileFilter>("filters", [](FieldReader& one) {
        return FileFilter{.name = one.string("name"), .extensions = one.strings("extensions")};
    });
}

Question read_question(FieldReader& r, bool confirm) {
    return Question{
        .message = r.string("message"), .title = r.optional_string("title"), .confirm = confirm};
}

StartProgram read_start(FieldReader& r, bool wait) {
    StartProgram start{.program = r.string("program"),
                       .args = r.optional_strings("args"),
                       .sidecar = r.boolean("sidecar", false),
                       .wait = wait};
    if (!wait) start.on_event = r.u32("onEvent");
    return start;
}

}  // namespace

WriteFile read_write_file(FieldReader& r) {
    return WriteFile{.path = r.string("path"),
                     .contents = r.bytes("contents"),
                     .append = r.boolean("append", false)};
}
OpenDialog read_open_dialog(FieldReader& r) {
    return OpenDialog{.title = r.optional_string("title"),
                      .filters = read_filters(r),
                      .directory = r.boolean("directory", false),
                      .multiple = r.boolean("multiple", false),
                      .default_path = r.optional_string("defaultPath")};
}
SaveDialog read_save_dialog(FieldReader& r) {
    return SaveDialog{.title = r.optional_string("title"),
                      .filters = read_filters(r),
                      .default_path = r.optional_string("defaultPath")};
}
Question read_ask(FieldReader& r) { return read_question(r, false); }
Question read_confirm(FieldReader& r) { return read_question(r, true); }
OpenLink read_open_link(FieldReader& r) { return OpenLink{r.string("path")}; }
StartProgram read_spawn(FieldReader& r) { return read_start(r, false); }
StartProgram read_execute(FieldReader& r) { return read_start(r, true); }
WriteStdin read_write_stdin(FieldReader& r) {
    return WriteStdin{.pid = r.u32("pid"), .bytes = r.bytes("buffer")};
}
KillProgram read_kill(FieldReader& r) { return KillProgram{r.u32("pid")}; }
HttpDropClient read_http_drop_client(FieldReader& r) { return HttpDropClient{r.u64("rid")}; }
HttpSend read_http_send(FieldReader& r) {
    return HttpSend{.rid = r.u64("rid"),
                    .method = r.string("method"),
                    .url = r.string("url"),
                    .headers = r.string_map("headers"),
                    .body = r.optional_string("body"),
                    .timeout_ms = r.optional_u64("timeout"),
                    .max_redirections = r.optional_u64("maxRedirections")};
}
Notify read_notify(FieldReader& r) {
    return Notify{.title = r.string("title"),
                  .body = r.optional_string("body"),
                  .icon = r.optional_string("icon")};
}
Listen read_listen(FieldReader& r) {
    return Listen{.event = r.string("event"), .handler = r.u32("handler")};
}
Unlisten read_unlisten(FieldReader& r) {
    return Unlisten{.event = r.string("event"), .event_id = r.u64("eventId")};
}
Emit read_emit(FieldReader& r) {
    return Emit{.event = r.string("event"), .payload = r.any("payload")};
}
NoFields read_nothing(FieldReader&) { return {}; }

PathCall read_path_resolve_directory(FieldReader& r) {
    PathCall call{
        .operation = Operation::PathResolveDirectory, .paths = {}, .extra = r.string("directory")};
    if (auto path = r.optional_string("path")) call.paths.push_back(std::move(*path));
    return call;
}
PathCall read_path_basename(FieldReader& r) {
    return PathCall{.operation = Operation::PathBasename,
                    .paths = {r.string("path")},
                    .extra = r.optional_string("ext")};
}

std::expected<void, std::string> check_write_scope(const WriteFile& write,
                                                   const WriteGrants& grants) {
    return check_write_path(write.path, grants);
}

std::expected<void, std::string> check_link_scope(const OpenLink& link, const WriteGrants&) {
    return check_link(link.url);
}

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
    std::unreachable();
}

std::expected<void, std::string> check_http_scope(const HttpSend& send, const WriteGrants&) {
    return check_http_url(send.url);
}

}  // namespace mz::bridge
