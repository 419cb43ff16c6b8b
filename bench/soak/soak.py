#!/usr/bin/python3
"""Memory of the real `tovrin` under a hostile server's flood, and after it.

Two signed-in clients of the same build, each against a local server of its own with the same
community (the demo with a crowd of members and channels): the reference is left alone; the
flooded one gets, round after round, messages dealt over every channel (a picture in some),
members coming online with statuses, activities and pictures, typing marks, and history pages
that ignore their limit while it opens channels. Then both are left quiet. Printed: each
client's resident memory (VmRSS) over time, its peak (VmHWM) and what it holds after the quiet.

Runs inside the test harness (scripts/harness.sh) with TOVRIN_BIN naming the programs to measure
(the optimised build: build/release/bin). The sizes come from the environment:
  TOVRIN_SOAK_ROUNDS     flood rounds (6)
  TOVRIN_SOAK_MESSAGES   messages a round (20000), of TOVRIN_SOAK_SIZE characters (1000)
  TOVRIN_SOAK_MEMBERS    members a round (1000)
  TOVRIN_SOAK_CHANNELS   channels it opens each round (6)
  TOVRIN_SOAK_QUIET      seconds of quiet at the end (40; the client tidies after 15 s of it)
  TOVRIN_SOAK_HEAPTRACK  with a file name, the flooded client runs under heaptrack writing to it
  TOVRIN_SOAK_MAX_AFTER  with a value, fail unless the flooded client holds at most this many
                         times the reference's memory after the quiet (the smoke form's check)
"""
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "user"))
import tovrin_user as tu  # noqa: E402


def setting(name, default):
    return type(default)(os.environ.get(name, default))


def memory(client):
    """(VmRSS, VmHWM) of the client in MiB."""
    found = {}
    with open(f"/proc/{client.pid}/status", encoding="ascii") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                found[key] = int(value.split()[0]) / 1024
    return found["VmRSS"], found["VmHWM"]


def memory_kinds(client):
    """The client's resident memory by kind in MiB: its own anonymous pages (the heap, thread
    stacks) and mapped files (libraries, fonts), from /proc/<pid>/smaps_rollup."""
    found = {}
    with open(f"/proc/{client.pid}/smaps_rollup", encoding="ascii") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Anonymous", "Pss_File", "Pss_Shmem"):
                found[key] = int(value.split()[0]) / 1024
    return found


def main_window(client):
    """The shown main window; its title starts with the unread count once messages came."""
    shown = [w for w in client.x_windows() if w[2] and re.match(r"^(\(\d+\) )?Tovrin", w[1])]
    return str(max(shown, key=lambda w: w[3])[0]) if shown else None


def program_under(pid):
    """The pid of the `tovrin` among pid's descendants, or None."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="ascii") as f:
                    fields = f.read().split()
            except OSError:
                continue
            if fields[1] == "(tovrin)" and descends(int(entry), pid):
                return int(entry)
    return None


def descends(pid, ancestor):
    while pid > 1:
        if pid == ancestor:
            return True
        try:
            with open(f"/proc/{pid}/stat", encoding="ascii") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            return False
    return False


def last_row(client, author, text):
    """Waits for the open channel's row of `author` reading `text`. The list is looked up once: a
    walk of the whole tree at every look, with thousands of members listed, would be most of the
    client's work."""
    listing = client.chat_list(limit=300)

    def look():
        for row in client.find_all("list item", None, within=listing):
            head, _, body = tu.name_of(row).partition(": ")
            if head.startswith(author + ", ") and body == text:
                return row
        return None

    return tu.wait_for(f"the row {text!r} in {client.name}", look, limit=900)


def case_soak(run):
    rounds = setting("TOVRIN_SOAK_ROUNDS", 6)
    messages = setting("TOVRIN_SOAK_MESSAGES", 20000)
    size = setting("TOVRIN_SOAK_SIZE", 1000)
    members = setting("TOVRIN_SOAK_MEMBERS", 1000)
    quiet = setting("TOVRIN_SOAK_QUIET", 40.0)
    opened = setting("TOVRIN_SOAK_CHANNELS", 6)
    crowd = ["--crowd", "200x40"]
    calm = run.start_server(crowd)
    hostile = run.start_server(crowd)
    reference = run.start_client("ann", server=calm, name="reference")
    profile = os.environ.get("TOVRIN_SOAK_HEAPTRACK")
    if profile:
        # The flooded client under heaptrack (its data to this file): the program is heaptrack's
        # child, found by its name once it runs.
        wrapper = os.path.join(run.out, "heaptrack-tovrin")
        with open(wrapper, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\nexec heaptrack -o {profile} {os.path.join(tu.bin_dir(), 'tovrin')} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        flooded = run.start_client(server=hostile, name="flooded", program=wrapper)
        flooded.pid = tu.wait_for("the profiled tovrin", lambda: program_under(flooded.process.pid))
        flooded.log_in("ann")
    else:
        flooded = run.start_client("ann", server=hostile, name="flooded")
    flooded.main_window = lambda: main_window(flooded)
    started = time.monotonic()

    def sample(stage):
        ref = memory(reference)
        got = memory(flooded)
        print(f"{time.monotonic() - started:7.1f} s  {stage:<14} reference {ref[0]:7.1f} MiB (peak {ref[1]:7.1f})"
              f"   flooded {got[0]:7.1f} MiB (peak {got[1]:7.1f})", flush=True)

    sample("signed in")
    first = "general"
    names = ([first, "games"] + [f"channel-{i}" for i in (1, 2, 3, 4)])[:max(1, opened)]
    for r in range(rounds):
        hostile.control(f"flood-wide {messages} {size} 100")
        hostile.control(f"flood-members {members} {members // 10}")
        hostile.control(f"flood-typing {messages}")
        # The flood is in when a last message, sent after it all, shows in the open channel.
        hostile.control(f"flood {r + 1} bob")
        last_row(flooded, "bob", f"flood {r + 1}")
        sample(f"round {r + 1}")
        # Pages that ignore their limit while the reader goes from channel to channel.
        hostile.control("huge-pages 1")
        for name in names[1:] + names[:1]:
            flooded.open_channel(name, limit=120)
            flooded.find("list", f"#{name}", limit=120)
        hostile.control("huge-pages 0")
        sample(f"pages {r + 1}")
    end_of_flood = time.monotonic()
    while time.monotonic() - end_of_flood < quiet:
        time.sleep(min(10.0, quiet))
        sample("quiet")
    ref_rss, ref_peak = memory(reference)
    rss, peak = memory(flooded)
    print(f"reference: {ref_rss:.1f} MiB after, peak {ref_peak:.1f} MiB")
    print(f"flooded:   {rss:.1f} MiB after, peak {peak:.1f} MiB")
    for name, client in (("reference", reference), ("flooded", flooded)):
        kinds = memory_kinds(client)
        print(f"{name + ':':<10} anonymous {kinds['Anonymous']:.1f} MiB, files {kinds['Pss_File']:.1f} MiB, "
              f"shared {kinds['Pss_Shmem']:.1f} MiB")
    print(f"after the quiet the flooded client holds {rss / ref_rss:.2f} times the reference; peak {peak / ref_peak:.2f} times")
    bound = os.environ.get("TOVRIN_SOAK_MAX_AFTER")
    if bound:
        tu.check(rss <= float(bound) * ref_rss,
                 f"after the quiet the flooded client holds {rss:.1f} MiB, more than {bound} times the reference's "
                 f"{ref_rss:.1f} MiB")
    tu.check(flooded.alive and reference.alive, "a client ended during the soak")


if __name__ == "__main__":
    raise SystemExit(tu.main())
