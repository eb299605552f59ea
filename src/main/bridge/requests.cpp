#include "bridge/requests.hpp"

#include <utility>

#include "bridge/refusals.hpp"
#include "fields/fields.hpp"

namespace mz::bridge {
namespace {

std::vector<FileFilter> read_filters(FieldReader& reader) {
    return reader.objects<FileFilter>("filters", [](FieldReader& one) {
        return FileFilter{.name = one.string("name"), .extensions = one.strings("extensions")};
    });
}

Request read(const Offered& offered, FieldReader& r) {
    switch (offered.operation) {
        case Operation::WriteFile:
            return WriteFile{.path = r.string("path"),
                             .contents = r.bytes("contents"),
                             .append = r.boolean("append", false)};
        case Operation::OpenDialog:
            return OpenDialog{.title = r.optional_string("title"),
                              .filters = read_filters(r),
                              .directory = r.boolean("directory", false),
                              .multiple = r.boolean("multiple", false),
                              .default_path = r.optional_string("defaultPath")};
        case Operation::SaveDialog:
            return SaveDialog{.title = r.optional_string("title"),
                              .filters = read_filters(r),
                              .default_path = r.optional_string("defaultPath")};
        case Operation::Ask:
        case Operation::Confirm:
            return Question{.message = r.string("message"),
                            .title = r.optional_string("title"),
                            .confirm = offered.operation == Operation::Confirm};
        case Operation::WindowQuery:
            return WindowQuery{std::string(offered.detail)};
        case Operation::ToggleDevtools:
            return ToggleDevtools{};
        case Operation::OpenLink:
            return OpenLink{r.string("path")};
        case Operation::Spawn:
        case Operation::Execute: {
            const bool wait = offered.operation == Operation::Execute;
            StartProgram start{.program = r.string("program"),
                               .args = r.optional_strings("args"),
                               .sidecar = r.boolean("sidecar", false),
                               .wait = wait};
            if (!wait) start.on_event = r.u32("onEvent");
            return start;
        }
        case Operation::WriteStdin:
            return WriteStdin{.pid = r.u32("pid"), .bytes = r.bytes("buffer")};
        case Operation::Kill:
            return KillProgram{r.u32("pid")};
        case Operation::HttpCreateClient:
            return HttpCreateClient{};
        case Operation::HttpDropClient:
            return HttpDropClient{r.u64("rid")};
        case Operation::HttpSend:
            return HttpSend{.rid = r.u64("rid"),
                            .method = r.string("method"),
                            .url = r.string("url"),
                            .headers = r.string_map("headers"),
                            .body = r.optional_string("body"),
                            .timeout_ms = r.optional_u64("timeout"),
                            .max_redirections = r.optional_u64("maxRedirections")};
        case Operation::NotificationPermissionQuery:
            return NotificationPermissionQuery{};
        case Operation::NotificationPermissionRequest:
            return NotificationPermissionRequest{};
        case Operation::Notify:
            return Notify{.title = r.string("title"),
                          .body = r.optional_string("body"),
                          .icon = r.optional_string("icon")};
        case Operation::PathResolveDirectory: {
            PathCall call{
                .operation = offered.operation, .paths = {}, .extra = r.string("directory")};
            if (auto path = r.optional_string("path")) call.paths.push_back(std::move(*path));
            return call;
        }
        case Operation::PathResolve:
        case Operation::PathJoin:
            return PathCall{
                .operation = offered.operation, .paths = r.strings("paths"), .extra = {}};
        case Operation::PathNormalize:
        case Operation::PathDirname:
        case Operation::PathExtname:
        case Operation::PathIsAbsolute:
            return PathCall{
                .operation = offered.operation, .paths = {r.string("path")}, .extra = {}};
        case Operation::PathBasename:
            return PathCall{.operation = offered.operation,
                            .paths = {r.string("path")},
                            .extra = r.optional_string("ext")};
        case Operation::Listen:
            return Listen{.event = r.string("event"), .handler = r.u32("handler")};
        case Operation::Unlisten:
            return Unlisten{.event = r.string("event"), .event_id = r.u64("eventId")};
        case Operation::Emit:
            return Emit{.event = r.string("event"), .payload = r.any("payload")};
        case Operation::AppVersion:
        case Operation::AppName:
        case Operation::FrameworkVersion:
            return AppQuery{offered.operation};
        case Operation::Relaunch:
            return Relaunch{};
    }
    std::unreachable();
}

std::expected<void, std::string> check_start(const StartProgram& start) {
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

}  // namespace

std::expected<Request, std::string> read_request(const Offered& offered, std::string_view name,
                                                 const nlohmann::json& fields) {
    FieldReader reader(fields, name);
    Request request = read(offered, reader);
    if (reader.error()) return std::unexpected(*reader.error());
    return request;
}

std::expected<void, std::string> check_scope(const Request& request, const WriteGrants& grants) {
    if (const auto* write = std::get_if<WriteFile>(&request)) {
        return check_write_path(write->path, grants);
    }
    if (const auto* link = std::get_if<OpenLink>(&request)) return check_link(link->url);
    if (const auto* start = std::get_if<StartProgram>(&request)) return check_start(*start);
    if (const auto* send = std::get_if<HttpSend>(&request)) return check_http_url(send->url);
    return {};
}

}  // namespace mz::bridge
