#!/usr/bin/python3
"""Sharing what the user plays: a window of a program installed as a game, and a second client's
people column says what the first one plays."""
import os
import shutil
import subprocess

import tovrin_user as tu


def start_game(run):
    """The test window program, installed where a game launcher puts its games, showing a game's title."""
    folder = os.path.join(run.out, "games", "steamapps", "common", "Example Game")
    os.makedirs(folder)
    program = os.path.join(folder, "examplegame")
    test_bin = os.environ.get("TOVRIN_TEST_BIN") or os.path.join(tu.bin_dir(), "..", "test-bin")
    shutil.copy2(os.path.join(test_bin, "stream_test_window"), program)
    # It stays up while its input is open.
    game = subprocess.Popen([program, "Example Game - v1.2.3", "336699", "320", "200"], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run.extra_processes.append(game)
    tu.wait_for("the game's window", lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", "^Example Game - v1"], capture_output=True,
        text=True).stdout.strip())
    return game


def case_a_second_client_sees_what_is_played(run):
    run.start_server()
    start_game(run)
    ann = run.start_client("ann", settings={"share_activity": True})
    bob = run.start_client("bob", settings={"share_activity": False})  # the game is on bob's screen too
    ann.composer()
    bob.find(None, "Playing Example Game", within=bob.app(), limit=tu.START_LIMIT)

    # Sharing turned off in the settings: the line goes from the other client.
    ann.press("push button", "Settings")
    ann.press("push button", "App")
    share = ann.find({"check box", "toggle button", "push button"}, "Share what I'm playing")
    ann.click(share)
    bob.gone(None, "Playing Example Game", limit=tu.START_LIMIT)


if __name__ == "__main__":
    raise SystemExit(tu.main())
