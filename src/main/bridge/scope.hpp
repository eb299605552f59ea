#pragma once

#include <array>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The scopes that bound the offered operations on paths, addresses, programs and links. Pure
// functions; a WriteGrants value belongs to one thread (the bridge's: the main thread).
namespace mz::bridge {

// Globs over a whole text: "*" any run without "/", "?" one character other than "/", "**" any
// run, and "**/" nothing or any run that ends in "/"; every other character stands for itself.
bool glob_match(std::string_view pattern, std::string_view text);

inline constexpr std::array<std::string_view, 2> kHttpScope{"http://**/*", "https://**/*"};

// Each entry is tried as written and, when it ends in "/", without that "/".
bool scope_admits(std::span<const std::string_view> entries, std::string_view url);
std::expected<void, std::string> check_http_url(std::string_view url);

struct ProgramEntry {
    std::string_view name;
    bool sidecar;  // may only be started as a companion program; takes no arguments
};
inline constexpr std::array<ProgramEntry, 1> kProgramEntries{{{"binaries/darevidar", true}}};

enum class ProgramCheck { Allowed, NotACompanionStart, NotInScope, ArgumentsNotAllowed };
ProgramCheck check_program(std::string_view name, bool sidecar,
                           std::span<const std::string> arguments);

inline constexpr std::string_view kLinkPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
std::expected<void, std::string> check_link(std::string_view link);

// The files that the page may write: exactly those that the user chose in the save dialog during
// this run. A page may not widen this set itself.
class WriteGrants {
  public:
    void grant(std::string_view path);
    bool allows(std::string_view path) const;

  private:
    std::set<std::string, std::less<>> paths_;
};

bool has_parent_step(std::string_view path);
std::expected<void, std::string> check_write_path(std::string_view path, const WriteGrants& grants);

}  // namespace mz::bridge
