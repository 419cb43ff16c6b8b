#!/usr/bin/python3
"""Going live with recording on and every other setting left as it is: the recording lands in the
Videos folder, the panel says so, and it plays; a second client watches the stream, on the local server's own rooms and
on a real livekit-server."""
import glob
import json
import os
import re
import subprocess

import tovrin_user as tu


def probe(path):
    """What ffprobe reads of a recording: its streams, or None when it cannot read the file."""
    done = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", path],
                          capture_output=True, text=True, timeout=60)
    return json.loads(done.stdout) if done.returncode == 0 else None


def go_live_recording(run):
    """ann live in the lounge with recording on, sharing the first source offered; her client and
    the folder her recordings go to."""
    run.start_server()
    ann = run.start_client("ann", settings={"streaming": {"record": True}})
    ann.composer()

    ann.open_channel("lounge")
    ann.press("push button", "Go live")
    dialog = ann.find("dialog", "Go live")
    ann.click(ann.find("list item", None, within=ann.find("list", "What to share", within=dialog)), mouse=True)
    ann.press("push button", "Go live", within=dialog)
    ann.gone("dialog", "Go live")
    ann.find("push button", "Stop recording", limit=tu.START_LIMIT)
    return ann, os.path.join(ann.home, "Videos", "Tovrin")


def case_a_recorded_stream_plays(run):
    # Live and recording: the strip shows the recording's line, then some seconds of it are written.
    ann, folder = go_live_recording(run)
    tu.wait_for("a recording in the Videos folder", lambda: glob.glob(os.path.join(folder, "*")), tu.START_LIMIT)
    tu.wait_for("the recording to grow past its first second",
                lambda: sum(os.path.getsize(f) for f in glob.glob(os.path.join(folder, "*"))) > 64 * 1024,
                tu.START_LIMIT)
    ann.press("push button", "Stop")
    ann.gone("push button", "Stop recording", limit=tu.START_LIMIT)
    # Still in the call, the panel says where the file went.
    ann.find(None, "Recording saved to " + folder, limit=tu.START_LIMIT)

    files = sorted(glob.glob(os.path.join(folder, "*")))
    tu.check(len(files) == 1, f"the Videos folder holds {files}")
    read = tu.wait_for("ffprobe to read the finished recording", lambda: probe(files[0]), tu.START_LIMIT)
    video = [s for s in read["streams"] if s.get("codec_type") == "video"]
    tu.check(video, f"no video stream in {files[0]}: {read}")
    tu.check(int(video[0].get("width", 0)) > 0 and int(video[0].get("height", 0)) > 0, f"a picture without size: {video[0]}")
    tu.check(float(read["format"].get("duration", 0)) > 0, f"a recording without length: {read['format']}")


def case_a_recording_stopped_at_once_says_where_it_went(run):
    """Stopped the moment its file is there, before the helper told any progress: the strip still
    says where the file went."""
    ann, folder = go_live_recording(run)
    tu.wait_for("a recording in the Videos folder", lambda: glob.glob(os.path.join(folder, "*")), tu.START_LIMIT)
    # With the pointer, as a person does: the strip is rebuilt as the recording's first lines come,
    # and a screen reader's press on the button it just replaced is lost.
    ann.press("push button", "Stop recording", mouse=True)
    ann.find("push button", "Record", limit=tu.START_LIMIT)
    ann.find(None, "Recording saved to " + folder, limit=tu.START_LIMIT)
    files = glob.glob(os.path.join(folder, "*"))
    tu.check(len(files) == 1 and os.path.getsize(files[0]) > 0, f"the Videos folder holds {files}")


SOURCE_TITLE = "Stream source"
SOURCE_RGB = (0xC0, 0x30, 0x80)


