#!/usr/bin/python3
"""Looks at and closes the shell's top-level window as a window manager would.

  window_tool.py wait PID [SECONDS]   exit 0 once a window of that process is mapped
  window_tool.py info PID             print "title|width|height|min_width|min_height|icon_sizes"
  window_tool.py id PID               print the window's X id
  window_tool.py close PID            send WM_PROTOCOLS/WM_DELETE_WINDOW to it
  window_tool.py drag PID drop|leave X,Y[;X,Y…] URI…
                                      drag the URIs (text/uri-list) over the window as a file
                                      manager would (XDND), through the points given relative to
                                      the window, then drop them at the last point or leave;
                                      prints "accepted" or "refused" for the last position and,
                                      after a drop, "finished" once the window says it is done
  window_tool.py offer PID drop|leave X,Y[;X,Y…] TYPE FILE [TYPE FILE…]
                                      the same drag from a source that offers each TYPE with the
                                      bytes of its FILE, as any X client may
  window_tool.py resize PID W H       resize it as a user would (there is no window manager)

Windows are found by _NET_WM_PID, so tests running side by side on one display never meet.
"""
import select
import sys
import time

from Xlib import X, Xatom, display, protocol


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
            attributes = w.get_attributes()
            # GTK maps a small override-redirect window of its own while it takes a drop.
            if (owner and owner.value[0] == pid and title_of(d, w)
                    and attributes.map_state == X.IsViewable and not attributes.override_redirect):
                return w
            stack.extend(w.query_tree().children)
        except Exception:  # windows can vanish while we walk the tree
            continue
    return None


class DragSource:
    """The source side of XDND version 5: the offered types and their bytes, the copy action."""

    def __init__(self, d, target, offers):
        self.d, self.target = d, target
        self.atom = d.intern_atom
        self.offers = {self.atom(name): data for name, data in offers}
        self.types = [self.atom(name) for name, _ in offers]
        self.window = d.screen().root.create_window(-10, -10, 1, 1, 0, X.CopyFromParent,
                                                    X.InputOutput)
        self.window.set_selection_owner(self.atom("XdndSelection"), X.CurrentTime)
        self.finished = False
        self.accepted = None

    def send(self, name, values):
        ev = protocol.event.ClientMessage(window=self.target, client_type=self.atom(name),
                                          data=(32, [self.window.id] + values))
        self.target.send_event(ev, event_mask=X.NoEventMask)
        self.d.flush()

    def serve(self, until, seconds):
        """Handles events (selection requests, status and finish messages) until `until()`."""
        deadline = time.time() + seconds
        while not until() and time.time() < deadline:
            if not self.d.pending_events():
                select.select([self.d], [], [], 0.05)
                continue
            ev = self.d.next_event()
            if ev.type == X.SelectionRequest:
                self.answer(ev)
            elif ev.type == X.ClientMessage and ev.window.id == self.window.id:
                kind = ev.client_type
                if kind == self.atom("XdndStatus"):
                    self.accepted = bool(ev.data[1][1] & 1)
                elif kind == self.atom("XdndFinished"):
                    self.finished = True

    def answer(self, ev):
        prop = ev.property or ev.target
        if ev.target in self.offers:
            ev.requestor.change_property(prop, ev.target, 8, self.offers[ev.target])
        elif ev.target == self.atom("TARGETS"):
            ev.requestor.change_property(prop, Xatom.ATOM, 32, self.types)
        else:
            prop = X.NONE
        reply = protocol.event.SelectionNotify(time=ev.time, requestor=ev.requestor,
                                               selection=ev.selection, target=ev.target,
                                               property=prop)
        ev.requestor.send_event(reply, event_mask=X.NoEventMask)
        self.d.flush()

    def drag(self, points, drop):
        # More than three types are listed in a property of the source window.
        listed = self.types + [0] * (3 - len(self.types))
        if len(self.types) > 3:
            self.window.change_property(self.atom("XdndTypeList"), Xatom.ATOM, 32, self.types)
            listed = [0, 0, 0]
        self.send("XdndEnter", [5 << 24 | (len(self.types) > 3)] + listed[:3])
        root = self.d.screen().root
        # A target that offers no status for the first position (a web view that takes none of
        # the types) is given a short while for each later message.
        answered = None
        for x, y in points:
            at = root.translate_coords(self.target, x, y)
            self.accepted = None
            self.send("XdndPosition", [0, (at.x << 16) | at.y, X.CurrentTime,
                                       self.atom("XdndActionCopy")])
            self.serve(lambda: self.accepted is not None, 10 if answered is not False else 1)
            answered = answered or self.accepted is not None
        print("accepted" if self.accepted else "refused")
        if drop:
            self.send("XdndDrop", [0, X.CurrentTime, 0, 0])
            self.serve(lambda: self.finished, 10 if answered else 1)
            if self.finished:
                print("finished")
        else:
            self.send("XdndLeave", [0, 0, 0, 0])
            self.serve(lambda: False, 0.2)  # answer what was already asked for
        return 0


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
    if cmd == "id":
        print(w.id)
        return 0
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
    if cmd == "drag":
        points = [tuple(int(v) for v in p.split(",")) for p in sys.argv[4].split(";")]
        uri_list = "".join(u + "\r\n" for u in sys.argv[5:]).encode()
        return DragSource(d, w, [("text/uri-list", uri_list)]).drag(points, sys.argv[3] == "drop")
    if cmd == "offer":
        points = [tuple(int(v) for v in p.split(",")) for p in sys.argv[4].split(";")]
        rest = sys.argv[5:]
        offers = []
        for name, path in zip(rest[0::2], rest[1::2]):
            with open(path, "rb") as f:
                offers.append((name, f.read()))
        return DragSource(d, w, offers).drag(points, sys.argv[3] == "drop")
    return 2


if __name__ == "__main__":
    sys.exit(main())
