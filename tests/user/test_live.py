#!/usr/bin/python3
"""Going live with recording on and every other setting left as it is: the recording lands in the
Videos folder and plays."""
import glob
import json
import os
import subprocess

import tovrin_user as tu


def probe(path):
    """What ffprobe reads of a recording: its streams, or None when it cannot read the file."""
    done = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", path],
                          capture_output=True, text=True, timeout=60)
    return json.loads(done.stdout) if done.returncode == 0 else None


def case_a_recorded_stream_plays(run):
    run.start_server()
    ann = run.start_client("ann", settings={"streaming": {"record": True}})
    ann.composer()

    ann.open_channel("lounge")
    ann.press("push button", "Go live")
    dialog = ann.find("dialog", "Go live")
    ann.click(ann.find("list item", None, within=ann.find("list", "What to share", within=dialog)), mouse=True)
    ann.press("push button", "Go live", within=dialog)
    ann.gone("dialog", "Go live")

    # Live and recording: the strip shows the recording's line, then some seconds of it are written.
    ann.find("push button", "Stop recording", limit=tu.START_LIMIT)
    folder = os.path.join(ann.home, "Videos", "Tovrin")
    tu.wait_for("a recording in the Videos folder", lambda: glob.glob(os.path.join(folder, "*")), tu.START_LIMIT)
    tu.wait_for("the recording to grow past its first second",
                lambda: sum(os.path.getsize(f) for f in glob.glob(os.path.join(folder, "*"))) > 64 * 1024,
                tu.START_LIMIT)
    ann.press("push button", "Stop")
    ann.gone("push button", "Stop recording", limit=tu.START_LIMIT)

    files = sorted(glob.glob(os.path.join(folder, "*")))
    tu.check(len(files) == 1, f"the Videos folder holds {files}")
    read = tu.wait_for("ffprobe to read the finished recording", lambda: probe(files[0]), tu.START_LIMIT)
    video = [s for s in read["streams"] if s.get("codec_type") == "video"]
    tu.check(video, f"no video stream in {files[0]}: {read}")
    tu.check(int(video[0].get("width", 0)) > 0 and int(video[0].get("height", 0)) > 0, f"a picture without size: {video[0]}")
    tu.check(float(read["format"].get("duration", 0)) > 0, f"a recording without length: {read['format']}")


if __name__ == "__main__":
    raise SystemExit(tu.main())
