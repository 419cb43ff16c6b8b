#!/usr/bin/python3
"""A mention while the window is not in front: one desktop notice, the window asks for attention, and
the badge shows on the taskbar button (the window's icon) until the mention is read."""
import subprocess

import tovrin_user as tu


def asks_for_attention(client):
    """True when a window of the program carries the urgency hint or the demands-attention state."""
    for window in client.windows(only_visible=False):
        props = subprocess.run(["xprop", "-id", str(window), "WM_HINTS", "_NET_WM_STATE"], capture_output=True,
                               text=True).stdout
        if "Urgency" in props or "urgency" in props or "_NET_WM_STATE_DEMANDS_ATTENTION" in props:
            return True
    return False


def icons_of(window):
    """The pictures of a window's _NET_WM_ICON, each as (width, height, ARGB values row by row)."""
    out = subprocess.run(["xprop", "-id", str(window), "-notype", "32c", "_NET_WM_ICON"], capture_output=True,
                         text=True).stdout
    if "=" not in out:
        return []
    values = [int(v) for v in out.split("=", 1)[1].replace("\n", " ").split(",") if v.strip()]
    icons = []
    while len(values) >= 2:
        w, h = values[0], values[1]
        icons.append((w, h, values[2:2 + w * h]))
        values = values[2 + w * h:]
    return icons


def badge_on_taskbar(client):
    """True when a window of the program shows the amber mention badge in its icon's lower-right quarter."""
    for window in client.windows(only_visible=False):
        for w, h, pixels in icons_of(window):
            amber = 0
            for y in range(h // 2, h):
                for x in range(w // 2, w):
                    argb = pixels[y * w + x] if y * w + x < len(pixels) else 0
                    a, r, g, b = argb >> 24 & 255, argb >> 16 & 255, argb >> 8 & 255, argb & 255
                    amber += a > 200 and r > 200 and 150 < g < 210 and b < 110
            if amber > (w * h) // 40:
                return True
    return False


def case_a_mention_while_minimised_raises_one_notice(run):
    run.start_server()
    ann = run.start_client("ann")
    bob = run.start_client("bob")
    bob.find(None, "Message #general")
    tu.xdotool("windowminimize", "--sync", bob.window_id())
    tu.wait_for("bob's window to go", lambda: not bob.main_window())

    ann.type_text("hey @bob ping", into=ann.find(None, "Message #general"))
    ann.key("Escape")  # closes the name list if it is still open
    ann.key("Return")
    ann.message_row("ann", "ping")
    # A plain message after it: once bob has it, any notice for the mention has been sent.
    ann.type_text("no mention here", into=ann.find(None, "Message #general"))
    ann.key("Return")
    bob.message_row("ann", "no mention here")

    notices = tu.wait_for("a desktop notice for bob", lambda: bob.notices() or None)
    tu.check(len(notices) == 1, f"bob got {len(notices)} notices: {notices}")
    shown = " ".join(str(notices[0].get(k, "")) for k in ("summary", "body"))
    tu.check("ping" in shown and "ann" in shown, f"the notice does not show the mention: {notices[0]}")
    tu.wait_for("bob's window to ask for attention", lambda: asks_for_attention(bob))
    tu.check(not ann.notices(), f"the sender got notices: {ann.notices()}")
    tu.wait_for("the mention's badge on bob's taskbar button", lambda: badge_on_taskbar(bob))

    # Read, the mention takes its badge with it.
    # The title counts the unread ("(1) Tovrin"): the main window is the largest one so named.
    main = max((w for w in bob.x_windows() if "Tovrin" in w[1]), key=lambda w: w[3])[0]
    tu.xdotool("windowactivate", "--sync", str(main))
    bob.open_channel("general")
    bob.message_row("ann", "no mention here")
    tu.wait_for("the badge gone from bob's taskbar button", lambda: not badge_on_taskbar(bob))


if __name__ == "__main__":
    raise SystemExit(tu.main())
