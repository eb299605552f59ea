#!/usr/bin/python3
"""Types keys into the shell's top-level window as a user at the keyboard would (XTEST).

  press_keys.py PID KEY...    KEY is an X key name, "shift+" in front holds Shift down

The window is found by _NET_WM_PID, so tests running side by side on one display never meet.
Exits 1 when that process has no mapped window.
"""
import sys
import time

from Xlib import X, XK, display
from Xlib.ext import xtest


def find(d, pid):
    stack = [d.screen().root]
    while stack:
        w = stack.pop()
        try:
            owner = w.get_full_property(d.intern_atom("_NET_WM_PID"), X.AnyPropertyType)
            if owner and owner.value[0] == pid and w.get_attributes().map_state == X.IsViewable:
                return w
            stack.extend(w.query_tree().children)
        except Exception:  # windows can vanish while we walk the tree
            continue
    return None


def press(d, name):
    shift = name.startswith("shift+")
    code = d.keysym_to_keycode(XK.string_to_keysym(name.removeprefix("shift+")))
    shift_code = d.keysym_to_keycode(XK.XK_Shift_L)
    if shift:
        xtest.fake_input(d, X.KeyPress, shift_code)
    xtest.fake_input(d, X.KeyPress, code)
    xtest.fake_input(d, X.KeyRelease, code)
    if shift:
        xtest.fake_input(d, X.KeyRelease, shift_code)
    d.sync()
    time.sleep(0.1)


def main():
    pid, keys = int(sys.argv[1]), sys.argv[2:]
    d = display.Display()
    w = find(d, pid)
    if w is None:
        return 1
    # Without a window manager the keyboard goes where the focus is set.
    w.set_input_focus(X.RevertToParent, X.CurrentTime)
    d.sync()
    time.sleep(0.2)
    for key in keys:
        press(d, key)
    return 0


if __name__ == "__main__":
    sys.exit(main())
