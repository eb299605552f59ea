// Build-time program: writes the header that carries the update settings into the program.
// The endpoint is stored as the serialisation of the parsed URL; an endpoint that does not parse
// is stored as given, so that the program refuses to start with it.
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "update/url.hpp"

namespace {

std::string cxx_literal(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\')
            out += {'\\', ch};
        else if (c < 0x20 || c >= 0x7f)
            out += fmt::format("\\{:03o}", c);  // octal: never runs on into the next character
        else
            out += ch;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: mz_update_settings_gen OUTPUT ENDPOINT PUBLIC_KEY\n", stderr);
        return 2;
    }
    std::string endpoint = argv[2];
    if (auto url = mz::update::parse_url(endpoint))
        endpoint = url->href;
    else
        std::fprintf(stderr,
                     "warning: MEDLUNE_UPDATE_ENDPOINT is not a valid URL (%s); the program will "
                     "refuse to start\n",
                     url.error().c_str());

    std::string header = fmt::format(
        "// Generated from MEDLUNE_UPDATE_ENDPOINT and MEDLUNE_UPDATE_PUBKEY; do not edit.\n"
        "#pragma once\n\n#include <string_view>\n\nnamespace mz::update::build {{\n\n"
        "inline constexpr std::string_view kEndpoint = {};\n"
        "inline constexpr std::string_view kPublicKey = {};\n\n}}  // namespace "
        "mz::update::build\n",
        cxx_literal(endpoint), cxx_literal(argv[3]));

    // Rewriting an unchanged header would rebuild everything that includes it.
    std::ifstream existing(argv[1], std::ios::binary);
    std::stringstream old;
    old << existing.rdbuf();
    if (existing && old.str() == header) return 0;
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << header;
    return out.good() ? 0 : 1;
}
