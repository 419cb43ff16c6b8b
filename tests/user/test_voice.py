#!/usr/bin/python3
"""A member whose program dies in a call leaves that call for everyone once the server's short
grace is over, on the local server's own rooms and on a real livekit-server: no ghost stays in the
voice channel for as long as the others are online."""
import os
import signal

import tovrin_user as tu

IN_CALL = {"Connected", "Voice activity"}


def voice_rows(client, name):
    """The labels that read just `name`: the own name in the footer, one more under the voice
    channel the person is in."""
    return len(client.find_all("label", name))


def a_dead_member_leaves_the_call(run, livekit, server_args=()):
    media = run.start_livekit() if livekit else None
    run.start_server([*server_args, *(media.media_args() if media else ())], media.media_env() if media else None)
    ann = run.start_client("ann")
    bob = run.start_client("bob")
    ann.composer()
    bob.composer()
    outside = {c: voice_rows(c, "ann") for c in (ann, bob)}

    ann.open_channel("lounge")
    ann.find("label", IN_CALL, limit=tu.START_LIMIT)
    tu.wait_for("ann under bob's lounge", lambda: voice_rows(bob, "ann") > outside[bob], tu.START_LIMIT)

    # Killed mid-call, so no leave is ever sent, and started again at once without joining: back
    # online within the grace, ann is in no call, for bob and for herself.
    os.kill(ann.pid, signal.SIGKILL)
    ann.process.wait()
    ann.start()
    ann.wait_signed_in()
    for client in (bob, ann):
        tu.wait_for(f"ann out of the lounge for {client.name}", lambda c=client: voice_rows(c, "ann") == outside[c])


def case_a_dead_member_leaves_the_call(run):
    a_dead_member_leaves_the_call(run, livekit=False)


def case_a_dead_member_leaves_the_call_over_livekit(run):
    a_dead_member_leaves_the_call(run, livekit=True)


if __name__ == "__main__":
    raise SystemExit(tu.main())
