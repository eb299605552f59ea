#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "assets/perfect_hash.hpp"

// Building the asset table's minimal perfect hash (hash and displace). Pure; any thread.
namespace mz::embed {

struct PerfectHash {
    std::uint64_t seed;
    std::vector<assets::phf::Displacement> displacements;  // one per bucket
    std::vector<std::uint32_t> slot_of_key;                // in the order of the keys given
};

// As many slots as keys. Fails for no keys or for a key given twice.
std::expected<PerfectHash, std::string> build_perfect_hash(std::span<const std::string> keys);

}  // namespace mz::embed
