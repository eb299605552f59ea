#pragma once

#include <gdk/gdk.h>

#include <string_view>

namespace mz::app {

// Called with the display's name; it must end the process. No reason is given: errno at the
// break is whatever the display library's last call left there, seen as EAGAIN, ENOENT or 0.
using DisplayLost = void (*)(std::string_view display);

// Has `lost` called when the connection to the X display breaks (the X server ended or went
// away), in place of GDK's own handling, which ends the process there and then. It runs inside
// whatever call met the break, on that call's thread, and must not touch the display again. Does
// nothing for a display of another kind. Main thread, after the display has been opened.
void when_display_is_lost(GdkDisplay* display, DisplayLost lost);

}  // namespace mz::app
