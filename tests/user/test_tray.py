#!/usr/bin/python3
"""The tray icon: closing hides the window, the icon brings it back, its menu quits; a start hidden in the tray;
a tray that starts after the program."""
import subprocess

import tovrin_user as tu

# How long Quit may take to end the program: the orderly ending's own limits, on a busy machine.
QUIT_LIMIT = 30.0


def close_window(client):
    """Closes the main window as a person does: Alt+F4, which the window manager turns into a close request."""
    client.activate()
    tu.xdotool("key", "--clearmodifiers", "alt+F4")


def choose_in_tray_menu(client, tray, presses):
    """Opens the icon's menu with a right click and picks an item from the keyboard, as a person can
    (the menu grabs the keyboard; "Down" reaches its first item, Open Tovrin, and "Up" its last, Quit)."""
    def menu_open():
        docked = tray.docked()
        return [w for w in client.x_windows() if w[2] and not w[1].startswith("Tovrin") and w[0] not in docked]

    def right_click():
        # A click the icon missed (it is redrawn when the badge changes) is tried again, as a person would.
        if not menu_open():
            tu.xdotool("mousemove", "--window", str(tray.icon_of(client)), "8", "8")
            tu.xdotool("click", "3")
            try:
                return tu.wait_for("the menu", menu_open, 5)
            except tu.Failure:
                return None
        return menu_open()

    tu.wait_for("the tray menu to open", right_click)
    tu.xdotool("key", presses, "Return")


def case_close_hides_and_the_tray_brings_back_and_quits(run):
    tray = run.start_tray_host()
    run.start_server()
    ann = run.start_client("ann")
    tray.icon_of(ann)

    close_window(ann)
    tu.wait_for("the window to hide", lambda: not ann.main_window())
    tu.check(ann.alive, "closing the window ended the program although the tray icon is up")

    # A left click on the icon shows the window again, signed in as before.
    icon = tray.icon_of(ann)
    tu.xdotool("mousemove", "--window", str(icon), "8", "8")
    tu.xdotool("click", "1")
    ann.window_id()
    ann.composer()

    # The menu's Open does the same after another close.
    close_window(ann)
    tu.wait_for("the window to hide", lambda: not ann.main_window())
    choose_in_tray_menu(ann, tray, "Down")
    shown = ann.window_id()
    # Shown and in front: the window manager has handed it the focus, which would close a menu opened before.
    tu.wait_for("the window in front", lambda: subprocess.run(["xdotool", "getactivewindow"], capture_output=True,
                                                              text=True).stdout.strip() == shown)

    # Quit ends the program in its orderly way.
    choose_in_tray_menu(ann, tray, "Up")
    code = ann.wait_exit(QUIT_LIMIT)
    tu.check(code == 0, f"the program ended with {code} after Quit")
    log = ann.log()
    tu.check("quitting" in log, "the log has no line of the orderly quit")
    tu.check("shutdown failed" not in log and "exit failed" not in log, "the quit sequence failed: see the log")


def case_a_start_in_the_tray_shows_only_the_icon(run):
    tray = run.start_tray_host()
    run.start_server()
    ann = run.start_client("ann")  # the login is kept in the keyring for the hidden start
    ann.stop()

    ann.args = ["--tray"]
    ann.start()
    tray.icon_of(ann)
    # Signed in without a window: the program is on the accessibility bus, no window of it is shown.
    ann.app()
    # The status goes up once the session is open: the second start's line says the hidden start signed in.
    tu.wait_for("the hidden start to sign in", lambda: ann.log().count("app: status: online") >= 2, tu.START_LIMIT)
    tu.check(not ann.main_window(), "a hidden start showed the window")

    icon = tray.icon_of(ann)
    tu.xdotool("mousemove", "--window", str(icon), "8", "8")
    tu.xdotool("click", "1")
    ann.window_id()
    ann.composer()


def case_a_tray_that_comes_later_gets_the_icon(run):
    run.start_server()
    ann = run.start_client("ann")
    ann.composer()
    tu.wait_for("the refused tray in the log", lambda: "no tray icon: the system refused it" in ann.log())

    # The desktop's tray starts after the program: the icon docks there, and closing now hides.
    tray = run.start_tray_host()
    tray.icon_of(ann)
    close_window(ann)
    tu.wait_for("the window to hide", lambda: not ann.main_window())
    tu.check(ann.alive, "closing the window ended the program although the tray icon is up")
    choose_in_tray_menu(ann, tray, "Down")
    ann.window_id()


if __name__ == "__main__":
    raise SystemExit(tu.main())
