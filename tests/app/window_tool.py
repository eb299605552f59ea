#!/usr/bin/python3
"""Looks at and closes the shell's top-level window as a window manager would.

  window_tool.py wait PID [SECONDS]   exit 0 once a window of that process is mapped
  window_tool.py info PID             print "title|width|height|min_width|min_height|icon_sizes"
  window_tool.py close PID            send WM_PROTOCOLS/WM_DELETE_WINDOW to it
  window_tool.py resize PID W H       resize it as a user would (there is no window manager)

Windows are found by _NET_WM_PID, so tests running side by side on one display never meet.
"""
import sys
import time

from Xlib import X, display, protocol


def title_of(d, w):
    name = w.get_full_property(d.intern_atom("_NET_WM_NAME"), d.intern_atom("UTF8_STRING"))
    return name.value.decode() if name else w.get_wm_name()


def find(d, pid):
    root = d.screen().root
    stack = [root]
    while stack:
        w = stack.pop()
        try:
            owner = w.get_full_property(d.intern_atom("_NET_WM_PID"), X.AnyPropertyType)
            if (owner and owner.value[0] == pid and title_of(d, w)
                    and w.get_attributes().map_state == X.IsViewable):
                return w
            stack.extend(w.query_tree().children)
        except Exception:  # windows can vanish while we walk the tree
            continue
    return None


def main():
    cmd, pid = sys.argv[1], int(sys.argv[2])
    d = display.Display()
    if cmd == "wait":
        deadline = time.time() + float(sys.argv[3] if len(sys.argv) > 3 else 120)
        while time.time() < deadline:
            if find(d, pid):
                return 0
            time.sleep(0.05)
        return 1
    w = find(d, pid)
    if not w:
        print("no window of process", pid, file=sys.stderr)
        return 1
    if cmd == "info":
        g = w.get_geometry()
        hints = w.get_wm_normal_hints()
        icon = w.get_full_property(d.intern_atom("_NET_WM_ICON"), X.AnyPropertyType)
        sizes, i = [], 0
        values = list(icon.value) if icon else []
        while i + 2 <= len(values):
            sizes.append(f"{values[i]}x{values[i + 1]}")
            i += 2 + values[i] * values[i + 1]
        print("|".join(map(str, [title_of(d, w), g.width, g.height, hints.min_width, hints.min_height,
                                 ",".join(sizes) or "-"])))
        return 0
    if cmd == "resize":
        w.configure(width=int(sys.argv[3]), height=int(sys.argv[4]))
        d.sync()
        return 0
    if cmd == "close":
        ev = protocol.event.ClientMessage(
            window=w, client_type=d.intern_atom("WM_PROTOCOLS"),
            data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        w.send_event(ev, event_mask=X.NoEventMask)
        d.flush()
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
