/*
 * Turns the build-time update settings into a check URL. The stored endpoint is validated at
 * start, percent-decoded back into a template, and has its placeholders filled with the escaped
 * running version and the platform words before it is parsed again. The architecture word is fixed
 * at compile time.
 */
#include "update/settings.hpp"

#include <fmt/format.h>

#include "text/bytes.hpp"
#include "text/utf8.hpp"
#include "update/build_settings.hpp"
#include "update/url.hpp"

namespace mz::update {
namespace {

constexpr std::string_view kInvalidEndpoint = "the update endpoint `{}` is not a valid URL: {}";

// Chosen by the compiler's target macros; any other target stops the build.
constexpr std::string_view kBuildArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "i686";
#elif defined(__arm__)
    "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
#error "the update service knows no word for this architecture"
#endif

}  // namespace

Settings build_settings() {
    return {std::string(build::kEndpoint), std::string(build::kPublicKey)};
}

std::expected<void, std::string> validate_settings(const Settings& settings) {
    if (auto url = parse_url(settings.endpoint); !url)
        return std::unexpected(
            fmt::format(fmt::runtime(kInvalidEndpoint), settings.endpoint, url.error()));
    return {};
}

std::string prepare_endpoint(std::string_view stored) {
    // Decoding restores the braces that the stored serialisation escaped, so check_url can find
    // the placeholders.
    return text::to_utf8_lossy(text::percent_decode(stored));
}

Platform platform_for(Os os, std::string_view arch) {
    return {os == Os::Windows ? "windows" : "linux", std::string(arch)};
}

Platform current_platform() { return platform_for(Os::Linux, kBuildArch); }

std::string encode_version_for_url(std::string_view version) {
    std::string out;
    for (char ch : version) {
        // Cast to unsigned so bytes from 0x80 up compare as high rather than negative.
        // "1.2.0+build" becomes "1.2.0%2Bbuild".
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7f || c == '+')
            out += fmt::format("%{:02X}", c);
        else
            out += ch;
    }
    return out;
}

std::expected<std::string, std::string> check_url(std::string_view prepared_endpoint,
                                                  const Version& running,
                                                  const Platform& platform) {
    std::string text(prepared_endpoint);
    // The version is escaped here, while target and arch go in as given. The filled text is then
    // parsed, and its serialisation is returned rather than the text itself.
    text::replace_all(text, "{{current_version}}", encode_version_for_url(running.to_string()));
    text::replace_all(text, "{{target}}", platform.target);
    text::replace_all(text, "{{arch}}", platform.arch);
    auto url = parse_url(text);
    if (!url) return std::unexpected(url.error());
    return url->href;
}

}  // namespace mz::update
