// One application voice session in a process of its own, for the far side of the network lab:
//   voice_peer SERVER_URL USER CHANNEL INPUT OUTPUT
// logs in, joins the voice channel, says "joined" on standard output and stays in the call until
// its standard input ends. It speaks through the native capture chain, as the program does: the
// stand-in chain's noise suppressor and gain control take a steady test tone for noise and bring
// it about 26 dB down within two seconds, below what the listener's onset check hears.
#include <QCoreApplication>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdio>

#include "app/tests/voice_call/call_client.h"

using namespace tovrin::app::testing;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 6) {
    std::fprintf(stderr, "voice_peer SERVER_URL USER CHANNEL INPUT OUTPUT\n");
    return 2;
  }
  CallClient client(QUrl(QString::fromUtf8(argv[1])),
                    speakingThroughTheChain(QString::fromUtf8(argv[4]), QString::fromUtf8(argv[5])));
  if (!client.login(QString::fromUtf8(argv[2]))) {
    std::fprintf(stderr, "voice_peer: no login\n");
    return 1;
  }
  if (!client.joinCall(QString::fromUtf8(argv[3]), 60000)) {
    std::fprintf(stderr, "voice_peer: not in the call\n");
    return 1;
  }
  std::printf("joined\n");
  std::fflush(stdout);
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[256];
    if (::read(STDIN_FILENO, buf, sizeof(buf)) <= 0) {
      app.quit();
    }
  });
  app.exec();
  return 0;
}
