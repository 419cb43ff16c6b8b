// Test tooling: one participant of a voice call in its own process. Joins the room at argv[1]
// with the token in TOVRIN_ROOM_TOKEN, records from argv[2] and plays to argv[3], publishes its
// microphone, prints "ready" once it is in, and runs until it is killed.
#include <QCoreApplication>

#include <cstdio>
#include <memory>

#include "room/audio/audio_engine.h"
#include "room/audio/room_audio.h"

using namespace tovrin::room;
using namespace tovrin::room::audio;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 4 || !qEnvironmentVariableIsSet("TOVRIN_ROOM_TOKEN")) {
    std::fprintf(stderr, "usage: TOVRIN_ROOM_TOKEN=<jwt> voice_peer <room url> <source> <sink>\n");
    return 2;
  }
  AudioEngineConfig config;
  config.inputDevice = argv[2];
  config.outputDevice = argv[3];
  config.capture = CaptureOptions{false, false, false};
  auto engine = AudioEngine::start(config, nullptr);
  if (!engine.ok()) {
    std::fprintf(stderr, "voice_peer: %s\n", engine.error().message.c_str());
    return 1;
  }
  Room room;
  RoomAudio audio(&room, engine.value().get());
  auto joined = [&]() -> QCoro::Task<> {
    const QString error =
        co_await room.connect(QString::fromLocal8Bit(argv[1]), qEnvironmentVariable("TOVRIN_ROOM_TOKEN"));
    if (!error.isEmpty()) {
      std::fprintf(stderr, "voice_peer: %s\n", qPrintable(error));
      QCoreApplication::exit(1);
      co_return;
    }
    const PublishResult published = co_await audio.publishMicrophone(false);
    if (!published.error.isEmpty()) {
      std::fprintf(stderr, "voice_peer: %s\n", qPrintable(published.error));
      QCoreApplication::exit(1);
      co_return;
    }
    std::printf("ready\n");
    std::fflush(stdout);
  };
  auto task = joined();
  const int rc = app.exec();
  room.disconnect();
  return rc;
}
