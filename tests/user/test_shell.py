#!/usr/bin/python3
"""The signed-in shell from the keyboard: the channel switcher, the shortcuts help, the scale keys,
typing after a channel click, a draft that outlives a channel switch and a page, and the invite page."""
import json
import os
import re
import subprocess

import tovrin_user as tu


def scale_of(client):
    with open(os.path.join(client.data, "settings.json"), encoding="utf-8") as f:
        return json.load(f).get("ui_scale", 1.0)


def case_switcher_help_and_scale_keys(run):
    run.start_server()
    ann = run.start_client("ann")
    ann.composer()

    # Ctrl+K: the switcher; typed letters narrow it, Enter goes to the channel.
    ann.key("ctrl+k")
    field = ann.find(tu.FIELD, "Go to a channel")
    tu.wait_for("the switcher's field to take the keys",
                lambda: field.getState().contains(tu.pyatspi.STATE_FOCUSED))
    tu.xdotool("type", "--delay", "20", "--", "gam")
    ann.key("Return")
    ann.find(None, "Message #games")
    ann.gone(tu.FIELD, "Go to a channel")

    # Ctrl+/: the shortcuts help; Escape closes it.
    ann.key("ctrl+slash")
    ann.find(None, "Keyboard shortcuts")
    ann.key("Escape")
    ann.gone("label", "Keyboard shortcuts")

    # Ctrl+= and Ctrl+- step the scale (kept in the settings and seen in the rows' size); Ctrl+0 resets it.
    height = tu.extents(ann.channel("general"))[3]
    ann.key("ctrl+equal")
    tu.wait_for("a larger scale in the settings", lambda: scale_of(ann) > 1.0)
    tu.wait_for("the channel rows to grow", lambda: tu.extents(ann.channel("general"))[3] > height)
    ann.key("ctrl+0")
    tu.wait_for("the scale back at 1", lambda: scale_of(ann) == 1.0)
    ann.key("ctrl+minus")
    tu.wait_for("a smaller scale in the settings", lambda: scale_of(ann) < 1.0)
    tu.wait_for("the channel rows to shrink", lambda: tu.extents(ann.channel("general"))[3] < height)
    ann.key("ctrl+0")
    tu.wait_for("the scale back at 1", lambda: scale_of(ann) == 1.0)


def case_typing_after_a_channel_click_and_drafts(run):
    run.start_server()
    ann = run.start_client("ann")
    ann.find(None, "Message #general")

    # After a click on a channel, typing goes straight into its composer.
    ann.open_channel("games")
    composer = ann.find(None, "Message #games")
    tu.xdotool("type", "--delay", "20", "--", "half a thought")
    tu.wait_for("the typed text in #games's composer", lambda: ann.value(composer) == "half a thought")
    # A click on the channel already open leaves the caret in its composer.
    ann.open_channel("games")
    tu.xdotool("type", "--delay", "20", "--", " and more")
    tu.wait_for("the text typed after a click on the open channel",
                lambda: ann.value(composer) == "half a thought and more")

    # The unsent text waits in #games while another channel is open, and while the settings page is.
    ann.open_channel("general")
    general = ann.find(None, "Message #general")
    tu.check(ann.value(general) == "", f"#general's composer shows {ann.value(general)!r}")
    ann.open_channel("games")
    tu.wait_for("the draft back in #games",
                lambda: ann.value(ann.find(None, "Message #games")) == "half a thought and more")
    ann.press("push button", "Settings")
    ann.press("push button", "Close")
    tu.wait_for("the draft in #games after the settings page",
                lambda: ann.value(ann.find(None, "Message #games")) == "half a thought and more")


def case_invite_links_at_two_scales(run):
    run.start_server()
    ann = run.start_client("ann")
    ann.composer()
    for step in ("ctrl+0", "ctrl+equal"):
        ann.key(step)
        ann.press("push button", "Settings")
        ann.press("push button", "Invite friends")
        # The button is disabled while the page loads its list: counted once the list is in.
        tu.wait_for("the invite list loaded",
                    lambda: ann.find("push button", "New invite link").getState().contains(tu.pyatspi.STATE_ENABLED))
        before = len(ann.find_all("push button", "Copy"))
        # Pressed through the retrying step: the page may still be rebuilding under the press.
        ann.press("push button", "New invite link")
        tu.wait_for("one more invite link", lambda: len(ann.find_all("push button", "Copy")) == before + 1)
        tu.check(ann.alive, "the program ended on the invite page")
        ann.press("push button", "Close")
        ann.composer()


def case_a_rename_reaches_the_open_channel(run):
    server = run.start_server()
    bob = run.start_client("bob")
    bob.find(None, "Message #general")
    bob.find("label", "# general")

    # An admin renames the channel bob has open (the demo's first channel).
    renamed = server.rest("ann", "PATCH", "/channels/1", {"name": "town-square"})
    tu.check(renamed.get("name") == "town-square", f"the server answered the rename with {renamed!r}")

    # The open channel follows: its composer's hint, its header, its list and the line at the list's top.
    bob.find(None, "Message #town-square")
    bob.find("label", "# town-square")
    bob.find("list", "#town-square")
    bob.find(None, re.compile(r"^(Welcome to #|This is the start of #)town-square"), within=bob.chat_list())
    tu.check(not bob.find_all(None, re.compile(r"#general|# general")), "the old name is still on screen")


def window_box(window):
    """A window's place on the screen: x, y, width, height."""
    info = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True).stdout
    return tuple(int(re.search(pattern + r":\s+(-?\d+)", info).group(1))
                 for pattern in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


def case_the_status_menu_opens_inside_the_window(run):
    run.start_server()
    ann = run.start_client("ann")
    ann.composer()
    main = ann.window_id()
    before = {w[0] for w in ann.x_windows() if w[2]}
    ann.press("push button", "Status")
    menu = tu.wait_for("the status menu", lambda: next(
        (w[0] for w in ann.x_windows() if w[2] and w[0] not in before and str(w[0]) != main), None))
    x, y, w, h = window_box(menu)
    wx, wy, ww, wh = window_box(main)
    tu.check(wx <= x and x + w <= wx + ww and wy <= y and y + h <= wy + wh,
             f"the status menu is at {x},{y} {w}x{h}, outside the window at {wx},{wy} {ww}x{wh}")
    ann.key("Escape")


def case_push_to_talk_shows_its_key_row(run):
    # In the window as it opens, the send modes are at the fold of the Voice section: choosing push
    # to talk brings the key row under them wholly onto the screen (it asks for a key at once).
    run.start_server()
    ann = run.start_client("ann")
    ann.composer()
    ann.press("push button", "Settings")
    ann.press("push button", "Voice")
    ann.press(None, "Push to talk")
    key = ann.find("push button", re.compile(r"^(Choose a key|Press a key…)$"))
    _, wy, _, wh = window_box(ann.window_id())

    def inside():
        _, y, _, h = tu.extents(key)
        return wy <= y and y + h <= wy + wh

    tu.wait_for("the key row wholly inside the window", inside)
    ann.key("Escape")
    ann.press("push button", "Close")
    ann.composer()

if __name__ == "__main__":
    raise SystemExit(tu.main())
