#include "update/url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "text/bytes.hpp"

namespace mz::update {
namespace {

constexpr std::string_view kRelativeUrl = "relative URL without a base";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInternationalDomain = "international domain names are not supported";

struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// Not std::tolower, whose answer depends on the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// libcurl percent-encodes only spaces and bytes above ASCII, in lower-case hex; the stored
// endpoint is the URL standard's serialisation, which also encodes the placeholders' braces.
bool query_set(unsigned char c) {
    return c <= 0x20 || c > 0x7e || c == '"' || c == '#' || c == '<' || c == '>';
}
bool path_set(unsigned char c) {
    return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool fragment_set(unsigned char c) {
    return c <= 0x20 || c > 0x7e || c == '"' || c == '<' || c == '>' || c == '`';
}
bool userinfo_set(unsigned char c) {
    return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}

template <typename Set>
std::string encode(std::string_view text, Set in_set) {
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(c))
            out += fmt::format("%{:02X}", c);
        else
            out += ch;
    }
    return out;
}

// What the URL standard removes before it reads a URL, and what it reads as the URL's own
// characters where libcurl refuses them: surrounding controls and spaces, tabs and line ends
// anywhere, backslashes of a special scheme's address, and every "@" but the last before the host.
// A NUL byte, which would end the text that libcurl reads, is written as the URL standard writes
// it.
std::string prepare(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string text;
    for (char c : raw)
        if (c == '\0')
            text += "%00";
        else if (c != '\t' && c != '\n' && c != '\r')
            text += c;
    std::size_t colon = text.find(':');
    if (colon == std::string::npos) return text;
    std::string scheme = text.substr(0, colon);
    std::ranges::transform(scheme, scheme.begin(), ascii_lower);
    std::size_t end = std::min(text.find('?'), text.find('#'));
    if (is_special(scheme))
        std::replace(text.begin(), text.begin() + std::min(end, text.size()), '\\', '/');
    std::size_t host = text.find_first_not_of('/', colon + 1);
    if (host == std::string::npos || host == colon + 1) return text;
    std::string authority = text.substr(host, std::min(text.find('/', host), end) - host);
    std::size_t last_at = authority.rfind('@');
    if (last_at == std::string::npos) return text;
    std::string escaped;
    for (char c : std::string_view(authority).substr(0, last_at))
        escaped += c == '@' ? "%40" : std::string(1, c);
    text.replace(host, last_at, escaped);
    return text;
}

// libcurl takes any host name that DNS could hold; the URL standard reads one whose last label
// is a number as an IPv4 address, and this reader refuses names it would have to convert.
// libcurl gives the host percent-decoded; another scheme's host is written with what it decoded
// encoded again, so that the address reads back as itself.
std::expected<std::string, std::string> check_host(std::string host, bool special) {
    if (host.starts_with('[')) return host;
    if (!special)
        return encode(host, [](unsigned char c) { return c <= 0x20 || c >= 0x7f || c == '%'; });
    std::ranges::transform(host, host.begin(), ascii_lower);
    if (std::ranges::any_of(host, [](unsigned char c) { return c >= 0x80; }))
        return std::unexpected(std::string(kInternationalDomain));
    if (std::ranges::any_of(host, [](unsigned char c) { return c <= 0x20 || c == 0x7f; }) ||
        host.find_first_of("%<>^|") != std::string::npos)
        return std::unexpected(std::string(kInvalidDomainCharacter));
    std::string_view labels = host;
    if (labels.ends_with('.')) labels.remove_suffix(1);
    std::string_view last = labels.substr(labels.rfind('.') + 1);
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    bool number = !last.empty() && std::ranges::all_of(last, is_digit);
    if (last.starts_with("0x"))
        number =
            std::ranges::all_of(last.substr(2), [](char c) { return text::hex_value(c) >= 0; });
    if (!number) return host;
    // libcurl has already written every valid numeric form as four decimal numbers.
    unsigned a = 0, b = 0, c = 0, d = 0;
    char rest = 0;
    if (std::sscanf(host.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &rest) != 4 || a > 255 ||
        b > 255 || c > 255 || d > 255)
        return std::unexpected(std::string(kInvalidIpv4));
    return host;
}

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, CURLU_NO_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view raw) {
    CurlUrl handle(curl_url());
    if (!handle) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
    const std::string text = prepare(raw);
    // libcurl calls this "Bad scheme", which hides that the text is a relative address.
    std::size_t scheme_end =
        text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
    if (text.empty() || ascii_lower(text[0]) < 'a' || ascii_lower(text[0]) > 'z' ||
        scheme_end == std::string::npos || text[scheme_end] != ':')
        return std::unexpected(std::string(kRelativeUrl));
    if (CURLUcode failed = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                                        CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE))
        return std::unexpected(std::string(curl_url_strerror(failed)));

    Url url;
    url.scheme = part(handle.get(), CURLUPART_SCHEME).value_or("");
    const bool special = is_special(url.scheme);
    auto host = check_host(part(handle.get(), CURLUPART_HOST).value_or(""), special);
    if (!host) return std::unexpected(host.error());
    url.host = *host;
    if (auto port = part(handle.get(), CURLUPART_PORT))
        url.port = static_cast<std::uint16_t>(std::stoul(*port));

    std::string user = encode(part(handle.get(), CURLUPART_USER).value_or(""), userinfo_set);
    std::string password =
        encode(part(handle.get(), CURLUPART_PASSWORD).value_or(""), userinfo_set);
    url.href = url.scheme + "://";
    if (!user.empty() || !password.empty())
        url.href += user + (password.empty() ? "" : ":" + password) + "@";
    url.href += *url.host;
    if (url.port) url.href += fmt::format(":{}", *url.port);
    // libcurl keeps the path of "file:x" without its leading slash, which after the host would
    // read as part of it.
    std::string path = part(handle.get(), CURLUPART_PATH).value_or("/");
    if (!path.starts_with('/')) path.insert(0, 1, '/');
    url.href += encode(path, path_set);
    if (auto query = part(handle.get(), CURLUPART_QUERY))
        url.href += "?" + (special ? encode(*query, special_query_set) : encode(*query, query_set));
    if (auto fragment = part(handle.get(), CURLUPART_FRAGMENT))
        url.href += "#" + encode(*fragment, fragment_set);
    return url;
}

}  // namespace mz::update
