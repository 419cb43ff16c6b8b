"""Drives the real Tovrin program as a person or a screen reader does.

The host program `tovrin` runs with the real application module, against `tovrin-devserver --demo`
on a free port, on the test harness's display, sound server and session bus. The program is read
through its accessibility tree (AT-SPI) and driven through it and through X input (xdotool);
nothing here links the program's code.

A case file holds functions named `case_*`, each taking a `Run`; `main()` runs them (or the ones
named on the command line) and on a failure leaves a screenshot, each client's log and its
accessibility tree in the case's output folder ($TOVRIN_USER_OUT).
"""

import json
import os
import queue
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback
import urllib.request

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import GLib  # noqa: E402
import pyatspi  # noqa: E402

# Every wait ends as soon as its event comes; the limit is only for failures, on a loaded machine
# with a sanitizer build. TOVRIN_USER_WAIT_SCALE stretches every limit at once.
WAIT_SCALE = float(os.environ.get("TOVRIN_USER_WAIT_SCALE", "1"))
DEFAULT_LIMIT = 30.0
START_LIMIT = 90.0


class Failure(AssertionError):
    pass


def bin_dir():
    path = os.environ.get("TOVRIN_BIN")
    if not path:
        raise Failure("TOVRIN_BIN is not set (CTest sets it to the build's bin folder)")
    return path


def pump():
    """Lets AT-SPI deliver what it has queued, then gives the program a moment."""
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass
    time.sleep(0.05)


def wait_for(what, check, limit=DEFAULT_LIMIT):
    """Waits until check() gives a true value and returns it; fails naming `what` after the limit."""
    end = time.monotonic() + limit * WAIT_SCALE
    last_error = None
    while True:
        try:
            value = check()
            if value:
                return value
        except Failure:
            raise
        except Exception as error:  # an object that went away while we looked: look again
            last_error = error
        if time.monotonic() > end:
            detail = f" (last error: {last_error})" if last_error else ""
            raise Failure(f"waited {limit * WAIT_SCALE:.0f} s for {what}{detail}")
        pump()


def check(condition, message):
    if not condition:
        raise Failure(message)


# --- accessibility tree --------------------------------------------------------------------------

def role_of(acc):
    return acc.getRoleName()


def name_of(acc):
    return acc.name or ""


def showing(acc):
    return acc.getState().contains(pyatspi.STATE_SHOWING)


# Qt names an editable field "text" or "entry" by version; a password field is "password text".
FIELD = frozenset({"text", "entry"})
# A channel in the channel list: a row of the painted list, or a button where rows are widgets.
CHANNEL_ROW = frozenset({"list item", "push button"})


def channel_name(text):
    """A channel row's name as it reads: an icon glyph in front and ", ..." after it are not part of it."""
    text = "".join(ch for ch in text if not 0xE000 <= ord(ch) <= 0xF8FF).lstrip(", #").strip()
    return text.split(", ")[0]


def matches(value, wanted):
    if wanted is None:
        return True
    if isinstance(wanted, re.Pattern):
        return wanted.search(value) is not None
    if isinstance(wanted, (set, frozenset, tuple, list)):
        return value in wanted
    return value == wanted


def text_of(acc):
    """What a screen reader reads for an object: its name, else its text."""
    name = name_of(acc)
    if name:
        return name
    try:
        text = acc.queryText()
        return text.getText(0, text.characterCount)
    except NotImplementedError:
        return ""


def walk(root, only_showing=True):
    """Every object under root, depth first; hidden branches are left out when only_showing."""
    stack = [root]
    while stack:
        acc = stack.pop()
        if acc is None:
            continue
        try:
            if acc is not root and only_showing and not showing(acc):
                continue
            count = acc.childCount
            children = [acc.getChildAtIndex(i) for i in range(count - 1, -1, -1)]
        except Exception:
            if acc is root:
                raise
            continue  # gone while we looked (a row rebuilt): its place is read on the next look
        yield acc
        stack.extend(children)


