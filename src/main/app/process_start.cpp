#include "app/process_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/executable.hpp"

namespace mz::app {

void prepare_process_start() noexcept {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower ones are open by now, so this is normally `fd` itself. Not close-on-exec: a
        // child that inherits the standard streams gets /dev/null too.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) continue;
        if (opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    // Read now, while the file that runs is still the one at the path.
    (void)platform::current_exe();
}

}  // namespace mz::app
