#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "bridge/requests.hpp"

// The path module: text operations on paths and the locations of the base folders. Touches no
// file. Any thread.
namespace mz::bridge {

std::expected<nlohmann::json, std::string> run_path_call(const PathCall& call);

}  // namespace mz::bridge
