#include "app/display_loss.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <atomic>

namespace mz::app {

namespace {

std::atomic<DisplayLost> on_lost{nullptr};

int io_error(Display* display) {
    // A second thread that meets the break waits for the first to end the process.
    static std::atomic_flag once;
    if (once.test_and_set())
        for (;;) ::pause();
    on_lost.load()(DisplayString(display));
    // `lost` does not return; were it to, the display library would end the process itself.
    return 0;
}

}  // namespace

void when_display_is_lost(GdkDisplay* display, DisplayLost lost) {
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    on_lost.store(lost);
    XSetIOErrorHandler(&io_error);
}

}  // namespace mz::app
