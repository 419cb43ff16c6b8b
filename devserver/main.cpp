// tovrin-devserver: a local community server for tests and demos, on the loopback interface only.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QUrl>

#include <unistd.h>
#include <csignal>
#include <cstdio>

#include "devserver/server.h"
#include "devserver/store.h"

using tovrin::devserver::Rooms;
using tovrin::devserver::Server;
using tovrin::devserver::Store;

// Checks the settings, loads the state, starts the server and then serves network and control
// commands from one event loop. Exit code 2 means a bad setting, 1 that the state could not be
// loaded or the address not be listened on.
int main(int argc, char** argv) {
  // Otherwise a write to a pipe whose reader has gone would end the process.
  std::signal(SIGPIPE, SIG_IGN);
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("tovrin-devserver");

  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Local Tovrin community server. Reads control commands (delay, drop, truncate, refuse-ws, stall-ws, no-ready, "
      "no-reset, close-sockets, close-user, restart, end-session, diagnostics, flood, room-token, room-remove, "
      "room-delete, "
      "room-shape, "
      "voice-refuse-resume, voice-hold-tokens) "
      "one per line on standard input.");
  parser.addHelpOption();
  parser.addOption({"listen", "Address to listen on (loopback only).", "host:port", "127.0.0.1:8470"});
  parser.addOption({"demo", "Create a demo community when there is none."});
  parser.addOption(
      {"crowd", "With --demo: add this many members and channels to it (e.g. 2000x200).", "membersxchannels"});
  parser.addOption({"data", "Keep the state in this JSON file across restarts.", "file"});
  parser.addOption(
      {"room-key", "Key name of the media rooms' access tokens (with --media-url: its API key).", "name", "devkey"});
  parser.addOption({"media-url",
                    "Hand out this LiveKit server for calls and streams instead of the rooms here (or "
                    "TOVRIN_MEDIA_URL); its API secret comes from TOVRIN_ROOM_SECRET, and its webhook posts the "
                    "room events to /livekit/events here.",
                    "url"});
  parser.addOption({"media-token-life",
                    "Seconds the media rooms' tokens are valid for; a test's short life shows a room living on the "
                    "token its server refreshed (LiveKit takes a token up to 60 s past its end).",
                    "seconds", "3600"});
  parser.addOption({"offline-grace",
                    "Milliseconds a member whose connection ended stays in the call and live, waiting to resume.", "ms",
                    "5000"});
  parser.addOption({"reset-idle",
                    "Milliseconds a pending password reset lives on once its asker stops asking for its state.", "ms",
                    "15000"});
  parser.addOption(
      {"voice-backend", "The voice backend: livekit (media rooms here) or mesh (the old one).", "kind", "livekit"});
  parser.addOption({"no-cameras", "Voice tokens allow the microphone only."});
  parser.addOption({"updates", "Serve /dl/app/version.json and the update packages from this folder.", "folder"});
  // Handles --help and unknown options itself by ending the process, so the code below sees a
  // valid command line.
  parser.process(app);

  const QString listen = parser.value("listen");
  // The last colon splits host from port, so an IPv6 address keeps its own: "::1:8470" gives "::1"
  // and 8470.
  const qsizetype colon = listen.lastIndexOf(':');
  bool portOk = false;
  const uint port = listen.mid(colon + 1).toUInt(&portOk);
  const QHostAddress host(listen.left(colon));
  // Without a colon, left(-1) and mid(0) both return the whole text, so the colon has to be tested
  // for itself. Port 0 passes and lets the system pick a free one.
  if (colon < 0 || !portOk || port > 65535 || host.isNull()) {
    std::fprintf(stderr, "tovrin-devserver: --listen wants host:port, got %s\n", qPrintable(listen));
    return 2;
  }
  if (!host.isLoopback()) {
    std::fprintf(stderr, "tovrin-devserver: refusing to listen on %s: loopback addresses only\n", qPrintable(listen));
    return 2;
  }

  Store store(parser.value("data"));
  std::string error;
  // The state must be loaded before the server is built on it; a failure ends the run here.
  if (!store.load(&error)) {
    std::fprintf(stderr, "tovrin-devserver: %s\n", error.c_str());
    return 1;
  }
  // The rooms' signing secret is a setting (TOVRIN_ROOM_SECRET); without it one is made per run.
  const QByteArray secret = qgetenv("TOVRIN_ROOM_SECRET");
  Rooms rooms(parser.value("room-key"), secret);
  bool lifeOk = false;
  const qint64 life = parser.value("media-token-life").toLongLong(&lifeOk);
  // Zero and negative values down to -60 are let through on purpose of the range; the upper end is
  // one day. Text that is not a number, or too large for one, clears lifeOk.
  if (!lifeOk || life < -60 || life > 86400) {
    std::fprintf(stderr, "tovrin-devserver: --media-token-life wants seconds from -60 to 86400, got %s\n",
                 qPrintable(parser.value("media-token-life")));
    return 2;
  }
  rooms.setTokenLife(life);
  const QString backend = parser.value("voice-backend");
  if (backend != QLatin1String("livekit") && backend != QLatin1String("mesh")) {
    std::fprintf(stderr, "tovrin-devserver: --voice-backend is livekit or mesh, got %s\n", qPrintable(backend));
    return 2;
  }
  bool graceOk = false;
  const int grace = parser.value("offline-grace").toInt(&graceOk);
  // Zero is allowed, and the upper end is ten minutes.
  if (!graceOk || grace < 0 || grace > 600000) {
    std::fprintf(stderr, "tovrin-devserver: --offline-grace wants milliseconds up to 600000, got %s\n",
                 qPrintable(parser.value("offline-grace")));
    return 2;
  }
  bool resetIdleOk = false;
  const int resetIdle = parser.value("reset-idle").toInt(&resetIdleOk);
  // Unlike the offline grace this has a lower bound, a tenth of a second; the upper end is 15
  // minutes.
  if (!resetIdleOk || resetIdle < 100 || resetIdle > 900000) {
    std::fprintf(stderr, "tovrin-devserver: --reset-idle wants milliseconds from 100 to 900000, got %s\n",
                 qPrintable(parser.value("reset-idle")));
    return 2;
  }
  // The option wins over the environment, even when it is given empty: --media-url "" switches off
  // an address set in TOVRIN_MEDIA_URL.
  const QString mediaUrl =
      parser.isSet("media-url") ? parser.value("media-url") : qEnvironmentVariable("TOVRIN_MEDIA_URL");
  if (!mediaUrl.isEmpty()) {
    // Strict mode rejects a malformed address instead of repairing it. The host is tested as well,
    // because a URL can be valid without one.
    const QUrl url(mediaUrl, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty() ||
        !(scheme == QLatin1String("ws") || scheme == QLatin1String("wss") || scheme == QLatin1String("http") ||
          scheme == QLatin1String("https"))) {
      std::fprintf(stderr, "tovrin-devserver: --media-url wants a ws, wss, http or https address, got %s\n",
                   qPrintable(mediaUrl));
      return 2;
    }
    // This also refuses an address that came from the environment, so mesh needs that variable
    // unset or overridden with an empty option.
    if (backend == QLatin1String("mesh")) {
      std::fprintf(stderr, "tovrin-devserver: --media-url needs the livekit voice backend\n");
      return 2;
    }
    // The outside server checks the tokens with its own secret: one made up here would fit no server.
    if (secret.isEmpty()) {
      std::fprintf(stderr, "tovrin-devserver: --media-url needs TOVRIN_ROOM_SECRET, the secret of --room-key there\n");
      return 2;
    }
  }
  // Declared after the store and the rooms, so it is destroyed before them and can use both until
  // its end.
  Server server(store, rooms, {backend == QLatin1String("mesh"), parser.isSet("no-cameras"), grace, mediaUrl});
  server.setUpdatesDir(parser.value("updates"));
  server.setResetIdleMs(resetIdle);
  // The cast loses nothing, as the port was checked against 65535 above.
  if (!server.listen(host, static_cast<quint16>(port))) {
    std::fprintf(stderr, "tovrin-devserver: cannot listen on %s\n", qPrintable(listen));
    return 1;
  }
  int members = 0;
  int channels = 0;
  if (parser.isSet("crowd")) {
    const QStringList sizes = parser.value("crowd").split('x');
    bool membersOk = false;
    bool channelsOk = false;
    // "2000x200" gives 2000 members and 200 channels. "2000" alone makes one part, so both flags
    // stay false and it is refused below.
    if (sizes.size() == 2) {
      members = sizes[0].toInt(&membersOk);
      channels = sizes[1].toInt(&channelsOk);
    }
    // The sizes are checked even without --demo, but only makeDemo uses them.
    if (!membersOk || !channelsOk || members < 0 || channels < 0 || members > 100000 || channels > 10000) {
      std::fprintf(stderr, "tovrin-devserver: --crowd wants MEMBERSxCHANNELS (at most 100000x10000), got %s\n",
                   qPrintable(parser.value("crowd")));
      return 2;
    }
  }
  QStringList notes;
  if (parser.isSet("demo"))
    notes = server.makeDemo(qEnvironmentVariable("TOVRIN_DEMO_PASSWORD"), members, channels);

  const QString shown =
      host.protocol() == QAbstractSocket::IPv6Protocol ? "[" + host.toString() + "]" : host.toString();
  // Prints the port really in use, which matters when port 0 was asked for. The line comes after
  // listen has succeeded, so a program that starts this one can wait for it before connecting.
  std::printf("listening on http://%s:%u\n", qPrintable(shown), server.port());
  // Output to a pipe is held back in a buffer, so without the flush a waiting reader would not see
  // the line.
  std::fflush(stdout);
  if (!mediaUrl.isEmpty())
    notes << QStringLiteral("calls and streams on the LiveKit server at ") + mediaUrl;
  // The notes go to standard error, which keeps standard output to the address line and the
  // command replies.
  for (const QString& note : notes)
    std::fprintf(stderr, "%s\n", qPrintable(note));
  std::fflush(stderr);

  // Control commands on standard input; each is answered with "ok <command>" or "unknown <command>".
  QByteArray pending;
  // Input is read when the event loop reports it, so waiting for a command does not hold up the
  // network.
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  // The lambda refers to locals of main, which stay alive because app.exec() runs inside this
  // function.
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char buffer[4096];
    // read() is used directly: stdio could keep further lines in its own buffer, and the notifier
    // would not report those.
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // At the end of input the descriptor stays readable, so the notifier would fire without pause.
    // Switching it off ends the commands only; the server runs on.
    if (n <= 0) {
      input.setEnabled(false);
      return;
    }
    pending.append(buffer, n);
    qsizetype end;
    // A read may end inside a line or hold several. After "del" and then "ay 50\ndr", the command
    // "delay 50" runs and "dr" waits for its rest.
    while ((end = pending.indexOf('\n')) >= 0) {
      const QString line = QString::fromUtf8(pending.left(end)).trimmed();
      // The line is taken out before it is run, and the blank-line test comes after, so an empty
      // line cannot stay at the front and stall the loop.
      pending.remove(0, end + 1);
      if (line.isEmpty())
        continue;
      QString reply;
      const bool known = server.control(line, &reply);
      if (known && !reply.isEmpty())
        std::printf("ok %s %s\n", qPrintable(line), qPrintable(reply));
      else
        std::printf("%s %s\n", known ? "ok" : "unknown", qPrintable(line));
      // Flushed for each command, so a program that drives the server can wait for one answer
      // before sending the next.
      std::fflush(stdout);
    }
  });
  return app.exec();
}
