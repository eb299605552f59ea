#include "bridge/message.hpp"

#include <limits>

#include "bridge/origin.hpp"
#include "bridge/refusals.hpp"
#include "bridge/surface.hpp"

namespace mz::bridge {
namespace {

// The comparison takes as long for a near miss as for a far one.
bool same_key(std::string_view given, std::string_view key) {
    if (given.size() != key.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        diff |= static_cast<unsigned char>(given[i] ^ key[i]);
    }
    return diff == 0;
}

std::optional<std::uint32_t> answer_id(const nlohmann::json& message, std::string_view field) {
    const auto it = message.find(field);
    if (it == message.end() || !it->is_number_unsigned()) return std::nullopt;
    const auto id = it->get<std::uint64_t>();
    if (id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(id);
}

}  // namespace

Outcome evaluate(std::string_view message, std::string_view key, std::string_view page_uri,
                 const WriteGrants& grants) {
    nlohmann::json json = nlohmann::json::parse(message, nullptr, false);
    if (!json.is_object()) return Drop{kDroppedWithoutKey};
    const auto given = json.find(kKeyField);
    if (given == json.end() || !given->is_string() ||
        !same_key(given->get_ref<const std::string&>(), key)) {
        return Drop{kDroppedWithoutKey};
    }

    const auto callback = answer_id(json, "callback");
    const auto error = answer_id(json, "error");
    if (!callback || !error) return Drop{kDroppedWithoutAnswer};
    const AnswerIds ids{*callback, *error};

    if (!is_shell_origin(page_uri)) {
        return Refuse{ids, origin_refused(origin_of(page_uri).value_or(std::string(page_uri)))};
    }

    const auto cmd = json.find("cmd");
    if (cmd == json.end() || !cmd->is_string()) return Refuse{ids, std::string(kNoCommand)};
    std::string name = cmd->get<std::string>();

    const auto module = json.find(kModuleField);
    if (module == json.end()) {
        for (const std::string_view field : {std::string_view("cmd"), std::string_view("callback"),
                                             std::string_view("error"), kKeyField}) {
            json.erase(std::string(field));
        }
        return NativeCall{ids, std::move(name), std::move(json)};
    }
    if (!module->is_string()) return Refuse{ids, module_not_enabled(module->dump())};
    const std::string& module_name = module->get_ref<const std::string&>();

    const Lookup found = look_up(module_name, name);
    if (std::holds_alternative<ModuleAbsent>(found)) {
        return Refuse{ids, module_not_enabled(module_name)};
    }
    if (std::holds_alternative<NotAllowed>(found)) {
        return Refuse{ids, operation_not_allowed(module_name, name)};
    }

    auto request = read_request(std::get<Offered>(found), name, json);
    if (!request) return Refuse{ids, std::move(request.error())};
    if (auto allowed = check_scope(*request, grants); !allowed) {
        return Refuse{ids, std::move(allowed.error())};
    }
    return OperationCall{ids, std::move(*request)};
}

}  // namespace mz::bridge
