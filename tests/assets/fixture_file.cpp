#include <fstream>
#include <iterator>

#include "fixture_assets.hpp"

namespace mz::assets::test {

std::string fixture_file(const std::string& relative) {
    std::ifstream in(std::string(MZ_TEST_SOURCE_DIR) + "/tests/assets/fixture/" + relative,
                     std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace mz::assets::test
