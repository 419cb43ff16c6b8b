#!/usr/bin/python3
"""Signing in through the login screen, and the login kept across a restart."""
import re
import socket

import tovrin_user as tu

# Libraries for calls, cameras and sounds: opened at their first use, never for the login screen.
# The media platform of calls on a LiveKit server is readied once signed in, so that the first
# click on a voice channel does not wait for it.
MEDIA_LIBRARIES = ("libQt6Multimedia", "libpulse", "libopus", "libvpx", "libyuv", "libspeexdsp", "libv4l2",
                   "libwebrtc_audio_processing", "libgst", "libnice")


def loaded_media_libraries(pid, names=MEDIA_LIBRARIES):
    with open(f"/proc/{pid}/maps") as maps:
        files = {line.split()[-1].rsplit("/", 1)[-1] for line in maps if "/" in line}
    return sorted(f for f in files if f.startswith(names))


def case_log_in(run):
    run.start_server()
    ann = run.start_client(name="ann")
    ann.find("push button", "Log in")
    loaded = loaded_media_libraries(ann.pid)
    tu.check(not loaded, f"the login screen loaded media libraries: {loaded}")

    # A wrong password keeps the login screen and says why.
    ann.log_in_attempt("ann", "not-the-password")
    ann.find("label", "Wrong username or password.")
    tu.check(ann.find_all("push button", "Log in"), "the login button went away after a refused login")

    ann.log_in("ann")
    ann.gone("push button", "Log in")

    # The login is kept (in the desktop's keyring): a restart goes straight to the shell.
    ann.stop()
    ann.start()
    ann.wait_signed_in()
    tu.check(not ann.find_all("push button", "Log in"), "the restarted client asked for the login again")


def case_refusals_say_the_servers_reason(run):
    server = run.start_server()
    dan = run.start_client(name="dan")
    dan.click(dan.find("push button", "Create account"))
    dan.set_text(dan.find(tu.FIELD, "Invite code or link"), "NOT-A-CODE")
    dan.set_text(dan.find(tu.FIELD, "Username"), "dan")
    dan.set_text(dan.find("password text", "Password"), "long-enough-1")
    create = dan.find("push button", "Create account")
    dan.click(create)
    dan.find("label", "That invite code is not valid or was already used. Ask a friend for a new one.")

    # A good code with a short password: the password's own line, not one about the connection.
    dan.set_text(dan.find(tu.FIELD, "Invite code or link"), server.invite)
    dan.set_text(dan.find("password text", "Password"), "short")
    dan.click(create)
    dan.find("label", "That password does not fit. Use 8 to 256 characters.")
    tu.check(not dan.find_all("label", re.compile("could not reach")), "a refusal read as no connection")


def case_a_wrong_address_leaves_nothing_behind(run):
    server = run.start_server()
    ann = run.start_client(name="ann")
    ann.click(ann.find("push button", re.compile(r"^Server: .*Change$")))
    field = ann.find(tu.FIELD, "Server")
    # Silent, refused, unknown and spoken to in the wrong protocol: each fails, and none may stay.
    port = server.url.rsplit(":", 1)[1]
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)  # takes connections and never answers
    silent_at = f"127.0.0.1:{silent.getsockname()[1]}"
    # Each line names its own address, so that one attempt's line is never taken for the next one's.
    attempts = ((f"http://{silent_at}", silent_at), ("http://127.0.0.1:1", "127.0.0.1:1"),
                ("http://no-such-host.invalid", "no-such-host.invalid"), (f"127.0.0.1:{port}", f"127.0.0.1:{port}"))
    for wrong, named in attempts:
        ann.set_text(field, wrong)
        ann.log_in_attempt("ann", server.password)
        ann.find("label", re.compile("^" + re.escape(f"Tovrin could not reach {named}.")))
    ann.set_text(field, server.url)
    ann.log_in("ann")


def case_the_address_typed_back_as_the_line_shows_it(run):
    # The line shows the address without its scheme; typed back so, it reads as https, and the
    # local server speaks plain http: the login is told at once, never left to its time-out.
    server = run.start_server()
    ann = run.start_client(name="ann")
    line = ann.find("push button", re.compile(r"^Server: .*Change$"))
    shown = re.match(r"^Server: (\S+?)\.? ", tu.name_of(line)).group(1)
    tu.check(f"http://{shown}" == server.url, f"the line shows {shown!r} for {server.url}")
    ann.click(line)
    field = ann.find(tu.FIELD, "Server")
    ann.focus(field)
    ann.key("ctrl+a", "BackSpace")
    ann.type_text(shown)
    tu.check(ann.value(field) == shown, f"the field holds {ann.value(field)!r}")
    ann.log_in_attempt("ann", server.password)
    ann.find("label", re.compile("^" + re.escape(f"Tovrin could not reach {shown}.")))
    failures = [l for l in ann.log().splitlines() if "login failed: " in l]
    tu.check(len(failures) == 1 and "tls: " in failures[0],
             f"the https login to the plain server failed otherwise than by its handshake: {failures}")
    ann.set_text(field, server.url)
    ann.log_in("ann")


if __name__ == "__main__":
    raise SystemExit(tu.main())
