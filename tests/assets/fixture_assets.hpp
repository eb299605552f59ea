#pragma once

#include <string>

#include "assets/asset_table.hpp"

// The table generated from tests/assets/fixture at build time.
namespace mz::assets::test {

const AssetTable& fixture_assets();

// The bytes of a file of the fixture folder, as it lies in the source tree.
std::string fixture_file(const std::string& relative);

}  // namespace mz::assets::test
