/*
 * Implements the scope checks. HTTP addresses go through a glob matcher, programs through a fixed
 * table plus the bundle's configured external programs, links through an RE2 pattern, and written
 * files through a set of granted paths. glob_match first turns a pattern into tokens, then tracks
 * which text positions each token prefix can reach. scope_admits applies that match to each entry
 * of a scope. WriteGrants normalizes paths lexically, both when a path is granted and when it is
 * looked up, so that spellings such as "a/./b" and "a/b" meet as one key.
 */
#include "bridge/scope.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>

#include "bridge/refusals.hpp"
#include "config/config.hpp"

namespace mz::bridge {
namespace {

// A Literal token carries its character in `literal`; the other kinds ignore that field.
enum class TokenKind { Literal, AnyOne, Star, GlobStar, GlobStarSlash };
struct Token {
    TokenKind kind;
    char literal = 0;
};

std::vector<Token> tokenize(std::string_view pattern) {
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
            if (i + 2 < pattern.size() && pattern[i + 2] == '/') {
                tokens.push_back({TokenKind::GlobStarSlash});
                i += 2;
            } else {
                tokens.push_back({TokenKind::GlobStar});
                i += 1;
            }
        } else if (c == '*') {
            tokens.push_back({TokenKind::Star});
        } else if (c == '?') {
            tokens.push_back({TokenKind::AnyOne});
        } else {
            tokens.push_back({TokenKind::Literal, c});
        }
    }
    return tokens;
}

// RE2's \w is ASCII only; the link pattern means letters and digits of every script, so each \w
// outside a bracket becomes the Unicode word class.
std::string unicode_words(std::string_view pattern) {
    constexpr std::string_view kWord = R"([\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D}])";
    std::string out;
    // A backslash always takes the next character with it, so an escaped backslash followed by "w"
    // is copied unchanged rather than rewritten. A trailing lone backslash is copied as is.
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == 'w') {
                out += kWord;
            } else {
                out += pattern.substr(i, 2);
            }
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// Compiled once on first use; the initialization of a function-local static runs once, even across
// threads.
const RE2& link_pattern() {
    static const RE2 pattern(unicode_words(kLinkPattern));
    return pattern;
}

}  // namespace

// Dynamic programming over the text positions that each token prefix can reach: linear in
// pattern times text, whatever the page sends.
bool glob_match(std::string_view pattern, std::string_view text) {
    // reach[i] is 1 when the tokens handled so far can match text[0, i). The empty prefix is
    // reached before any token, so an empty pattern matches only an empty text.
    const std::vector<Token> tokens = tokenize(pattern);
    std::vector<char> reach(text.size() + 1, 0);
    reach[0] = 1;
    for (const Token& token : tokens) {
        std::vector<char> next(text.size() + 1, 0);
        switch (token.kind) {
            case TokenKind::Literal:
            case TokenKind::AnyOne:
                for (std::size_t i = 0; i < text.size(); ++i) {
                    if (!reach[i]) continue;
                    const bool fits = token.kind == TokenKind::Literal ? text[i] == token.literal
                                                                       : text[i] != '/';
                    if (fits) next[i + 1] = 1;
                }
                break;
            // The upward scan lets next[i-1] carry the run forward, but never across a "/".
            case TokenKind::Star:
                for (std::size_t i = 0; i <= text.size(); ++i) {
                    if (reach[i] || (i > 0 && next[i - 1] && text[i - 1] != '/')) next[i] = 1;
                }
                break;
            // A running OR: every position at or after any reached position is reached.
            case TokenKind::GlobStar: {
                bool any = false;
                for (std::size_t i = 0; i <= text.size(); ++i) {
                    any = any || reach[i];
                    next[i] = any;
                }
                break;
            }
            case TokenKind::GlobStarSlash: {
                bool any = false;
                for (std::size_t i = 0; i <= text.size(); ++i) {
                    if (reach[i]) next[i] = 1;
                    if (i > 0 && any && text[i - 1] == '/') next[i] = 1;
                    any = any || reach[i];
                }
                break;
            }
        }
        reach = std::move(next);
    }
    return reach[text.size()] != 0;
}

bool scope_admits(std::span<const std::string_view> entries, std::string_view url) {
    return std::ranges::any_of(entries, [url](std::string_view entry) {
        if (glob_match(entry, url)) return true;
        return entry.ends_with('/') && glob_match(entry.substr(0, entry.size() - 1), url);
    });
}

std::expected<void, std::string> check_http_url(std::string_view url) {
    if (scope_admits(kHttpScope, url)) return {};
    return std::unexpected(std::string(kUrlScope) + std::string(url));
}

// The name must equal both a kProgramEntries name and a configured external program path exactly;
// no path normalization is done. The checks run in a fixed order (scope, then companion start,
// then arguments), and the first one that fails decides the verdict. Any argument is refused,
// whatever the entry.
ProgramCheck check_program(std::string_view name, bool sidecar,
                           std::span<const std::string> arguments) {
    const auto entry = std::ranges::find(kProgramEntries, name, &ProgramEntry::name);
    const bool configured = std::ranges::any_of(
        config::kConfig.bundle.external_bin,
        [name](const config::ExternalProgram& program) { return program.path == name; });
    if (entry == kProgramEntries.end() || !configured) return ProgramCheck::NotInScope;
    if (entry->sidecar && !sidecar) return ProgramCheck::NotACompanionStart;
    if (!arguments.empty()) return ProgramCheck::ArgumentsNotAllowed;
    return ProgramCheck::Allowed;
}

std::expected<void, std::string> check_link(std::string_view link) {
    // The link is opened as a C string: a NUL would cut it after this check.
    if (link.find('\0') == std::string_view::npos &&
        RE2::PartialMatch(re2::StringPiece(link.data(), link.size()), link_pattern()))
        return {};
    // The refusal repeats the link, so the page sees which text failed.
    return std::unexpected(std::string(kLinkScope) + std::string(link));
}

// lexically_normal only rewrites the text; it does not touch the filesystem or follow symbolic
// links.
void WriteGrants::grant(std::string_view path) {
    paths_.insert(std::filesystem::path(path).lexically_normal().string());
}

bool WriteGrants::allows(std::string_view path) const {
    return paths_.contains(std::filesystem::path(path).lexically_normal().string());
}

// Walks the path's components. "a/../a/b" is refused even though it normalizes back to "a/b",
// while a name such as "..x" is not a parent step.
bool has_parent_step(std::string_view path) {
    const std::filesystem::path p(path);
    return std::ranges::any_of(p, [](const std::filesystem::path& part) { return part == ".."; });
}

std::expected<void, std::string> check_write_path(std::string_view path,
                                                  const WriteGrants& grants) {
    // Must come first: allows() normalizes, so without this test "b/../a" would pass whenever "a"
    // was granted.
    if (has_parent_step(path)) return std::unexpected(std::string(kTraversal));
    if (!grants.allows(path)) return std::unexpected(std::string(kPathScope) + std::string(path));
    return {};
}

}  // namespace mz::bridge
