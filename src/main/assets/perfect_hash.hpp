#pragma once

#include <cstdint>
#include <string_view>

// The hash and slot function of the asset table. The build-time tool and the run-time lookup
// share this header, so both place every key in the same slot. Pure; any thread.
namespace mz::assets::phf {

// One displacement per bucket: the keys of a bucket go to (f1 + d0 * f2 + d1) mod slots.
struct Displacement {
    std::uint32_t d0;
    std::uint32_t d1;
};

// FNV-1a, then the SplitMix64 finaliser: the bucket and the two slot parts are read from
// separate bit ranges of the one hash, so they must all be well mixed.
constexpr std::uint64_t hash(std::string_view key, std::uint64_t seed) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
    for (const char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return h;
}

struct HashParts {
    std::uint32_t bucket;
    std::uint32_t f1;
    std::uint32_t f2;
};

constexpr HashParts split(std::uint64_t h, std::uint32_t buckets, std::uint32_t slots) noexcept {
    constexpr std::uint64_t kMask21 = (std::uint64_t{1} << 21) - 1;
    return {.bucket = static_cast<std::uint32_t>((h >> 42) % buckets),
            .f1 = static_cast<std::uint32_t>((h & kMask21) % slots),
            .f2 = static_cast<std::uint32_t>(((h >> 21) & kMask21) % slots)};
}

constexpr std::uint32_t place(const HashParts& parts, Displacement d,
                              std::uint32_t slots) noexcept {
    return static_cast<std::uint32_t>(
        (std::uint64_t{parts.f1} + std::uint64_t{d.d0} * parts.f2 + d.d1) % slots);
}

}  // namespace mz::assets::phf
