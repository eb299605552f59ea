/*
 * Finds embedded interface files by key and unpacks their Brotli bytes. lookup calls find, which
 * computes the one slot a key could occupy and checks it, then hands the stored bytes to unpack.
 * unpack decodes them chunk by chunk and returns a result only for one complete stream with
 * nothing after it.
 */
#include "assets/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace mz::assets {

const StoredAsset* AssetTable::find(std::string_view key) const noexcept {
    const auto slots = static_cast<std::uint32_t>(slots_.size());
    const auto buckets = static_cast<std::uint32_t>(displacements_.size());
    // The seeded hash is split into a bucket and the parts that place needs; that bucket's
    // displacement then selects one slot index, so each lookup touches exactly one slot.
    const phf::HashParts parts = phf::split(phf::hash(key, seed_), buckets, slots);
    const StoredAsset& candidate = slots_[phf::place(parts, displacements_[parts.bucket], slots)];
    // A key that is not in the table still lands on some slot; only this comparison rejects it.
    return candidate.key == key ? &candidate : nullptr;
}

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
    const StoredAsset* asset = find(key);
    if (asset == nullptr) return std::nullopt;
    return unpack(asset->brotli);
}

namespace {

constexpr std::size_t kChunk = 4096;

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const noexcept {
        BrotliDecoderDestroyInstance(state);
    }
};

}  // namespace

std::optional<std::string> unpack(std::string_view brotli) {
    const std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    // A decoder that cannot be created gives no result, just as a bad stream does.
    if (!decoder) return std::nullopt;

    std::string out;
    // The stored size is only a first capacity; the output grows past it as needed.
    out.reserve(brotli.size());
    std::array<std::uint8_t, kChunk> buffer;
    const auto* input = reinterpret_cast<const std::uint8_t*>(brotli.data());
    const std::uint8_t* const input_end = input + brotli.size();
    const std::uint8_t* next_in = input;
    std::size_t available_in = 0;

    for (;;) {
        // Input is fed in pieces of at most 4,096 bytes, and a new piece only once the decoder has
        // used up the last one: a 10,000-byte value goes in as 4,096, 4,096 and 1,808.
        if (available_in == 0 && next_in != input_end) {
            available_in = std::min<std::size_t>(kChunk, input_end - next_in);
        }
        std::uint8_t* next_out = buffer.data();
        std::size_t available_out = buffer.size();
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Whatever the decoder wrote this round is appended before the result is checked; on
        // NEEDS_MORE_OUTPUT the buffer was full, so the loop simply reuses it.
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean the stored value is not what the
                // build wrote.
                if (available_in != 0 || next_in != input_end) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                // The decoder asks for more input, but all input has already been given, so the
                // stream is cut short.
                if (next_in == input_end) return std::nullopt;
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
    }
}

}  // namespace mz::assets
