/*
 * Recognises a downloaded package by its leading bytes and builds the argument lists for NSIS
 * installers, msiexec and schtasks in the forms Windows uses. quote_windows_argument and
 * split_windows_arguments are inverses under the C runtime's rules. nsis_arguments and
 * msi_arguments run the program's own arguments through that quoting before embedding them, and
 * msi_arguments escapes them a second time for an installer property. The elevated-task helpers
 * derive a task name and a package name from the executable's file name.
 */
#include "update/installer.hpp"

#include <filesystem>

namespace mz::update {

// The prefixes are tried in order on the raw bytes; input shorter than every signature, empty
// input included, matches none and gives Invalid.
PackageKind detect_package_kind(std::string_view bytes) {
    constexpr std::string_view kCompoundFile = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    if (bytes.starts_with("PK")) return PackageKind::Zip;
    if (bytes.starts_with("MZ")) return PackageKind::Executable;
    if (bytes.starts_with(kCompoundFile)) return PackageKind::CompoundFile;
    return PackageKind::Invalid;
}

std::vector<std::string> nsis_mode_arguments(InstallMode mode) {
    switch (mode) {
        case InstallMode::BasicUi:
            return {};
        case InstallMode::Quiet:
            return {"/S", "/R", "/NS"};
        case InstallMode::Passive:
            return {"/P", "/R", "/NS"};
    }
    // Reached only for a value outside the enumerators, which then gets the basic UI's empty list.
    return {};
}

std::string_view msi_mode_argument(InstallMode mode) {
    switch (mode) {
        case InstallMode::BasicUi:
            return "/qb+";
        case InstallMode::Quiet:
            return "/quiet";
        case InstallMode::Passive:
            return "/passive";
    }
    // A value outside the enumerators falls back to passive.
    return "/passive";
}

std::string quote_windows_argument(std::string_view argument) {
    // An argument with no blank, tab, newline, vertical tab or quote passes through as is; an
    // empty one is still quoted so that it survives splitting as an empty argument.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(argument);
    std::string out = "\"";
    // Backslashes are held back until the next character shows whether a quote follows them.
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only before a quote: there each must be doubled, and the quote escaped.
        if (c == '"') backslashes = backslashes * 2 + 1;
        // Example: a\"b has one backslash before the quote, which becomes three, so the output is
        // "a\\\"b", and splitting gives a\"b back.
        out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');  // before the closing quote
    return out + "\"";
}

// Only space and tab separate arguments here. Inside an argument, a run of backslashes is counted
// first because its meaning depends on whether a quote follows it.
std::vector<std::string> split_windows_arguments(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    for (;;) {
        while (i < line.size() && blank(line[i])) ++i;
        // Trailing blanks, or a line that is empty, end the scan without adding an empty argument.
        if (i >= line.size()) return args;
        std::string arg;
        bool quoted = false;
        // While quoted, blanks belong to the argument, so it runs on until a blank outside quotes.
        while (i < line.size() && (quoted || !blank(line[i]))) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                // 2n backslashes before a quote give n backslashes and the quote toggles quoting;
                // 2n+1 give n backslashes and a literal quote, so \\\" yields \".
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2) {
                    arg += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';  // "" inside quotes is a quote, and the quotes go on
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                // Backslashes that no quote follows are literal and kept at their full count.
                arg.append(backslashes, '\\');
                // The guard covers a backslash run that ended at the line's end or at a blank.
                if (i < line.size() && (quoted || !blank(line[i]))) arg += line[i++];
            }
        }
        // A pair of quotes with nothing between them still yields an empty argument.
        args.push_back(std::move(arg));
    }
}

// The arguments are joined as given, with no quoting added, so each must already be in
// command-line form; an empty span gives an empty string.
std::string join_arguments(std::span<const std::string> arguments) {
    std::string out;
    for (const auto& a : arguments) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

std::vector<std::string> nsis_arguments(InstallMode mode, std::span<const std::string> program_args,
                                        std::span<const std::string> installer_args) {
    std::vector<std::string> args = nsis_mode_arguments(mode);
    args.emplace_back("/UPDATE");
    args.emplace_back("/ARGS");
    // Program arguments are quoted here, but configured installer arguments are appended
    // unchanged.
    for (const auto& a : program_args) args.push_back(quote_windows_argument(a));
    args.insert(args.end(), installer_args.begin(), installer_args.end());
    return args;
}

std::vector<std::string> msi_arguments(std::string_view package_path, InstallMode mode,
                                       std::span<const std::string> installer_args,
                                       std::span<const std::string> program_args) {
    // The quoted path is appended rather than "\"" + std::string: on that form GCC 12 at -O3
    // reports a -Wrestrict overlap of two buffers that cannot overlap (a GCC 12 false positive).
    std::vector<std::string> args{"/i", std::string("\"").append(package_path).append("\""),
                                  std::string(msi_mode_argument(mode)), "/promptrestart"};
    args.insert(args.end(), installer_args.begin(), installer_args.end());
    args.emplace_back("AUTOLAUNCHAPP=True");
    // Without program arguments, no LAUNCHAPPARGS property is added.
    if (!program_args.empty()) {
        // Inside a quoted property value a quote is written twice.
        std::string value;
        for (const auto& a : program_args) {
            if (!value.empty()) value += ' ';
            // Example: the argument a b is quoted to "a b", each quote is then doubled, and the
            // result is LAUNCHAPPARGS="""a b""".
            for (char c : quote_windows_argument(a)) value += c == '"' ? "\"\"" : std::string(1, c);
        }
        args.push_back("LAUNCHAPPARGS=\"" + value + "\"");
    }
    return args;
}

std::string msiexec_path(std::optional<std::string_view> systemroot) {
    if (!systemroot) return "msiexec.exe";
    return std::string(*systemroot) + "\\System32\\msiexec.exe";
}

std::string elevated_task_name(std::string_view executable_file_name) {
    std::string name(executable_file_name);
    // Every occurrence is removed, and the match is case-sensitive: "app.exe.exe" gives "app" and
    // the task "Update app - Skip UAC", while "APP.EXE" is left as it is.
    for (std::size_t at = name.find(".exe"); at != std::string::npos; at = name.find(".exe", at))
        name.erase(at, 4);
    return "Update " + name + " - Skip UAC";
}

std::string elevated_package_name(std::string_view executable_file_name) {
    // Only the last extension is replaced: "app.exe" gives "app.msi", "app.tar.exe" gives
    // "app.tar.msi", and a name with no extension gains ".msi".
    return std::filesystem::path(executable_file_name).replace_extension(".msi").string();
}

std::vector<std::string> schtasks_query_arguments(std::string_view task_name) {
    return {"/QUERY", "/TN", std::string(task_name)};
}

std::vector<std::string> schtasks_run_arguments(std::string_view task_name) {
    return {"/RUN", "/TN", std::string(task_name)};
}

}  // namespace mz::update
