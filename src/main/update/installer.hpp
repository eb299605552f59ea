#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// How a downloaded package is recognised and the command lines that start its installer, in the
// forms Windows uses. Pure functions; any thread.
namespace mz::update {

enum class PackageKind { Zip, Executable, CompoundFile, Invalid };

// By the first bytes: "PK" a zip archive, "MZ" an executable, D0 CF 11 E0 A1 B1 1A E1 a compound
// file (a Windows Installer package).
PackageKind detect_package_kind(std::string_view bytes);

enum class InstallMode { BasicUi, Quiet, Passive };

// What each mode puts first on an NSIS installer's command line: none; "/S" "/R" "/NS";
// "/P" "/R" "/NS".
std::vector<std::string> nsis_mode_arguments(InstallMode mode);

// "/qb+", "/quiet" or "/passive" for a Windows Installer package.
std::string_view msi_mode_argument(InstallMode mode);

// One argument written so that the C runtime's command-line splitting gives it back as it was.
std::string quote_windows_argument(std::string_view argument);

// Splits a command line's arguments by the C runtime's rules (the reverse of quoting).
std::vector<std::string> split_windows_arguments(std::string_view command_line);

// The arguments joined by single spaces: the parameters text handed to the shell's "open".
std::string join_arguments(std::span<const std::string> arguments);

// Mode arguments, "/UPDATE", "/ARGS", the program's own arguments quoted, then the configured
// installer arguments.
std::vector<std::string> nsis_arguments(InstallMode mode, std::span<const std::string> program_args,
                                        std::span<const std::string> installer_args);

// "/i", the package path in quotes, the mode argument, "/promptrestart", the configured installer
// arguments, "AUTOLAUNCHAPP=True", and with program arguments LAUNCHAPPARGS="…" holding them,
// each quoted for the command line and then for a Windows Installer property.
std::vector<std::string> msi_arguments(std::string_view package_path, InstallMode mode,
                                       std::span<const std::string> installer_args,
                                       std::span<const std::string> program_args);

// SYSTEMROOT followed by "\System32\msiexec.exe", or "msiexec.exe" without the variable.
std::string msiexec_path(std::optional<std::string_view> systemroot);

// "Update {name} - Skip UAC", name being the executable's file name with every ".exe" removed.
std::string elevated_task_name(std::string_view executable_file_name);

// The name the package gets beside the temporary folder for the elevated task: the executable's
// file name with the extension ".msi".
std::string elevated_package_name(std::string_view executable_file_name);

std::vector<std::string> schtasks_query_arguments(std::string_view task_name);
std::vector<std::string> schtasks_run_arguments(std::string_view task_name);

}  // namespace mz::update
