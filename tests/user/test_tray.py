#!/usr/bin/python3
"""The tray: a start with --tray shows the tray icon and no window."""
import tovrin_user as tu


def case_tray_start_shows_only_the_icon(run):
    run.start_server()
    tray = run.start_tray_host()
    ann = run.start_client(name="ann", args=["--tray"])
    tray.icon_of(ann)
    # The program is up (its tree is on the bus) with its window hidden.
    ann.app()
    tu.check(not ann.windows(), f"a --tray start showed windows: {ann.windows()}")
    tu.check(not ann.find_all("frame"), "a --tray start shows a frame to a screen reader")


if __name__ == "__main__":
    raise SystemExit(tu.main())
