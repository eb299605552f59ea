// Reads arbitrary bytes as minisign key and signature files, and as the base64 texts that carry
// them to the package check, against a fixed key and signature made at start.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/base64.hpp"
#include "update/minisign.hpp"

using namespace mz::update;

namespace {

// The fixed message signed at start. Every verify_package call checks against it.
constexpr std::string_view kData = "package";

std::string b64(std::string_view bytes) {
    // sodium's encoded length counts a closing NUL, which pop_back removes. 3 bytes give a length
    // of 5 and a text of 4 characters.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

struct Fixed {
    std::string key_b64;
    std::string signature_b64;

    // Builds a matching key file and signature file once from a fixed seed, so they are the same
    // on every run.
    Fixed() {
        if (sodium_init() < 0) std::abort();
        std::array<unsigned char, 32> seed{};
        std::array<unsigned char, 32> pk;
        std::array<unsigned char, 64> sk;
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
        std::string id = "12345678";
        // A comment line, then base64 of "Ed", the 8-byte id and the 32-byte public key. The whole
        // file is base64-encoded again, the form the check receives.
        key_b64 = b64("untrusted comment: k\n" +
                      b64("Ed" + id + std::string(pk.begin(), pk.end())) + "\n");
        std::array<unsigned char, 64> sig;
        crypto_sign_detached(sig.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(kData.data()), kData.size(),
                             sk.data());
        std::string sig_bytes(sig.begin(), sig.end());
        std::string comment = "c";
        // The second signature covers the first signature's bytes followed by the trusted comment.
        std::string global_message = sig_bytes + comment;
        std::array<unsigned char, 64> global;
        crypto_sign_detached(global.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(global_message.data()),
                             global_message.size(), sk.data());
        signature_b64 = b64("untrusted comment: s\n" + b64("Ed" + id + sig_bytes) +
                            "\ntrusted comment: " + comment + "\n" +
                            b64(std::string(global.begin(), global.end())) + "\n");
        // If the pair is not accepted, the fuzzer stops at once, so the calls below always compare
        // against a pair known to verify.
        if (!verify_package(kData, signature_b64, key_b64)) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // static, so it is built on the first input only.
    static const Fixed fixed;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    (void)read_public_key(text);
    (void)read_signature(text);
    if (auto bytes = decode_base64(text)) {
        // Only text that re-encodes to itself may decode. Any other text that decodes aborts as a
        // finding.
        if (b64(*bytes) != text) std::abort();  // only canonical text decodes
    }
    (void)verify_package(kData, text, fixed.key_b64);
    (void)verify_package(kData, fixed.signature_b64, text);
    // The files themselves, as the check would receive them.
    auto as_b64 = b64(text);
    (void)verify_package(kData, as_b64, fixed.key_b64);
    (void)verify_package(kData, fixed.signature_b64, as_b64);
    return 0;
}
