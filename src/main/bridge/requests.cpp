#include "bridge/requests.hpp"

#include <utility>

#include "bridge/refusals.hpp"
#include "fields/fields.hpp"

namespace mz::bridge {
namespace {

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

std::expected<Request, std::string> read_request(ReadFields read, std::string_view name,
                                                 const nlohmann::json& fields) {
    FieldReader reader(fields, name);
    Request request = read(reader);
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