def start_source_window(run):
    """A window of one colour to share, so that the viewer's picture is told from anything else."""
    test_bin = os.environ.get("TOVRIN_TEST_BIN") or os.path.join(tu.bin_dir(), "..", "test-bin")
    window = subprocess.Popen([os.path.join(test_bin, "stream_test_window"), SOURCE_TITLE,
                               "%02X%02X%02X" % SOURCE_RGB, "640", "360"],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run.extra_processes.append(window)
    tu.wait_for("the window to share", lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", f"^{SOURCE_TITLE}$"], capture_output=True,
        text=True).stdout.strip())


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def viewer_windows(client):
    """The shown windows of the stream viewers the client started (its tovrin-stream children)."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ".*"], capture_output=True, text=True)
    windows = []
    for window in found.stdout.split():
        pid = subprocess.run(["xdotool", "getwindowpid", window], capture_output=True, text=True).stdout.strip()
        if pid.isdigit() and parent_of(int(pid)) == client.pid:
            windows.append(window)
    return windows


def middle_colour(window):
    """The colour in the middle of a shown window, as the display has it."""
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
    x, y = (int(re.search(rf"Absolute upper-left {a}:\s+(-?\d+)", info).group(1)) for a in "XY")
    w, h = (int(re.search(rf"{a}:\s+(\d+)", info).group(1)) for a in ("Width", "Height"))
    grab = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "8x8", "-i",
                           f"{os.environ.get('DISPLAY', ':0')}+{x + w // 2 - 4},{y + h // 2 - 4}", "-frames:v", "1",
                           "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, timeout=30)
    if grab.returncode != 0 or len(grab.stdout) < 8 * 8 * 3:
        return None
    pixels = grab.stdout[:8 * 8 * 3]
    return tuple(sum(pixels[c::3]) // 64 for c in range(3))


def shows_source(window):
    colour = middle_colour(window)
    return colour is not None and all(abs(a - b) <= 24 for a, b in zip(colour, SOURCE_RGB))


def watch_a_recorded_stream(run, livekit):
    media = run.start_livekit() if livekit else None
    run.start_server(media.media_args() if media else (), media.media_env() if media else None)
    start_source_window(run)
    ann = run.start_client("ann", settings={"streaming": {"record": True}})
    bob = run.start_client("bob")
    ann.composer()
    bob.composer()

    ann.open_channel("lounge")
    ann.press("push button", "Go live")
    dialog = ann.find("dialog", "Go live")
    shared = ann.find("list", "What to share", within=dialog)
    ann.click(ann.find("list item", re.compile(SOURCE_TITLE), within=shared), mouse=True)
    ann.press("push button", "Go live", within=dialog)
    ann.gone("dialog", "Go live")
    ann.find("push button", "Stop recording", limit=tu.START_LIMIT)

    # bob watches from his own client: its viewer shows the shared window, and ann sees him watching.
    bob.open_channel("lounge")
    bob.press("push button", "Watch", limit=tu.START_LIMIT)
    viewer = tu.wait_for("bob's viewer window", lambda: viewer_windows(bob), tu.START_LIMIT)[0]
    tu.wait_for(f"the shared window's colour {SOURCE_RGB} in bob's viewer (it shows {middle_colour(viewer)})",
                lambda: shows_source(viewer), tu.START_LIMIT)
    ann.find("push button", re.compile(r"^bob, Watching ann"))
    folder = os.path.join(ann.home, "Videos", "Tovrin")
    tu.wait_for("the recording to grow past its first second while bob watches",
                lambda: sum(os.path.getsize(f) for f in glob.glob(os.path.join(folder, "*"))) > 64 * 1024,
                tu.START_LIMIT)

    # ann stops: the recording ends whole and bob's viewer goes.
    ann.press("push button", "Stop")
    ann.gone("push button", "Stop recording", limit=tu.START_LIMIT)
    tu.wait_for("bob's viewer to close once the stream ended", lambda: not viewer_windows(bob), tu.START_LIMIT)
    files = sorted(glob.glob(os.path.join(folder, "*")))
    tu.check(len(files) == 1, f"the Videos folder holds {files}")
    read = tu.wait_for("ffprobe to read the finished recording", lambda: probe(files[0]), tu.START_LIMIT)
    tu.check([s for s in read["streams"] if s.get("codec_type") == "video"], f"no video stream in {files[0]}: {read}")


def case_a_recorded_stream_is_watched_from_a_second_client(run):
    watch_a_recorded_stream(run, livekit=False)


def case_a_recorded_stream_is_watched_over_livekit(run):
    watch_a_recorded_stream(run, livekit=True)


if __name__ == "__main__":
    raise SystemExit(tu.main())