def extents(acc):
    box = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def describe(root, only_showing=False):
    """The tree as indented lines: role, name, description, states that matter, bounds."""
    lines = []

    def visit(acc, depth):
        if acc is None:
            return
        states = acc.getState()
        flags = [n for n, s in (("showing", pyatspi.STATE_SHOWING), ("focused", pyatspi.STATE_FOCUSED),
                                ("checked", pyatspi.STATE_CHECKED), ("disabled", None)) if s is not None
                 and states.contains(s)]
        if not states.contains(pyatspi.STATE_ENABLED):
            flags.append("disabled")
        if only_showing and "showing" not in flags and depth > 0:
            return
        try:
            x, y, w, h = extents(acc)
            box = f" @{x},{y} {w}x{h}"
        except Exception:
            box = ""
        desc = f" ({acc.description})" if acc.description else ""
        lines.append(f"{'  ' * depth}[{role_of(acc)}] {name_of(acc)!r}{desc} {' '.join(flags)}{box}")
        for i in range(acc.childCount):
            visit(acc.getChildAtIndex(i), depth + 1)

    visit(root, 0)
    return "\n".join(lines)


# --- X input -------------------------------------------------------------------------------------

def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, stdout=subprocess.DEVNULL)


def screenshot(path):
    """The whole display as a PNG."""
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1920x1080",
                    "-i", os.environ.get("DISPLAY", ":0"), "-frames:v", "1", path],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30, check=False)


# --- the local server ----------------------------------------------------------------------------

