#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Failures of the child-process facility. Plain values; any thread.
namespace mz::companion {

class Error {
  public:
    // A failure that the operating system reported with this errno value.
    static Error os(int code);
    // A failure of the facility's own, with a kind such as "NotFound" or "Other".
    static Error custom(std::string_view kind, std::string message);

    std::optional<int> os_code() const noexcept { return code_; }
    std::string_view kind() const noexcept { return kind_; }
    // The system's text for an operating-system failure, else the facility's own text.
    const std::string& message() const noexcept { return message_; }

    bool operator==(const Error&) const = default;

  private:
    Error(std::optional<int> code, std::string_view kind, std::string message)
        : code_(code), kind_(kind), message_(std::move(message)) {}

    std::optional<int> code_;
    std::string kind_;
    std::string message_;
};

// The kind of an errno value: "NotFound" for ENOENT, "PermissionDenied" for EACCES, …, and
// "Uncategorized" where none fits.
std::string_view kind_of(int code) noexcept;

// The diagnostic rendering that fatal messages carry:
//   Os { code: 2, kind: NotFound, message: "No such file or directory" }
//   Custom { kind: Other, error: "…" }
std::string debug_form(const Error& error);

// The short rendering that error events carry: "Is a directory (os error 21)", or the own text.
std::string display_form(const Error& error);

}  // namespace mz::companion
