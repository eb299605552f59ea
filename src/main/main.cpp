#include "log/log.hpp"

int main() {
    mz::log::install_from_environment();
    return 0;
}
