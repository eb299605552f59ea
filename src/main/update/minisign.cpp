/*
 * Parses minisign public-key and signature files and checks a package against them with
 * libsodium's Ed25519. Each file is split into lines, its base64 lines are decoded to fixed sizes,
 * and the algorithm tag and key id are copied into PublicKey and Signature. verify then requires
 * matching key ids, a valid signature over the data or over its BLAKE2b digest, and a valid global
 * signature that binds the trusted comment. verify_package chains these steps, first requiring
 * each input to be base64 of UTF-8 text, and puts the updater's prefix before each failure.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "text/utf8.hpp"
#include "update/base64.hpp"

namespace mz::update {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Lines end in "\n"; a "\r" before it belongs to the line end too.
std::vector<std::string_view> split_lines(std::string_view file) {
    // A final line without "\n" is kept, and a trailing "\n" adds no empty line: "a\nb\n" gives
    // two lines and "a\n\nb" gives three. Empty input gives none, which fails the callers'
    // line-count checks.
    std::vector<std::string_view> lines;
    while (!file.empty()) {
        std::size_t end = file.find('\n');
        std::string_view line = file.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        file.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view trim_trailing_space(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The base64 line of a minisign file, which must decode to exactly `size` bytes.
std::optional<std::string> decode_line(std::string_view line, std::size_t size) {
    auto bytes = decode_base64(trim_trailing_space(line));
    if (!bytes || bytes->size() != size) return std::nullopt;
    return std::move(*bytes);
}

bool ed25519_valid(const std::uint8_t* signature, const std::uint8_t* message, std::size_t size,
                   const std::array<std::uint8_t, 32>& key) {
    // libsodium returns 0 only when the signature matches the message under the key.
    return crypto_sign_verify_detached(signature, message, size, key.data()) == 0;
}

}  // namespace

std::string_view describe(MinisignError error) {
    switch (error) {
        case MinisignError::InvalidEncoding:
            return "Invalid encoding in minisign data";
        case MinisignError::UnexpectedAlgorithm:
            return "Unexpected signature algorithm";
        case MinisignError::UnsupportedAlgorithm:
            return "This signature algorithm is not supported by this implementation";
        case MinisignError::UnexpectedKeyId:
            return "The signature was created with a different key than the one provided";
        case MinisignError::InvalidSignature:
            return "The signature verification failed";
    }
    // Reached only for a value outside the enumerators; it reads as a failed verification.
    return "The signature verification failed";
}

std::expected<PublicKey, MinisignError> read_public_key(std::string_view file) {
    auto lines = split_lines(file);
    // Only the first line's prefix is checked, not the comment after it, and any lines after the
    // second are ignored.
    if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix))
        return std::unexpected(MinisignError::InvalidEncoding);
    // 42 bytes: a 2-byte algorithm tag, an 8-byte key id at offset 2 and a 32-byte key at offset
    // 10.
    auto bin = decode_line(lines[1], 42);
    if (!bin) return std::unexpected(MinisignError::InvalidEncoding);
    // Only "Ed" is accepted for a key, so the prehashed tag "ED" fails here as
    // UnexpectedAlgorithm.
    if (bin->compare(0, 2, "Ed") != 0) return std::unexpected(MinisignError::UnexpectedAlgorithm);
    PublicKey key;
    std::memcpy(key.key_id.data(), bin->data() + 2, 8);
    std::memcpy(key.key.data(), bin->data() + 10, 32);
    return key;
}

std::expected<Signature, MinisignError> read_signature(std::string_view file) {
    auto lines = split_lines(file);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
        !lines[2].starts_with(kTrustedPrefix))
        return std::unexpected(MinisignError::InvalidEncoding);
    // 74 bytes: the tag, an 8-byte key id at offset 2 and a 64-byte signature at offset 10. Both
    // lines are decoded before the tag is read, so bad base64 reports InvalidEncoding even when
    // the tag is unknown.
    auto bin = decode_line(lines[1], 74);
    auto global = decode_line(lines[3], 64);
    if (!bin || !global) return std::unexpected(MinisignError::InvalidEncoding);
    Signature sig;
    if (bin->compare(0, 2, "Ed") == 0) {
        sig.prehashed = false;
    } else if (bin->compare(0, 2, "ED") == 0) {
        sig.prehashed = true;
    } else {
        return std::unexpected(MinisignError::UnsupportedAlgorithm);
    }
    std::memcpy(sig.key_id.data(), bin->data() + 2, 8);
    std::memcpy(sig.signature.data(), bin->data() + 10, 64);
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    // The comment is kept byte for byte after the prefix, trailing spaces included, because the
    // global signature covers it exactly.
    sig.trusted_comment = lines[2].substr(kTrustedPrefix.size());
    return sig;
}

std::expected<void, MinisignError> verify(const PublicKey& key, const Signature& signature,
                                          std::string_view data) {
    // Key ids are compared before any cryptography, so a signature made with another key fails as
    // UnexpectedKeyId rather than InvalidSignature.
    if (key.key_id != signature.key_id) return std::unexpected(MinisignError::UnexpectedKeyId);
    // libsodium must be initialised before it is used; if initialisation fails, that is reported
    // as a failed verification.
    if (sodium_init() < 0) return std::unexpected(MinisignError::InvalidSignature);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    bool valid;
    if (signature.prehashed) {
        // A prehashed signature covers the unkeyed BLAKE2b digest of the data, at libsodium's
        // largest generichash length, instead of the data itself.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest;
        crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
        valid = ed25519_valid(signature.signature.data(), digest.data(), digest.size(), key.key);
    } else {
        valid = ed25519_valid(signature.signature.data(), bytes, data.size(), key.key);
    }
    if (!valid) return std::unexpected(MinisignError::InvalidSignature);

    // The global signature is checked over the 64 signature bytes followed by the trusted comment,
    // so an altered comment fails even when the data signature holds.
    std::string global(signature.signature.begin(), signature.signature.end());
    global += signature.trusted_comment;
    if (!ed25519_valid(signature.global_signature.data(),
                       reinterpret_cast<const std::uint8_t*>(global.data()), global.size(),
                       key.key))
        return std::unexpected(MinisignError::InvalidSignature);
    return {};
}

std::expected<void, std::string> verify_package(std::string_view data,
                                                std::string_view signature_base64,
                                                std::string_view public_key_base64) {
    // Both files arrive as base64 of their text; a text that is not UTF-8 cannot be one.
    auto decode_text = [](std::string_view b64) -> std::expected<std::string, std::string> {
        auto bytes = decode_base64(b64);
        if (!bytes) return std::unexpected(std::string(kSignatureDecodingError) + bytes.error());
        if (text::find_utf8_error(*bytes)) return std::unexpected(std::string(kSignatureNotText));
        return bytes;
    };
    auto verify_error = [](MinisignError e) {
        return std::string(kVerifySignatureError) + std::string(describe(e));
    };

    // The key is decoded and parsed before the signature, so when both are bad the key's error is
    // the one reported.
    auto key_text = decode_text(public_key_base64);
    if (!key_text) return std::unexpected(key_text.error());
    auto key = read_public_key(*key_text);
    if (!key) return std::unexpected(verify_error(key.error()));
    auto sig_text = decode_text(signature_base64);
    if (!sig_text) return std::unexpected(sig_text.error());
    auto sig = read_signature(*sig_text);
    if (!sig) return std::unexpected(verify_error(sig.error()));
    auto checked = verify(*key, *sig, data);
    if (!checked) return std::unexpected(verify_error(checked.error()));
    return {};
}

}  // namespace mz::update