class Server:
    """`tovrin-devserver --demo` on a free loopback port: users ann (admin), bob and cat."""

    def __init__(self, run, args=(), env=None):
        self.password = secrets.token_hex(6)
        self.log_path = os.path.join(run.out, "server.log")
        self._log = open(self.log_path, "w", encoding="utf-8")
        env = dict(os.environ, TOVRIN_DEMO_PASSWORD=self.password, **(env or {}))
        self.process = subprocess.Popen(
            [os.path.join(bin_dir(), "tovrin-devserver"), "--listen", "127.0.0.1:0", "--demo", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._log, env=env, text=True)
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self._line(START_LIMIT)
        found = re.match(r"listening on (http://\S+)", first or "")
        if not found:
            raise Failure(f"the local server did not start: {first!r}; see {self.log_path}")
        self.url = found.group(1)
        self.invite = wait_for("the server's invite code", self._invite)

    def _read(self):
        for line in self.process.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def _line(self, limit):
        try:
            return self._lines.get(timeout=limit * WAIT_SCALE)
        except queue.Empty:
            return None

    def _invite(self):
        with open(self.log_path, encoding="utf-8") as f:
            for line in f:
                if line.startswith("invite code: "):
                    return line.split(": ", 1)[1].strip()
        return None

    def control(self, command):
        """Sends one control command; returns its answer line."""
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        line = self._line(DEFAULT_LIMIT)
        check(line is not None and line.startswith("ok"), f"server command {command!r} answered {line!r}")
        return line

    def rest(self, user, method, path, body=None):
        """Calls the server's REST interface as `user` (a demo user: logged in with the demo password),
        as another client would; returns the answer's JSON."""
        def call(method, path, body, token=None):
            headers = {"content-type": "application/json", "x-tovrin-version": "0.205.0"}
            if token:
                headers["authorization"] = "Bearer " + token
            data = json.dumps(body).encode() if body is not None else None
            request = urllib.request.Request(self.url + path, data=data, method=method, headers=headers)
            with urllib.request.urlopen(request, timeout=DEFAULT_LIMIT * WAIT_SCALE) as answer:
                return json.loads(answer.read() or b"null")

        token = call("POST", "/login", {"username": user, "password": self.password})["token"]
        return call(method, path, body, token)

    def stop(self):
        stop_process(self.process)
        self._log.close()


class Skipped(Exception):
    """A case that cannot run on this machine (a missing program); under CI=true it fails instead."""


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class LiveKit:
    """A real livekit-server ($TOVRIN_LIVEKIT_SERVER) on 127.0.0.1 with a key of its own; the local
    server signs the rooms' tokens with it when started with `media_args()` and `media_env()`, and
    gets its room events on the port those name."""

    def __init__(self, run):
        program = os.environ.get("TOVRIN_LIVEKIT_SERVER", "")
        if not (program and os.access(program, os.X_OK)):
            why = f"no livekit-server at {program!r}: scripts/setup installs it with Go"
            if os.environ.get("CI") == "true":
                raise Failure(why)
            raise Skipped(why)
        self.key = "k" + secrets.token_hex(8)
        self.secret = secrets.token_hex(24)
        self.port = free_port()
        udp = free_port(socket.SOCK_DGRAM)
        self.url = f"ws://127.0.0.1:{self.port}"
        # The local server that hands out its rooms listens here, and gets its room events.
        self.server_port = free_port()
        # Media on loopback only: without `ips.includes` UDP binds every interface, without the
        # loopback flag nothing binds, and a TCP port would listen on every address.
        config = os.path.join(run.out, "livekit.yaml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f"""port: {self.port}
bind_addresses: [127.0.0.1]
rtc:
  udp_port: {udp}
  tcp_port: 0
  node_ip: 127.0.0.1
  use_external_ip: false
  enable_loopback_candidate: true
  stun_servers: [127.0.0.1:{udp}]
  ips:
    includes: [127.0.0.1/32]
turn:
  enabled: false
keys:
  {self.key}: {self.secret}
webhook:
  api_key: {self.key}
  urls: [http://127.0.0.1:{self.server_port}/livekit/events]
logging:
  level: info
""")
        self.log_path = os.path.join(run.out, "livekit.log")
        self._log = open(self.log_path, "w", encoding="utf-8")
        self.process = subprocess.Popen([program, "--config", config], stdin=subprocess.DEVNULL, stdout=self._log,
                                        stderr=subprocess.STDOUT)

        def answers():
            check(self.process.poll() is None, f"livekit-server ended; see {self.log_path}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return True
            except OSError:
                return False

        wait_for("livekit-server to take connections", answers, START_LIMIT)

    def media_args(self):
        return ["--media-url", self.url, "--room-key", self.key, "--listen", f"127.0.0.1:{self.server_port}"]

    def media_env(self):
        return {"TOVRIN_ROOM_SECRET": self.secret}

    def stop(self):
        stop_process(self.process)
        self._log.close()


def stop_process(process, limit=10.0):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(limit * WAIT_SCALE)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# --- a client ------------------------------------------------------------------------------------

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")


class Client:
    """One running `tovrin` with its own application-data folder and home."""

    def __init__(self, run, name, server, args=(), language="en", settings=None, env=None, program=None):
        self.run = run
        self.program = program or os.path.join(bin_dir(), "tovrin")
        self.name = name
        self.server = server
        self.folder = os.path.join(run.out, name)
        self.data = os.path.join(self.folder, "data")
        self.home = os.path.join(self.folder, "home")
        os.makedirs(self.data, exist_ok=True)
        os.makedirs(self.home, exist_ok=True)
        self.write_settings(dict(settings or {}, **({"language": language} if language else {})))
        self.args = list(args)
        self.extra_env = dict(env or {})
        self.process = None
        self._app = None
        self.stderr_paths = []
        self.start()

    def write_settings(self, changes):
        """Merges changes into settings.json as the run command does (the server always named)."""
        path = os.path.join(self.data, "settings.json")
        try:
            with open(path, encoding="utf-8") as f:
                current = json.load(f)
            if not isinstance(current, dict):
                current = {}
        except (OSError, ValueError):
            current = {}
        current.update(changes)
        if self.server is not None:
            current["server"] = self.server.url
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(current, f, indent=2)
        os.replace(path + ".tmp", path)

    def environment(self):
        env = dict(os.environ)
        env.update({
            "TOVRIN_APP_DATA": self.data,
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
            # The leak check at exit stops every thread under ptrace and sometimes crashes doing it while
            # a worker is still ending; the unit suites check leaks, here the other sanitizer reports count.
            "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0:strict_init_order=1",
        })
        env.update(self.extra_env)
        return env

    def start(self):
        """Starts (or starts again) the program, as the run command does."""
        self.stderr_path = os.path.join(self.folder, f"stderr-{len(self.stderr_paths)}.txt")
        self.stderr_paths.append(self.stderr_path)
        self._stderr = open(self.stderr_path, "w", encoding="utf-8")
        self.process = subprocess.Popen([self.program, *self.args], env=self.environment(),
                                        stdin=subprocess.DEVNULL, stdout=self._stderr, stderr=subprocess.STDOUT)
        self.pid = self.process.pid
        self._app = None
        self.run.started.append(self)

    @property
    def alive(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        if self.process is not None:
            stop_process(self.process)
            self._stderr.close()

    def wait_exit(self, limit=DEFAULT_LIMIT):
        """Waits for the program to end by itself; returns its exit code."""
        try:
            return self.process.wait(limit * WAIT_SCALE)
        except subprocess.TimeoutExpired:
            raise Failure(f"{self.name} did not end within {limit * WAIT_SCALE:.0f} s") from None

    def output(self, every_start=False):
        """What the program wrote on standard output and error so far (this start, or every start)."""
        text = []
        for path in self.stderr_paths if every_start else [self.stderr_path]:
            with open(path, encoding="utf-8", errors="replace") as f:
                text.append(f.read())
        return "".join(text)

    def log(self):
        """The program's daily log files, joined."""
        logs = os.path.join(self.data, "logs")
        text = []
        if os.path.isdir(logs):
            for name in sorted(os.listdir(logs)):
                if name.endswith(".log"):
                    with open(os.path.join(logs, name), encoding="utf-8", errors="replace") as f:
                        text.append(f.read())
        return "".join(text)

    def sanitizer_reports(self):
        text = self.output(every_start=True)
        return [m for m in SANITIZER_MARKS if m in text]

    # accessibility

    def app(self, limit=START_LIMIT):
        """The program's root in the accessibility tree (found by its process id)."""
        def look():
            check(self.alive, f"{self.name} ended (exit code {self.process.returncode}); output:\n{self.output()[-3000:]}")
            if self._app is not None:
                try:
                    if self._app.get_process_id() == self.pid:
                        return self._app
                except Exception:
                    self._app = None
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                candidate = desktop.getChildAtIndex(i)
                try:
                    if candidate is not None and candidate.get_process_id() == self.pid:
                        self._app = candidate
                        break
                except Exception:
                    continue
            if self._app is not None:
                try:
                    self._app.set_cache_mask(0)  # read live values, not a cache
                except Exception:
                    pass
            return self._app

        return wait_for(f"{self.name} on the accessibility bus", look, limit)

    def find_all(self, role=None, name=None, within=None, only_showing=True):
        root = within if within is not None else self.app()
        found = []
        for acc in walk(root, only_showing):
            try:
                if matches(role_of(acc), role) and matches(name_of(acc), name):
                    found.append(acc)
            except Exception:
                continue  # gone while we looked
        return found

    def find(self, role=None, name=None, within=None, limit=DEFAULT_LIMIT, only_showing=True):
        """Waits for a shown object with this role and name (a string or a compiled pattern)."""
        shown_role = "/".join(sorted(role)) if isinstance(role, (set, frozenset)) else role or "any"
        what = f"[{shown_role}] {name.pattern if isinstance(name, re.Pattern) else name!r} in {self.name}"
        return wait_for(what, lambda: next(iter(self.find_all(role, name, within, only_showing)), None), limit)

    def shown_after(self, action, name, limit=DEFAULT_LIMIT):
        """Does action and waits for an object of this name to show, caught by its show event as well
        as by looking: a notice that goes by itself can be gone before a walk of a loaded program's
        tree reaches it."""
        seen = []

        def heard(event):
            try:
                if event.detail1 and event.source.get_process_id() == self.pid and matches(name_of(event.source), name):
                    seen.append(name_of(event.source))
            except Exception:
                pass  # gone already: its name was read or it is looked for below

        kinds = ("object:state-changed:showing", "object:property-change:accessible-name")
        pyatspi.Registry.registerEventListener(heard, *kinds)
        try:
            action()
            return wait_for(f"{name!r} to show in {self.name}",
                            lambda: seen[0] if seen else next(iter(self.find_all(None, name)), None), limit)
        finally:
            pyatspi.Registry.deregisterEventListener(heard, *kinds)

    def gone(self, role=None, name=None, within=None, limit=DEFAULT_LIMIT):
        """Waits until no shown object with this role and name is left."""
        wait_for(f"[{role}] {name!r} to go from {self.name}", lambda: not self.find_all(role, name, within), limit)

    def tree(self, only_showing=False):
        return describe(self.app(), only_showing)

    # input

    def windows(self, only_visible=True):
        """The program's X windows (ids), shown ones only by default."""
        found = subprocess.run(["xdotool", "search", "--all", *(["--onlyvisible"] if only_visible else []), "--pid",
                                str(self.pid), "--name", ".*"], capture_output=True, text=True)
        return [int(w) for w in found.stdout.split()]

    def x_windows(self):
        """Each X window of the program with a title: (id, title, viewable, area)."""
        found = []
        for window in self.windows(only_visible=False):
            info = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True).stdout
            title = re.search(r'Window id: \S+ "(.*)"', info)
            width = re.search(r"Width: (\d+)", info)
            height = re.search(r"Height: (\d+)", info)
            if title and width and height:
                found.append((window, title.group(1), "IsViewable" in info, int(width.group(1)) * int(height.group(1))))
        return found

    def main_window(self):
        """The shown main window (titled "Tovrin...", or "(3) Tovrin..." with unread messages), or None
        when it is hidden or minimised."""
        shown = [w for w in self.x_windows() if w[2] and re.match(r"(\(\d+\) )?Tovrin", w[1])]
        return str(max(shown, key=lambda w: w[3])[0]) if shown else None

    def window_id(self):
        """The program's shown main window on the X display."""
        return wait_for(f"the shown main window of {self.name}", self.main_window)

    def activate(self):
        xdotool("windowactivate", "--sync", self.window_id())

    def click(self, acc, mouse=False):
        """Presses a control as a screen reader does (its first action); with mouse, or when it has
        no action, clicks the middle of it with the pointer. A control that is disabled is not pressed
        (a press on it does nothing, as for a person): the caller waits for it."""
        check(acc.getState().contains(pyatspi.STATE_ENABLED), f"{role_of(acc)} {name_of(acc)!r} is disabled")
        if not mouse:
            try:
                action = acc.queryAction()
                names = [action.getName(i).lower() for i in range(action.nActions)]
                for wanted in ("press", "toggle", "click", "activate"):
                    if wanted in names:
                        action.doAction(names.index(wanted))
                        return
            except NotImplementedError:
                pass
        self.activate()
        x, y, w, h = extents(acc)
        check(w > 0 and h > 0, f"{role_of(acc)} {name_of(acc)!r} has no size on the screen")
        xdotool("mousemove", "--sync", str(x + w // 2), str(y + h // 2))
        xdotool("click", "1")

    def press(self, role, name, within=None, limit=DEFAULT_LIMIT, mouse=False):
        """Finds a control and presses it (with mouse, by the pointer); a control that is rebuilt
        between finding and pressing (a strip that redraws its figures each second) is found again."""
        self._press_again(f"[{role}] {name!r}", lambda: self.find(role, name, within=within, limit=min(limit, 5.0)),
                          mouse, limit)

    def open_channel(self, name, limit=DEFAULT_LIMIT):
        """Clicks a channel's row with the pointer, as a person does (found again if the list was rebuilt)."""
        self._press_again(f"the channel {name!r}", lambda: self.channel(name, limit=min(limit, 5.0)), True, limit)

    def _press_again(self, what, find, mouse, limit):
        def attempt():
            try:
                self.click(find(), mouse=mouse)
                return True
            except (NotImplementedError, GLib.Error, Failure):
                return None

        wait_for(f"a press on {what} in {self.name}", attempt, limit)

    def focus(self, acc):
        """Puts the keyboard focus in a control by clicking it, as a person does."""
        self.click(acc, mouse=True)
        wait_for(f"focus on {name_of(acc)!r}", lambda: acc.getState().contains(pyatspi.STATE_FOCUSED))

    def type_text(self, text, into=None):
        """Types text on the keyboard, into the focused control or into `into` after focusing it."""
        if into is not None:
            self.focus(into)
        else:
            self.activate()
        xdotool("type", "--delay", "20", "--", text)

    def key(self, *keys):
        """Presses keys, such as "Return" or "ctrl+k"."""
        self.activate()
        xdotool("key", "--clearmodifiers", *keys)

    def set_text(self, acc, text):
        """Replaces an editable field's text through the accessibility interface."""
        acc.queryEditableText().setTextContents(text)

    def value(self, acc):
        text = acc.queryText()
        return text.getText(0, text.characterCount)

    # sign-in

    def log_in_attempt(self, user, password):
        """Fills in the login screen and presses Log in."""
        self.set_text(self.find(FIELD, "Username"), user)
        self.set_text(self.find("password text", "Password"), password)
        self.click(self.find("push button", "Log in"))

    def log_in(self, user, password=None):
        """Logs in (with the demo password unless one is given) and waits for the signed-in shell."""
        self.log_in_attempt(user, password if password is not None else self.server.password)
        self.wait_signed_in()

    def composer(self, limit=DEFAULT_LIMIT):
        """The shown channel's message field ("Message #channel")."""
        return self.find(None, re.compile(r"^Message #"), limit=limit)

    def chat_list(self, limit=DEFAULT_LIMIT):
        """The shown channel's list of messages (named "#channel")."""
        return self.find("list", re.compile(r"^#"), limit=limit)

    def message_row(self, author, text, limit=DEFAULT_LIMIT):
        """Waits for a message row by `author` whose text has `text` (a string or a pattern); the
        row reads "author, time: text; reactions"."""
        def look():
            for row in self.find_all("list item", None, within=self.chat_list()):
                name = name_of(row)
                head, _, body = name.partition(": ")
                if head.startswith(author + ", ") and (text.search(body) if isinstance(text, re.Pattern)
                                                         else text in body):
                    return row
            return None

        shown = text.pattern if isinstance(text, re.Pattern) else text
        return wait_for(f"a message by {author} with {shown!r} in {self.name}", look, limit)

    def channel(self, name, limit=DEFAULT_LIMIT):
        """The channel list's row of text channel `name`, as a screen reader finds it."""
        def look():
            for row in self.find_all(CHANNEL_ROW, None):
                if channel_name(name_of(row)) == name:
                    return row
            return None

        return wait_for(f"the channel {name!r} in the channel list of {self.name}", look, limit)

    def wait_signed_in(self, limit=START_LIMIT):
        self.composer(limit)

    # notices

    def notices(self):
        """The desktop notices this program sent, oldest first (as the harness's service got them)."""
        path = os.environ.get("TOVRIN_TEST_NOTICES")
        check(path, "TOVRIN_TEST_NOTICES is not set: run inside the test harness")
        entries = []
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                for line in f:
                    entry = json.loads(line)
                    if entry.get("pid") == self.pid and entry.get("call") == "Notify":
                        entries.append(entry)
        return entries


# --- a tray host ---------------------------------------------------------------------------------

class TrayHost:
    """trayer, a system tray on the harness's display: tray icons dock into its panel window."""

    def __init__(self, run):
        self.process = subprocess.Popen(["trayer", "--edge", "top", "--align", "right"], stdout=subprocess.DEVNULL,
                                        stderr=open(os.path.join(run.out, "trayer.log"), "w"))
        self.panel = wait_for("the tray host's panel", self._panel)

    def _panel(self):
        check(self.process.poll() is None, f"the tray host ended (exit code {self.process.returncode})")
        found = subprocess.run(["xdotool", "search", "--all", "--pid", str(self.process.pid), "--classname", "panel"],
                               capture_output=True, text=True)
        ids = found.stdout.split()
        return int(ids[0]) if ids else None

    def docked(self):
        """Ids of every window inside the panel (the docked icons and their sockets)."""
        tree = subprocess.run(["xwininfo", "-tree", "-id", str(self.panel)], capture_output=True, text=True).stdout
        return {int(m.group(1), 16) for m in re.finditer(r"^\s+(0x[0-9a-f]+) ", tree, re.M)}

    def icon_of(self, client, limit=START_LIMIT):
        """Waits for a window of `client` to dock in the tray; returns its id."""
        def look():
            check(client.alive, f"{client.name} ended (exit code {client.process.returncode})")
            mine = set(client.windows(only_visible=False)) & self.docked()
            return next(iter(mine), None)

        return wait_for(f"a tray icon of {client.name}", look, limit)

    def stop(self):
        stop_process(self.process)


# --- a run of cases ------------------------------------------------------------------------------

def forget_stored_logins():
    """Deletes every item of the harness's keyring, so that no case starts with a login another case kept."""
    import dbus

    bus = dbus.SessionBus()
    service = bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
    collections = service.Get("org.freedesktop.Secret.Service", "Collections",
                              dbus_interface="org.freedesktop.DBus.Properties")
    for path in collections:
        collection = bus.get_object("org.freedesktop.secrets", path)
        items = collection.Get("org.freedesktop.Secret.Collection", "Items",
                               dbus_interface="org.freedesktop.DBus.Properties")
        for item in items:
            bus.get_object("org.freedesktop.secrets", item).Delete(dbus_interface="org.freedesktop.Secret.Item")


class Run:
    """One case: its output folder, and everything it started, which it stops at the end."""

    def __init__(self, name, out):
        self.name = name
        self.out = out
        forget_stored_logins()
        self.started = []
        self.servers = []
        self.media_servers = []
        self.trays = []
        self.extra_processes = []  # programs a case starts beside the clients (a game window, say)

    def start_tray_host(self):
        tray = TrayHost(self)
        self.trays.append(tray)
        return tray

    def start_server(self, args=(), env=None):
        server = Server(self, args, env)
        self.servers.append(server)
        return server

    def start_livekit(self):
        """A real livekit-server; raises Skipped where there is none (fails under CI=true)."""
        livekit = LiveKit(self)
        self.media_servers.append(livekit)
        return livekit

    def start_client(self, user=None, server=None, name=None, **options):
        """Starts a client named `name` (default: the user, else "client"); with a user, logs in."""
        server = server if server is not None else (self.servers[0] if self.servers else None)
        name = name or user or "client"
        existing = {c.name for c in self.started}
        check(name not in existing, f"a client named {name} is already running in this case")
        client = Client(self, name, server, **options)
        if user is not None:
            client.log_in(user)
        return client

    def keep_evidence(self):
        screenshot(os.path.join(self.out, "failure.png"))
        seen = set()
        for client in self.started:
            if client.name in seen:
                continue
            seen.add(client.name)
            logs = os.path.join(client.data, "logs")
            if os.path.isdir(logs):
                shutil.copytree(logs, os.path.join(self.out, f"{client.name}-logs"), dirs_exist_ok=True)
            if client.alive:
                try:
                    with open(os.path.join(self.out, f"{client.name}-tree.txt"), "w", encoding="utf-8") as f:
                        f.write(client.tree())
                except Exception as error:
                    print(f"could not read the tree of {client.name}: {error}", file=sys.stderr)

    def stop(self):
        for client in reversed(self.started):
            client.stop()
        for server in self.servers:
            server.stop()
        for media in self.media_servers:
            media.stop()
        for tray in self.trays:
            tray.stop()
        for process in self.extra_processes:
            stop_process(process)

    def sanitizer_findings(self):
        found = []
        for client in self.started:
            for mark in client.sanitizer_reports():
                found.append(f"{client.name}: {mark} (see {client.stderr_path})")
        return found


def main(cases=None):
    """Runs the case functions of the calling file (all `case_*`, or those named in argv)."""
    caller = sys.modules["__main__"]
    every = {n[len("case_"):]: f for n, f in vars(caller).items() if n.startswith("case_") and callable(f)}
    chosen = sys.argv[1:] or cases or sorted(every)
    unknown = [c for c in chosen if c not in every]
    if unknown:
        print(f"no such case: {', '.join(unknown)}; cases: {', '.join(sorted(every))}", file=sys.stderr)
        return 2
    base = os.environ.get("TOVRIN_USER_OUT") or os.path.join(os.getcwd(), "user-test-output")
    failed = []
    for name in chosen:
        out = os.path.join(base, name)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        run = Run(name, out)
        started = time.monotonic()
        try:
            every[name](run)
            findings = run.sanitizer_findings()
            check(not findings, "sanitizer reports: " + "; ".join(findings))
            print(f"case {name}: passed in {time.monotonic() - started:.1f} s")
        except Skipped as why:
            print(f"case {name}: skipped: {why}")
        except Exception:
            traceback.print_exc()
            try:
                run.keep_evidence()
            except Exception as error:
                print(f"could not keep the evidence: {error}", file=sys.stderr)
            print(f"case {name}: FAILED after {time.monotonic() - started:.1f} s; evidence in {out}")
            failed.append(name)
        finally:
            run.stop()
            findings = run.sanitizer_findings()
            if findings and name not in failed:
                print(f"case {name}: FAILED at the end: " + "; ".join(findings))
                failed.append(name)
    print(f"{len(chosen) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0
