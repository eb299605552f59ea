/*
 * Reads a fixture file straight from the source tree, so tests compare served bodies with the
 * files themselves.
 */
#include "fixture_assets.hpp"
#include "support/files.hpp"

namespace mz::assets::test {

std::string fixture_file(const std::string& relative) {
    return mz::testing::read_file(std::string(MZ_TEST_SOURCE_DIR) + "/tests/assets/fixture/" +
                                  relative);
}

}  // namespace mz::assets::test
