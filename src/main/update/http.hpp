#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Words of HTTP as the updater writes them. Pure; any thread.
namespace mz::update::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// "404 Not Found": the code with its standard reason phrase.
std::string status_text(long status);

}  // namespace mz::update::http
