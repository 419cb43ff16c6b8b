#!/usr/bin/python3
"""A mention while the window is not in front: one desktop notice, and the window asks for attention."""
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


if __name__ == "__main__":
    raise SystemExit(tu.main())
