/*
 * Finds the path of a companion program in the running executable's folder and merges the child's
 * environment. companion_command turns a failed executable lookup into an Os error and otherwise
 * returns a command with no added variables.
 */
#include "companion/command.hpp"

#include <set>

#include "platform/executable.hpp"

namespace mz::companion {

namespace {

constexpr std::string_view kNoFolder = "the running executable's path has no folder";

}  // namespace

std::expected<Command, Error> companion_command(std::string_view name) {
    const auto executable = platform::current_exe();
    // The platform's error code value becomes the errno of the Error.
    if (!executable) return std::unexpected(Error::os(executable.error().value()));
    auto program = companion_path(*executable, name);
    if (!program) return std::unexpected(std::move(program.error()));
    return Command{.program = std::move(*program), .added_env = {}};
}

std::expected<std::filesystem::path, Error> companion_path(const std::filesystem::path& executable,
                                                           std::string_view name) {
    const std::filesystem::path folder = executable.parent_path();
    // A bare file name such as "shell" has an empty parent path, so there is no folder to join.
    if (folder.empty()) return std::unexpected(Error::custom("NotFound", std::string(kNoFolder)));
    // For example, "/opt/app/shell" with "helper" gives "/opt/app/helper".
    return folder / name;
}

std::string windows_companion_path(std::string_view folder, std::string_view name) {
    std::string out;
    // Five more bytes: one for the backslash and four for ".exe".
    out.reserve(folder.size() + name.size() + 5);
    out.append(folder).append("\\").append(name).append(".exe");
    return out;
}

std::vector<std::string> merge_environment(const std::vector<std::string_view>& inherited,
                                           const std::map<std::string, std::string>& added) {
    std::vector<std::string> out;
    out.reserve(inherited.size() + added.size());
    // The added names already written, so that a name inherited twice is replaced once and not
    // appended again at the end.
    std::set<std::string_view> placed;
    for (const std::string_view entry : inherited) {
        // An entry without '=' is taken whole as its name.
        const std::string_view name = entry.substr(0, entry.find('='));
        if (const auto it = added.find(std::string(name)); it != added.end()) {
            // A name inherited twice still reaches the child once.
            if (placed.insert(it->first).second) out.push_back(it->first + '=' + it->second);
        } else {
            // Entries not replaced are kept verbatim, duplicates included.
            out.emplace_back(entry);
        }
    }
    // For example, inherited "A=1", "B=2", "A=3" with added A=9 and C=5 gives "A=9", "B=2", "C=5";
    // added names come in the map's sorted order.
    for (const auto& [name, value] : added) {
        if (!placed.contains(name)) out.push_back(name + '=' + value);
    }
    return out;
}

}  // namespace mz::companion
