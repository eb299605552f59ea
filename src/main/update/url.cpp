#include "update/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace mz::update {
namespace {

constexpr std::string_view kRelativeUrl = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInternationalDomain = "international domain names are not supported";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The percent-encode sets of the standard, as predicates over bytes.
bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
bool fragment_set(unsigned char c) {
    return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
    return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) {
    return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool userinfo_set(unsigned char c) {
    return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}

template <typename Set>
void encode_into(std::string& out, std::string_view text, Set in_set) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(c))
            out += fmt::format("%{:02X}", c);
        else
            out += ch;
    }
}

template <typename Set>
std::string encode(std::string_view text, Set in_set) {
    std::string out;
    encode_into(out, text, in_set);
    return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme) {
    return default_port(scheme).has_value() || scheme == "file";
}

bool forbidden_host_code_point(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
           c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '^' || c == '|';
}

bool forbidden_domain_code_point(unsigned char c) {
    return forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7f;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t at = text.find(sep);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x" prefix).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int d = hex_value(c);
        if (d < 0 || d >= radix) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        if (value > 0xffffffffULL) value = 0x100000000ULL;  // too big either way; stop growing
    }
    return value;
}

bool ends_in_a_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return std::ranges::all_of(last.substr(2), [](char c) { return hex_value(c) >= 0; });
    return false;
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::unexpected(std::string(kInvalidIpv4));
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::unexpected(std::string(kInvalidIpv4));
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::unexpected(std::string(kInvalidIpv4));
    std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::unexpected(std::string(kInvalidIpv4));
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", address >> 24, address >> 16 & 0xff, address >> 8 & 0xff,
                       address & 0xff);
}

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> pieces{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t i = 0;
    auto fail = [] { return std::unexpected(std::string(kInvalidIpv6)); };
    if (i < in.size() && in[i] == ':') {
        if (in.size() < 2 || in[1] != ':') return fail();
        i += 2;
        compress = ++piece;
    }
    while (i < in.size()) {
        if (piece == 8) return fail();
        if (in[i] == ':') {
            if (compress) return fail();
            ++i;
            compress = ++piece;
            continue;
        }
        std::uint32_t value = 0;
        std::size_t length = 0;
        while (length < 4 && i < in.size() && hex_value(in[i]) >= 0) {
            value = value * 16 + static_cast<std::uint32_t>(hex_value(in[i]));
            ++i;
            ++length;
        }
        if (i < in.size() && in[i] == '.') {
            if (length == 0 || piece > 6) return fail();
            i -= length;
            int numbers_seen = 0;
            while (i < in.size()) {
                std::optional<std::uint32_t> v4;
                if (numbers_seen > 0) {
                    if (in[i] != '.' || numbers_seen >= 4) return fail();
                    ++i;
                }
                if (i >= in.size() || !is_digit(in[i])) return fail();
                while (i < in.size() && is_digit(in[i])) {
                    auto d = static_cast<std::uint32_t>(in[i] - '0');
                    if (!v4)
                        v4 = d;
                    else if (*v4 == 0)
                        return fail();
                    else
                        v4 = *v4 * 10 + d;
                    if (*v4 > 255) return fail();
                    ++i;
                }
                pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail();
            break;
        }
        if (i < in.size() && in[i] == ':') {
            ++i;
            if (i >= in.size()) return fail();
        } else if (i < in.size()) {
            return fail();
        }
        pieces[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(pieces[piece], pieces[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail();
    }

    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> best;
    std::size_t best_len = 1;
    for (std::size_t s = 0; s < 8;) {
        std::size_t e = s;
        while (e < 8 && pieces[e] == 0) ++e;
        if (e - s > best_len) {
            best = s;
            best_len = e - s;
        }
        s = e == s ? s + 1 : e;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t p = 0; p < 8; ++p) {
        if (ignore0 && pieces[p] == 0) continue;
        ignore0 = false;
        if (best && *best == p) {
            out += p == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", pieces[p]);
        if (p != 7) out += ':';
    }
    return out + "]";
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2)
            return std::unexpected(std::string(kInvalidIpv6));
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        for (char c : input)
            if (forbidden_host_code_point(static_cast<unsigned char>(c)))
                return std::unexpected(std::string(kInvalidDomainCharacter));
        return encode(input, c0_control_set);
    }
    std::string domain;
    for (char c : percent_decode(input)) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return std::unexpected(std::string(kInternationalDomain));
        domain += to_lower(c);
    }
    if (domain.empty()) return std::unexpected(std::string(kEmptyHost));
    for (char c : domain)
        if (forbidden_domain_code_point(static_cast<unsigned char>(c)))
            return std::unexpected(std::string(kInvalidDomainCharacter));
    if (ends_in_a_number(domain)) return parse_ipv4(domain);
    return domain;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    if (s.size() == 4)
        return s[0] == '.' ? single_dot(s.substr(1)) : single_dot(s.substr(0, 3)) && s[3] == '.';
    return s.size() == 6 && single_dot(s.substr(0, 3)) && single_dot(s.substr(3));
}

// A hierarchical path that starts with a separator (or is empty), with dot segments resolved.
std::string serialise_path(std::string_view path, bool special) {
    auto is_sep = [special](char c) { return c == '/' || (special && c == '\\'); };
    std::vector<std::string> out;
    if (path.empty()) return special ? "/" : "";
    path.remove_prefix(1);
    for (;;) {
        std::size_t end = 0;
        while (end < path.size() && !is_sep(path[end])) ++end;
        std::string_view seg = path.substr(0, end);
        bool last = end == path.size();
        if (double_dot(seg)) {
            if (!out.empty()) out.pop_back();
            if (last) out.emplace_back();
        } else if (single_dot(seg)) {
            if (last) out.emplace_back();
        } else {
            out.push_back(encode(seg, path_set));
        }
        if (last) break;
        path.remove_prefix(end + 1);
    }
    std::string text;
    for (const auto& seg : out) text += "/" + seg;
    return text;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::expected<Url, std::string> parse_url(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string cleaned;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    std::string_view in = cleaned;

    Url url;
    if (in.empty() || !is_alpha(in[0])) return std::unexpected(std::string(kRelativeUrl));
    std::size_t colon = 1;
    while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' ||
                                 in[colon] == '-' || in[colon] == '.'))
        ++colon;
    if (colon >= in.size() || in[colon] != ':') return std::unexpected(std::string(kRelativeUrl));
    for (char c : in.substr(0, colon)) url.scheme += to_lower(c);
    std::string_view rest = in.substr(colon + 1);

    std::optional<std::string> fragment;
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = encode(rest.substr(hash + 1), fragment_set);
        rest = rest.substr(0, hash);
    }
    const bool special = is_special(url.scheme);
    std::optional<std::string> query;
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        query = special ? encode(rest.substr(q + 1), special_query_set)
                        : encode(rest.substr(q + 1), query_set);
        rest = rest.substr(0, q);
    }

    auto is_sep = [special](char c) { return c == '/' || (special && c == '\\'); };
    std::string userinfo;
    std::string path;
    bool opaque = false;
    const bool file = url.scheme == "file";
    bool has_authority = false;
    if (special && !file) {
        while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
        rest.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_sep(rest[end])) ++end;
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(end);
        if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view info = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            std::size_t c = info.find(':');
            std::string user = encode(info.substr(0, c), userinfo_set);
            std::string pass =
                c == std::string_view::npos ? "" : encode(info.substr(c + 1), userinfo_set);
            if (!user.empty() || !pass.empty())
                userinfo = user + (pass.empty() ? "" : ":" + pass) + "@";
            if (authority.empty()) return std::unexpected(std::string(kEmptyHost));
        }
        std::string_view host_text = authority;
        std::optional<std::string_view> port_text;
        std::size_t bracket = authority.rfind(']');
        std::size_t port_colon = authority.rfind(':');
        if (port_colon != std::string_view::npos &&
            (bracket == std::string_view::npos || port_colon > bracket)) {
            host_text = authority.substr(0, port_colon);
            port_text = authority.substr(port_colon + 1);
        }
        if (host_text.empty()) {
            // Only file URLs and those of other schemes may have an empty host, and then
            // neither credentials nor a port.
            if ((special && !file) || port_text || !userinfo.empty())
                return std::unexpected(std::string(kEmptyHost));
            url.host = "";
        } else {
            auto host = parse_host(host_text, special);
            if (!host) return std::unexpected(host.error());
            url.host = file && *host == "localhost" ? "" : *host;
        }
        if (port_text && !port_text->empty()) {
            if (file || !std::ranges::all_of(*port_text, is_digit))
                return std::unexpected(std::string(kInvalidPort));
            std::uint32_t port = 0;
            for (char c : *port_text) {
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                if (port > 65535) return std::unexpected(std::string(kInvalidPort));
            }
            if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
        }
        path = serialise_path(rest, special);
    } else if (file) {
        url.host = "";
        std::string with_root =
            rest.empty() || is_sep(rest[0]) ? std::string(rest) : "/" + std::string(rest);
        path = serialise_path(with_root, true);
    } else if (!rest.empty() && rest[0] == '/') {
        path = serialise_path(rest, false);
    } else {
        opaque = true;
        path = encode(rest, c0_control_set);
    }

    url.href = url.scheme + ":";
    if (url.host) {
        url.href += "//" + userinfo + *url.host;
        if (url.port) url.href += fmt::format(":{}", *url.port);
    } else if (!opaque && path.starts_with("//")) {
        url.href += "/.";
    }
    url.href += path;
    if (query) url.href += "?" + *query;
    if (fragment) url.href += "#" + *fragment;
    return url;
}

}  // namespace mz::update
