#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

// Minisign public-key and signature files and the check of a package against them (Ed25519 with
// libsodium). Plain values and pure functions; any thread.
namespace mz::update {

enum class MinisignError {
    InvalidEncoding,       // a file that is not a well-formed minisign file
    UnexpectedAlgorithm,   // a public key of another algorithm than Ed25519
    UnsupportedAlgorithm,  // a signature neither "Ed" (legacy) nor "ED" (prehashed)
    UnexpectedKeyId,       // signed with another key than the one given
    InvalidSignature,      // the package or the trusted comment does not match
};

// The texts the updater reports after "Verify signature error: ".
std::string_view describe(MinisignError error);

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the signature covers the file's BLAKE2b-512 digest
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without its "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};
};

// The two-line public-key file: untrusted comment, base64 of "Ed" ‖ key id ‖ key.
std::expected<PublicKey, MinisignError> read_public_key(std::string_view file);

// The four-line signature file: untrusted comment, base64 of algorithm ‖ key id ‖ signature,
// trusted comment, base64 of the global signature over signature ‖ trusted comment.
std::expected<Signature, MinisignError> read_signature(std::string_view file);

// Key id first, then the signature of the data, then the global signature.
std::expected<void, MinisignError> verify(const PublicKey& key, const Signature& signature,
                                          std::string_view data);

// The whole check of a downloaded package: key and signature each as base64 of its file text.
// The error is the text the updater reports.
std::expected<void, std::string> verify_package(std::string_view data,
                                                std::string_view signature_base64,
                                                std::string_view public_key_base64);

inline constexpr std::string_view kSignatureDecodingError = "Signature decoding error: ";
inline constexpr std::string_view kVerifySignatureError = "Verify signature error: ";
inline constexpr std::string_view kSignatureNotText =
    "The signature is not valid base64 text: it must be the content of the signature file that "
    "the Medlune Zadovi packaging tool wrote";

}  // namespace mz::update
