#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// Adding a certificate file to the Windows root store "Root": PowerShell starts certutil with
// administrator rights, and Windows asks the user to confirm.
namespace mz::trust {

// Success, or a German text fit to be logged or shown unchanged.
using ImportResult = std::expected<void, std::string>;

// The shape of `install_root_certificate`, for callers that take the runner as a value.
using ImportRunner = std::function<ImportResult(const std::filesystem::path&)>;

// Starts "powershell -NoProfile -Command <import_script(certificate)>" and judges the result by
// PowerShell's exit code alone. Blocks the calling thread until PowerShell has ended, including
// the whole time the elevation prompt stays open. Does not test whether the file exists. Any
// thread; two calls may run at once.
ImportResult install_root_certificate(const std::filesystem::path& certificate);

// The PowerShell script for one certificate: the path as text (what is not text becomes U+FFFD),
// quoted for certutil's command line, then quoted for a single-quoted PowerShell string.
std::string import_script(const std::filesystem::path& certificate);

// Doubles every character PowerShell reads as a single quotation mark: U+0027, U+2018, U+2019,
// U+201A and U+201B. Expects UTF-8.
std::string quote_for_powershell(std::string_view text);

// Start-Process joins its argument list with blanks and quotes nothing, so an element with a
// blank would reach certutil split apart. This quotes one element the way the C runtime splits a
// Windows command line: unchanged when it needs nothing, else in double quotes with backslashes
// doubled before a quote.
std::string quote_for_command_line(std::string_view argument);

// "Zertifikat-Eintragung abgebrochen oder fehlgeschlagen (Exit-Code {code}) — …"; the code in
// decimal, or "0x" and lower-case hexadecimal when its highest bit is set.
std::string exit_code_failure_text(std::uint32_t exit_code);

// "Zertifikat-Eintragung konnte nicht gestartet werden: {error}".
std::string start_failure_text(std::string_view error);

}  // namespace mz::trust
