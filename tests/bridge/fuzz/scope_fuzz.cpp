// The scope checks on text that the page chooses: the input is a glob pattern and a text
// separated by the first NUL byte; the text alone also goes through every other check.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bridge/scope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view pattern = input.substr(0, split);
    const std::string_view text = split == std::string_view::npos ? input : input.substr(split + 1);

    (void)mz::bridge::glob_match(pattern, text);
    const std::string_view entries[] = {pattern};
    (void)mz::bridge::scope_admits(entries, text);
    (void)mz::bridge::check_http_url(text);
    (void)mz::bridge::check_link(text);
    mz::bridge::WriteGrants grants;
    grants.grant(pattern);
    (void)mz::bridge::check_write_path(text, grants);
    const std::vector<std::string> none;
    (void)mz::bridge::check_program(text, true, none);
    return 0;
}
