/*
 * Builds a minimal perfect hash for the asset keys by hash and displace, with as many slots as
 * keys. `build_perfect_hash` rejects empty or duplicated key lists, then tries seeds in turn. For
 * each seed it splits every key's hash into bucket and slot parts and calls `place_all`.
 * `place_all` fills buckets largest first, picking for each bucket the first displacement pair
 * that sends all its keys to distinct free slots. The first seed that places every bucket gives
 * the result.
 */
#include "embed_assets/perfect_hash_build.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <unordered_set>

namespace mz::embed {

namespace {

using assets::phf::Displacement;
using assets::phf::HashParts;

// Four keys a bucket on average keeps the displacement table small while the largest buckets,
// placed first into an empty table, still find room at once.
constexpr std::uint32_t kKeysPerBucket = 4;
// Seeds tried before the build reports failure.
constexpr std::uint64_t kSeedsTried = 1024;

// Displacement per bucket and the slot each key landed in, filled together by one placement pass.
struct Attempt {
    std::vector<Displacement> displacements;
    std::vector<std::uint32_t> slot_of_key;
};

std::optional<Attempt> place_all(const std::vector<HashParts>& parts, std::uint32_t buckets,
                                 std::uint32_t slots) {
    // Indices of the keys in each bucket.
    std::vector<std::vector<std::size_t>> members(buckets);
    for (std::size_t k = 0; k < parts.size(); ++k) members[parts[k].bucket].push_back(k);
    std::vector<std::uint32_t> order(buckets);
    std::iota(order.begin(), order.end(), 0u);
    // The stable sort keeps equal-sized buckets in bucket order, so one seed always yields the
    // same table.
    std::ranges::stable_sort(order, std::greater{},
                             [&](std::uint32_t b) { return members[b].size(); });

    Attempt attempt{std::vector<Displacement>(buckets, Displacement{0, 0}),
                    std::vector<std::uint32_t>(parts.size(), 0)};
    std::vector<bool> taken(slots, false);
    std::vector<std::uint32_t> chosen;
    for (const std::uint32_t bucket : order) {
        const auto& keys = members[bucket];
        // Buckets are sorted by size, descending, so the first empty one means all later ones are
        // empty too. They keep displacement {0, 0}.
        if (keys.empty()) break;
        bool placed = false;
        // Pairs are tried in order (0,0), (0,1), … with up to slots² tries per bucket; the first
        // that fits is kept.
        for (std::uint32_t d0 = 0; d0 < slots && !placed; ++d0) {
            for (std::uint32_t d1 = 0; d1 < slots && !placed; ++d1) {
                chosen.clear();
                for (const std::size_t k : keys) {
                    const std::uint32_t slot = assets::phf::place(parts[k], {d0, d1}, slots);
                    // A slot taken by an earlier bucket, or already chosen within this bucket,
                    // rejects the pair; the early break leaves `chosen` short.
                    if (taken[slot] || std::ranges::find(chosen, slot) != chosen.end()) break;
                    chosen.push_back(slot);
                }
                if (chosen.size() != keys.size()) continue;
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    taken[chosen[i]] = true;
                    attempt.slot_of_key[keys[i]] = chosen[i];
                }
                attempt.displacements[bucket] = {d0, d1};
                placed = true;
            }
        }
        // Two keys of one bucket with the same slot parts collide under every displacement.
        if (!placed) return std::nullopt;
    }
    return attempt;
}

}  // namespace

std::expected<PerfectHash, std::string> build_perfect_hash(std::span<const std::string> keys) {
    if (keys.empty()) return std::unexpected("there are no keys to place");
    std::unordered_set<std::string_view> seen;
    for (const std::string& key : keys) {
        if (!seen.insert(key).second)
            return std::unexpected(fmt::format("key {} is given twice", key));
    }

    const auto slots = static_cast<std::uint32_t>(keys.size());
    // Rounds up. For example, 10 keys give 10 slots and (10 + 3) / 4 = 3 buckets.
    const std::uint32_t buckets = (slots + kKeysPerBucket - 1) / kKeysPerBucket;
    std::vector<HashParts> parts(keys.size());
    for (std::uint64_t seed = 0; seed < kSeedsTried; ++seed) {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            // Every key is rehashed for each new seed, since its bucket and slot parts depend on
            // the seed.
            parts[k] = assets::phf::split(assets::phf::hash(keys[k], seed), buckets, slots);
        }
        if (auto attempt = place_all(parts, buckets, slots)) {
            return PerfectHash{seed, std::move(attempt->displacements),
                               std::move(attempt->slot_of_key)};
        }
    }
    return std::unexpected(fmt::format("no perfect hash found for {} keys", keys.size()));
}

}  // namespace mz::embed
