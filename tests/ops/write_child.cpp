// Writes a file as the page's write does, in a process whose files may not grow beyond a limit:
// a file system that fails part-way through a write, as a full disk does.
//   ops_write_child <limit in bytes> <path> replace|append <number of bytes>
// Prints "ok" or the write's error text on standard output.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ops/file_write.hpp"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const rlim_t limit = std::stoull(argv[1]);
    const rlimit size_limit{limit, limit};
    // Without the signal a write beyond the limit fails with EFBIG, as one beyond a full disk
    // fails with ENOSPC.
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &size_limit) != 0) return 3;
    const std::vector<std::uint8_t> bytes(std::stoull(argv[4]), 'n');
    const auto written = mz::ops::write_file(argv[2], bytes, std::string(argv[3]) == "append");
    std::fputs(written ? "ok" : written.error().c_str(), stdout);
    return 0;
}
