#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "trust/root_store.hpp"

// The shell's one native command, `trust_imported_certificate`: the page names a certificate file
// the user picked, and the shell adds it to the Windows root store.
namespace mz::trust {

inline constexpr std::string_view kTrustCommand = "trust_imported_certificate";

// Fails with "Datei nicht gefunden." when nothing exists at `path` (a folder counts; a relative
// path resolves against the current folder), else runs `install_root_certificate` and passes its
// result on. Blocks until PowerShell has ended. Writes no marker and logs nothing.
ImportResult trust_imported_certificate(const std::filesystem::path& path);

// Answers one native call: `command` is the message's `cmd`, `arguments` its argument object.
// A value (null) goes to the page's success function; a text, the shell's German failure text or
// the framework's English refusal for another name or a malformed argument, to its failure
// function. Called on the main thread, which it blocks until the import has ended.
std::expected<nlohmann::json, std::string> dispatch_invoke(std::string_view command,
                                                           const nlohmann::json& arguments);

}  // namespace mz::trust
