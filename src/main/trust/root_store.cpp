/*
 * Builds a PowerShell command that starts certutil elevated to add one file to the Root store, and
 * judges the outcome by PowerShell's exit code. The path goes through two quoting layers in a
 * fixed order. It is quoted first for certutil's command line, then for the single-quoted
 * PowerShell string, because PowerShell strips its own quoting before Start-Process joins the
 * arguments.
 */
#include "trust/root_store.hpp"

#include <fmt/format.h>

#include <array>

#include "text/utf8.hpp"
#include "trust/program.hpp"

namespace mz::trust {

namespace {

constexpr std::string_view kPowerShell = "powershell";
constexpr std::string_view kScriptTemplate =
    "try { Start-Process certutil -ArgumentList '-addstore','-f','Root','{path}' -Verb RunAs "
    "-Wait -WindowStyle Hidden } catch { exit 1 }";
constexpr std::string_view kPathPlaceholder = "{path}";
constexpr std::string_view kStartFailure =
    "Zertifikat-Eintragung konnte nicht gestartet werden: {}";
constexpr std::string_view kExitCodeFailure =
    "Zertifikat-Eintragung abgebrochen oder fehlgeschlagen (Exit-Code {}) \u2014 der "
    "Administrator-Dialog wurde vermutlich nicht best\u00e4tigt.";

// U+2018, U+2019, U+201A and U+201B share their first two UTF-8 bytes.
bool is_typographic_single_quote(std::string_view text, std::size_t i) noexcept {
    // `i + 2 < size` makes sure all three bytes are present; a sequence cut short at the end is
    // copied byte by byte.
    return i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80' &&
           (text[i + 2] == '\x98' || text[i + 2] == '\x99' || text[i + 2] == '\x9A' ||
            text[i + 2] == '\x9B');
}

}  // namespace

std::string quote_for_powershell(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        // An ASCII apostrophe is doubled, so O'Brien becomes O''Brien, which PowerShell reads back
        // as one apostrophe.
        if (text[i] == '\'') {
            quoted += "''";
            i += 1;
        } else if (is_typographic_single_quote(text, i)) {
            // The whole three-byte sequence is written twice, as each of these marks would
            // otherwise close the PowerShell string.
            quoted.append(text.substr(i, 3));
            quoted.append(text.substr(i, 3));
            i += 3;
        } else {
            quoted += text[i];
            i += 1;
        }
    }
    return quoted;
}

std::string quote_for_command_line(std::string_view argument) {
    // An empty argument is quoted as well, so it reaches the program as an empty element and does
    // not vanish.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only in front of a quote: there they must be doubled, and the quote
        // itself escaped.
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        quoted += c;
        backslashes = 0;
    }
    quoted.append(2 * backslashes, '\\');
    quoted += '"';
    return quoted;
}

std::string import_script(const std::filesystem::path& certificate) {
    const std::string text = mz::text::to_utf8_lossy(certificate.native());
    std::string script(kScriptTemplate);
    // The template holds the placeholder once, inside single quotes, so one replace puts the path
    // there.
    script.replace(script.find(kPathPlaceholder), kPathPlaceholder.size(),
                   quote_for_powershell(quote_for_command_line(text)));
    return script;
}

std::string exit_code_failure_text(std::uint32_t exit_code) {
    // A code with its highest bit set is shown in hexadecimal, so 2147483648 prints as 0x80000000
    // while 5 prints as 5.
    const std::string code = (exit_code & 0x8000'0000u) != 0 ? fmt::format("0x{:x}", exit_code)
                                                             : fmt::format("{}", exit_code);
    return fmt::format(kExitCodeFailure, code);
}

std::string start_failure_text(std::string_view error) { return fmt::format(kStartFailure, error); }

ImportResult install_root_certificate(const std::filesystem::path& certificate) {
    const std::array<std::string, 3> arguments{"-NoProfile", "-Command",
                                               import_script(certificate)};
    const auto exit_code = run_and_wait(kPowerShell, arguments);
    // A start failure comes from run_and_wait, e.g. "program not found" when no powershell is on
    // the search path.
    if (!exit_code) return std::unexpected(start_failure_text(describe(exit_code.error())));
    // Any non-zero code is a failure. The script's catch turns an exception from Start-Process
    // into exit code 1.
    if (*exit_code != 0) return std::unexpected(exit_code_failure_text(*exit_code));
    return {};
}

}  // namespace mz::trust
