#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assets/perfect_hash.hpp"

// The interface's build output, compressed with Brotli and compiled into the program. Read-only
// and constant-initialised; any thread.
namespace mz::assets {

struct StoredAsset {
    std::string_view key;     // "/" and the path inside the build output, e.g. "/index.html"
    std::string_view brotli;  // the compressed file; its unpacked size is not kept
};

// A minimal perfect hash table over the asset keys: one hash picks the one slot where the key can
// be, and one comparison with the stored key decides.
class AssetTable {
  public:
    constexpr AssetTable(std::uint64_t seed, std::span<const phf::Displacement> displacements,
                         std::span<const StoredAsset> slots) noexcept
        : seed_(seed), displacements_(displacements), slots_(slots) {}

    // The stored entry of the key, compared byte for byte.
    const StoredAsset* find(std::string_view key) const noexcept;

    // The unpacked bytes of the key's file, in a buffer of the caller's own.
    std::optional<std::string> lookup(std::string_view key) const;

    std::span<const StoredAsset> entries() const noexcept { return slots_; }

  private:
    std::uint64_t seed_;
    std::span<const phf::Displacement> displacements_;
    std::span<const StoredAsset> slots_;
};

// The interface's build output as the shell serves it.
const AssetTable& embedded();

// Unpacks one stored file, streaming through fixed 4,096-byte buffers into an output whose first
// capacity is the stored size. Nothing when the stored bytes are not one whole Brotli stream.
std::optional<std::string> unpack(std::string_view brotli);

}  // namespace mz::assets
