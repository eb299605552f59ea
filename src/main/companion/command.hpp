#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "companion/error.hpp"

// What the facility starts. Plain values; any thread.
namespace mz::companion {

// A program started without arguments in the inherited working directory, with the inherited
// environment plus `added_env`, whose entries replace inherited ones of the same name. Its
// standard input, output and error are pipes to the shell.
struct Command {
    std::filesystem::path program;
    std::map<std::string, std::string> added_env;
};

// The command for a companion program that stands beside the running executable. Fails only
// when the executable's path or its folder cannot be found; whether the program exists is left
// to the start.
std::expected<Command, Error> companion_command(std::string_view name);

// The companion's path from the executable's: its folder joined with the bare name.
std::expected<std::filesystem::path, Error> companion_path(const std::filesystem::path& executable,
                                                           std::string_view name);

// The Windows form of that path: the folder, a backslash, the name and ".exe".
std::string windows_companion_path(std::string_view folder, std::string_view name);

// The child's environment as "NAME=value" entries: the inherited entries in their order, those
// whose name is added replaced by the added value, then the added names that were not inherited.
std::vector<std::string> merge_environment(const std::vector<std::string_view>& inherited,
                                           const std::map<std::string, std::string>& added);

}  // namespace mz::companion
