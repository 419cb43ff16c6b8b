#include <QCoreApplication>
#include <QString>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include "app/sound/cue_player.h"
#include "app/sound/sound_module.h"
#include "app/state/voice_player.h"
#include "app/tests/bridge/run_task.h"

namespace tovrin::app {
namespace {

bool loaded(const QString& file) {
  void* handle = ::dlopen(file.toLocal8Bit().constData(), RTLD_NOW | RTLD_NOLOAD);
  if (handle)
    ::dlclose(handle);
  return handle != nullptr;
}

// The module is opened by the first play, not before; a clip it cannot play ends once, and never
// inside the caller's own play. Without the module (a broken install) nothing fails harder.
TEST(SoundModule, OpensAtTheFirstPlayAndAClipThatCannotPlayEndsOnce) {
  struct Case {
    const char* what;
    QString file;
    bool present;
  };
  const Case cases[] = {
      {"the built module", QString::fromUtf8(TOVRIN_SOUND_MODULE), true},
      {"no module", QStringLiteral("/nonexistent/libapp_sound.so"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto module = std::make_shared<SoundModule>(c.file);
    int ends = 0;
    std::unique_ptr<VoiceClipControl> clip = deferredClipControl(module, {}, [&ends] { ++ends; });
    testing::run(clip->setVolume(0.5));
    testing::run(clip->pause());
    testing::run(clip->seek(100));
    if (c.present) {
      EXPECT_FALSE(loaded(c.file)) << "opened before any clip played";
    }

    auto playing = clip->play(QStringLiteral("/nonexistent/clip.wav"), 0);
    EXPECT_EQ(ends, 0) << "ended inside the caller's play";
    ASSERT_TRUE(testing::spinUntil([&] { return ends > 0; }));
    testing::run(std::move(playing));
    QCoreApplication::processEvents();
    EXPECT_EQ(ends, 1);
    if (c.present) {
      EXPECT_TRUE(loaded(c.file));
    }
    EXPECT_EQ(module->calls() != nullptr, c.present);
  }
  // Cues of a missing module stay silent.
  SoundModule missing(QStringLiteral("/nonexistent/libapp_sound.so"));
  std::unique_ptr<CueVoice> voice = missing.newCueVoice();
  ASSERT_NE(voice, nullptr);
  voice->play(QStringLiteral("/nonexistent/cue.wav"), 1.0);
  voice->stop();
}

}  // namespace
}  // namespace tovrin::app
