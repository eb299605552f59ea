/*
 * Tests strict base64 decoding and the minisign check of a package. verify_package takes the
 * package bytes and, base64-encoded, the signature file and the public-key file. It decodes both
 * as text, parses them, and checks the signature. Faults found during verification come back after
 * the kVerifySignatureError prefix, while decoding and non-text faults carry their own messages.
 * TestKey creates keys and signature files in-process. One test also runs the minisign tool, when
 * it is installed, to show that files the tool writes are read correctly.
 */
#include "update/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>

#include "support.hpp"
#include "update/base64.hpp"

namespace mz::update {
namespace {

using testing::base64;
using testing::TestKey;

constexpr std::string_view kPackage = "PK\x03\x04 the package bytes";

// Builds the exact text expected for a verification fault: the shared prefix followed by the
// reason.
std::string verify_error(std::string_view text) {
    return std::string(kVerifySignatureError) + std::string(text);
}

// Decoding is strict. The length must be a multiple of four and only the standard alphabet with +
// and / is allowed. Padding may appear only at the end, and the last symbol's unused bits must be
// zero, so "TQ==" decodes but "TR==" fails at offset 2. A bad symbol is reported as its unsigned
// byte value, with offsets counted from zero.
TEST(Base64, DecodesCanonicalTextAndNamesFaults) {
    EXPECT_EQ(decode_base64("").value(), "");
    EXPECT_EQ(decode_base64("TWFu").value(), "Man");
    EXPECT_EQ(decode_base64("TWE=").value(), "Ma");
    EXPECT_EQ(decode_base64("TQ==").value(), "M");
    EXPECT_EQ(decode_base64("+/+/").value(), "\xfb\xff\xbf");
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    const Case cases[] = {
        {"TWF", "invalid input length"},
        {"TWFu\n", "invalid symbol 10, offset 4"},
        {"TW-u", "invalid symbol 45, offset 2"},
        {"T===", "invalid padding or last symbol, offset 1"},
        {"TW=u", "invalid padding or last symbol, offset 2"},
        {"TR==", "invalid padding or last symbol, offset 2"},
        {"TWF=", "invalid padding or last symbol, offset 3"},
        {"TWF\xb9", "invalid symbol 185, offset 3"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_base64(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
}

// Both prehashed and legacy signatures made with the same key must verify against that key's
// public key.
TEST(Minisign, AcceptsPrehashedAndLegacySignatures) {
    TestKey key = TestKey::generate();
    for (bool prehashed : {true, false}) {
        auto checked = verify_package(kPackage, key.signature_base64(kPackage, prehashed),
                                      key.public_key_base64());
        EXPECT_TRUE(checked) << prehashed << ": " << checked.error();
    }
}

// The test is skipped when minisign is not on the PATH. The key is made without a password, and -f
// overwrites any old files. An empty flag signs prehashed, -l signs the legacy way, and -t sets
// the trusted comment that is read back below.
TEST(Minisign, ReadsTheFilesAsTheMinisignToolWritesThem) {
    // The reference tool signs and the reader checks: both signature kinds, CRLF lines too.
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "no minisign";
    testing::TempDir dir;
    auto p = [&](std::string_view name) { return (dir.path() / name).string(); };
    std::ofstream(p("package")) << kPackage;
    std::string make_key =
        "minisign -G -W -f -p " + p("key.pub") + " -s " + p("key.sec") + " >/dev/null";
    ASSERT_EQ(std::system(make_key.c_str()), 0);
    for (std::string flags : {"", "-l"}) {
        std::string sign = "minisign -S " + flags + " -s " + p("key.sec") + " -x " +
                           p("package.sig") + " -t 'made by the tool' -m " + p("package") +
                           " >/dev/null";
        ASSERT_EQ(std::system(sign.c_str()), 0);
        std::string signature = testing::read_file(p("package.sig"));
        std::string public_key = testing::read_file(p("key.pub"));
        auto sig = read_signature(signature);
        ASSERT_TRUE(sig);
        EXPECT_EQ(sig->prehashed, flags.empty());
        EXPECT_EQ(sig->trusted_comment, "made by the tool");
        EXPECT_TRUE(verify_package(kPackage, base64(signature), base64(public_key))) << flags;

        std::string crlf;
        // Each newline becomes CRLF, and the reader must still accept the file.
        for (char c : signature) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        EXPECT_TRUE(verify_package(kPackage, base64(crlf), base64(public_key))) << flags;
        // One extra byte in the package must make the check fail.
        EXPECT_FALSE(
            verify_package(std::string(kPackage) + "!", base64(signature), base64(public_key)));
    }
}

TEST(Minisign, EveryFailureHasItsText) {
    TestKey key = TestKey::generate();
    TestKey other = TestKey::generate();
    const std::string good_sig = key.signature_file(kPackage);
    // Splits on '\n' and drops any text after the last newline. join adds a newline after each
    // line, so the two round-trip a file that ends in one.
    auto lines = [](const std::string& file) {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t at; (at = file.find('\n', start)) != std::string::npos; start = at + 1)
            out.push_back(file.substr(start, at - start));
        return out;
    };
    auto join = [](const std::vector<std::string>& ls) {
        std::string out;
        for (const auto& l : ls) out += l + "\n";
        return out;
    };
    auto sig_lines = lines(good_sig);
    auto key_lines = lines(key.public_key_file());

    auto with_line = [&](std::vector<std::string> ls, std::size_t i, std::string line) {
        ls[i] = std::move(line);
        return join(ls);
    };
    // Decodes a base64 line, changes its raw bytes and encodes it again. This alters fields inside
    // a signature or key line while the line stays valid base64.
    auto reencoded = [](const std::string& b64_line, auto&& change) {
        std::string bytes = *decode_base64(b64_line);
        change(bytes);
        return base64(bytes);
    };
    // Another key with the same id: the key id passes, the signatures do not.
    TestKey same_id = other;
    // A copy of the other key given the first key's id. The key-id check passes, so the case
    // reaches the actual signature check.
    same_id.id = key.id;

    struct Case {
        std::string name;
        std::string signature_b64;
        std::string key_b64;
        std::string error;
    };
    // Each case breaks one thing and expects one exact message. Base64 faults in either input get
    // the decoding prefix, and non-text input gets kSignatureNotText. Missing or malformed lines
    // are "Invalid encoding". Changed algorithm bytes in the key and in the signature give
    // different messages. The trusted comment is covered by the signature, so a forged one fails
    // verification. A legacy signature relabelled as prehashed is checked as prehashed and fails.
    const Case cases[] = {
        {"signature not base64", "not base64!", key.public_key_base64(),
         "Signature decoding error: invalid symbol 32, offset 3"},
        {"key not base64", base64(good_sig), "AAA",
         "Signature decoding error: invalid input length"},
        {"signature not text", base64("\xff\xfe"), key.public_key_base64(),
         std::string(kSignatureNotText)},
        {"key not text", base64(good_sig), base64("\xc3"), std::string(kSignatureNotText)},
        {"empty key", base64(good_sig), "", verify_error("Invalid encoding in minisign data")},
        {"signature lines missing", base64(join({sig_lines[0], sig_lines[1]})),
         key.public_key_base64(), verify_error("Invalid encoding in minisign data")},
        {"no untrusted comment", base64(with_line(sig_lines, 0, "comment: x")),
         key.public_key_base64(), verify_error("Invalid encoding in minisign data")},
        {"no trusted comment", base64(with_line(sig_lines, 2, "comment: x")),
         key.public_key_base64(), verify_error("Invalid encoding in minisign data")},
        {"signature line short", base64(with_line(sig_lines, 1, sig_lines[1].substr(0, 96))),
         key.public_key_base64(), verify_error("Invalid encoding in minisign data")},
        {"global signature not base64", base64(with_line(sig_lines, 3, "%%%%")),
         key.public_key_base64(), verify_error("Invalid encoding in minisign data")},
        {"key line short", base64(good_sig), base64(with_line(key_lines, 1, "RWQ=")),
         verify_error("Invalid encoding in minisign data")},
        {"key of another algorithm", base64(good_sig),
         base64(
             with_line(key_lines, 1, reencoded(key_lines[1], [](std::string& b) { b[1] = 'X'; }))),
         verify_error("Unexpected signature algorithm")},
        {"signature of another algorithm",
         base64(
             with_line(sig_lines, 1, reencoded(sig_lines[1], [](std::string& b) { b[0] = 'X'; }))),
         key.public_key_base64(),
         verify_error("This signature algorithm is not supported by this implementation")},
        {"wrong key", base64(good_sig), other.public_key_base64(),
         verify_error("The signature was created with a different key than the one provided")},
        {"wrong key, same id", base64(good_sig), same_id.public_key_base64(),
         verify_error("The signature verification failed")},
        {"tampered package", key.signature_base64("other bytes"), key.public_key_base64(),
         verify_error("The signature verification failed")},
        {"tampered trusted comment", base64(with_line(sig_lines, 2, "trusted comment: forged")),
         key.public_key_base64(), verify_error("The signature verification failed")},
        {"legacy signature claimed prehashed",
         base64(with_line(lines(key.signature_file(kPackage, false)), 1,
                          reencoded(lines(key.signature_file(kPackage, false))[1],
                                    [](std::string& b) { b[1] = 'D'; }))),
         key.public_key_base64(), verify_error("The signature verification failed")},
    };
    for (const auto& c : cases) {
        auto checked = verify_package(kPackage, c.signature_b64, c.key_b64);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error(), c.error) << c.name;
    }
}

}  // namespace
}  // namespace mz::update
