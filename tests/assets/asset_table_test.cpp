/*
 * Tests for the embedded assets at run time: the perfect hash built at embed time, Brotli
 * unpacking, and lookup in the fixture table. A hash built here is laid out the way the run time
 * reads it and then queried with exact keys and near misses. Unpacking is checked on large, empty
 * and damaged streams produced by the compress helper.
 */
#include "assets/asset_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "embed_assets/perfect_hash_build.hpp"
#include "fixture_assets.hpp"

namespace mz::assets {
namespace {

// The buffer is sized to Brotli's worst case plus a margin, so the encoder never runs out of room;
// it is then cut to the size the encoder reports. Quality 5 is used.
std::string compress(std::string_view bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                      reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// Text that compresses about as well as a script bundle, long enough to need many output chunks
// and to outgrow the first capacity several times.
std::string bundle_like_text(std::size_t size) {
    // A fixed seed makes the text, and so the compressed stream, the same on every run.
    std::mt19937 random(7);
    const char* const words[] = {"const ", "function", "(e,t)",    "{return ",        "}",
                                 ";",      "=>",       "document", ".createElement(", "\"div\"",
                                 "null",   "this."};
    std::string out;
    while (out.size() < size) {
        out += words[random() % std::size(words)];
        out += static_cast<char>('a' + random() % 26);
    }
    out.resize(size);
    return out;
}

TEST(PerfectHash, PlacesEveryKeyInItsOwnSlot) {
    std::vector<std::string> keys{"/index.html"};
    // Multiplying by 7919 spreads the numbers in the names, giving 2001 distinct keys in all.
    for (int i = 0; i < 2000; ++i)
        keys.push_back("/assets/chunk-" + std::to_string(i * 7919) + ".js");

    const auto hash = embed::build_perfect_hash(keys);
    ASSERT_TRUE(hash.has_value()) << hash.error();
    std::vector<std::uint32_t> slots = hash->slot_of_key;
    // After sorting, slot i must hold i, which holds only if the slots form a permutation of 0 to
    // n-1: no slot is shared and none is left empty.
    std::ranges::sort(slots);
    for (std::uint32_t i = 0; i < slots.size(); ++i) ASSERT_EQ(slots[i], i);

    // The table as the run time reads it finds each key and nothing else.
    std::vector<StoredAsset> stored(keys.size());
    // Each entry goes into the slot the hash gave its key, just as the run-time table expects.
    for (std::size_t k = 0; k < keys.size(); ++k) stored[hash->slot_of_key[k]] = {keys[k], keys[k]};
    const AssetTable table(hash->seed, hash->displacements, stored);
    for (const std::string& key : keys) {
        const StoredAsset* found = table.find(key);
        ASSERT_NE(found, nullptr) << key;
        EXPECT_EQ(found->key, key);
        // Near misses must fail: a key with a character appended, one without its leading slash,
        // and, below, an empty or upper-case key.
        EXPECT_EQ(table.find(key + "x"), nullptr);
        EXPECT_EQ(table.find(key.substr(1)), nullptr);
    }
    EXPECT_EQ(table.find(""), nullptr);
    EXPECT_EQ(table.find("/INDEX.HTML"), nullptr);
}

TEST(PerfectHash, RefusesNoKeysAndRepeatedKeys) {
    EXPECT_FALSE(embed::build_perfect_hash({}).has_value());
    const std::vector<std::string> twice{"/a.js", "/b.js", "/a.js"};
    const auto hash = embed::build_perfect_hash(twice);
    ASSERT_FALSE(hash.has_value());
    EXPECT_EQ(hash.error(), "key /a.js is given twice");
}

TEST(Unpack, RestoresLargeFilesThroughManyChunks) {
    const std::string text = bundle_like_text(300'000);
    const std::string stored = compress(text);
    // The compressed size has to be under half the original, so the text really compresses the way
    // a bundle does.
    ASSERT_LT(stored.size() * 2, text.size());
    EXPECT_EQ(unpack(stored), text);
}

TEST(Unpack, RestoresAnEmptyFile) { EXPECT_EQ(unpack(compress("")), ""); }

TEST(Unpack, RefusesDamagedStreams) {
    const std::string stored = compress(bundle_like_text(20'000));
    EXPECT_EQ(unpack(""), std::nullopt);
    // A stream cut in half and a complete stream followed by extra bytes are both refused, as is
    // empty input.
    EXPECT_EQ(unpack(std::string_view(stored).substr(0, stored.size() / 2)), std::nullopt);
    EXPECT_EQ(unpack(stored + "trailing"), std::nullopt);
}

TEST(AssetTable, LookupUnpacksTheFixtureFiles) {
    const AssetTable& table = test::fixture_assets();
    ASSERT_EQ(table.entries().size(), 9u);
    for (const StoredAsset& entry : table.entries()) {
        // Fixture keys begin with "/", which fixture_file does not expect, hence substr(1).
        EXPECT_EQ(table.lookup(entry.key), test::fixture_file(std::string(entry.key.substr(1))))
            << entry.key;
    }
    EXPECT_EQ(table.lookup("/assets"), std::nullopt);
    EXPECT_EQ(table.lookup("index.html"), std::nullopt);
}

}  // namespace
}  // namespace mz::assets
