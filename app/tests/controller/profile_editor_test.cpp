/*
 * Drives the profile editor against fake server calls that answer after 100 ms of fake time. A
 * change becomes one put, and its answer is handed to the save callback; a picture is first
 * decoded on a worker thread, then uploaded, and the id of the upload goes into the put. Two
 * clocks are therefore involved: settle runs the Qt event loop until the worker's result is in,
 * and advancing the fake time delivers the server answers. The editor shares a session generation
 * with the rig, so a change that ends in a later session is discarded.
 */
#include "app/controller/profile_editor.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QThreadPool>

#include <deque>
#include <functional>
#include <memory>
#include <variant>

#include "app/copy/lines.h"
#include "app/net/api_exception.h"
#include "app/tests/controller/log_lines.h"
#include "base/fake_time.h"
#include "base/timer_await.h"

namespace tovrin::app {
namespace {

constexpr std::int64_t kLag = 100;

// The picture is decoded on a worker whose end comes back through the event loop.
void ensureApp() {
  // An application that already exists is reused, since Qt allows only one. QCoreApplication keeps
  // references to argc and argv, so they are static and live as long as it does.
  if (QCoreApplication::instance() == nullptr) {
    static int argc = 1;
    static char name[] = "profile-editor-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
  }
}

// Waits in real time, because the worker knows nothing of the fake clock. The condition is tested
// before events are run, so a finished state returns at once; after 60 s it gives up with false,
// so a stuck worker fails the test instead of hanging it.
bool settle(const std::function<bool()>& done) {
  ensureApp();
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > 60000)
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// The reply is taken by value so that the coroutine owns it across the wait; the timers are only
// referenced and must outlive it. An exception held in the reply is thrown after the delay and so
// reaches the code awaiting the put.
QCoro::Task<Profile> putAnswer(base::Timers& timers, std::variant<Profile, ApiException> reply) {
  co_await base::delay(timers, kLag);
  if (auto* e = std::get_if<ApiException>(&reply))
    throw *e;
  co_return std::get<Profile>(reply);
}

QCoro::Task<Attachment> uploadAnswer(base::Timers& timers) {
  co_await base::delay(timers, kLag);
  Attachment a;
  a.id = "att-1";
  co_return a;
}

struct Rig {
  // Before anything can start a worker: a picture's decoding asks the application for its
  // plug-in paths, which must not be made while the worker reads them.
  bool appReady = (ensureApp(), true);
  base::FakeTime time;
  SessionGeneration session;
  // The starting profile that unchanged fields are taken from. Saving does not write back to it,
  // so every put in a test builds on these same values.
  std::optional<Profile> profile = Profile{1, QString("#ff0000"), QString("pic-0"), "busy"};
  std::deque<std::variant<Profile, ApiException>> answers;
  QList<ProfileUpdate> puts;
  QList<QByteArray> uploads;
  QList<Profile> saved;
  // Declared last so that it is destroyed first, while the time, the session and the lists its
  // callbacks use still exist.
  ProfileEditor editor{
      ProfileEditor::Deps{
          [this](ProfileUpdate u) {
            puts << u;
            // Each put consumes one queued answer in order; with an empty queue it gets a plain
            // successful profile.
            auto r = answers.empty() ? std::variant<Profile, ApiException>(Profile{1, std::nullopt, std::nullopt, ""})
                                     : answers.front();
            if (!answers.empty())
              answers.pop_front();
            return putAnswer(time, r);
          },
          [this](QByteArray png) {
            uploads << png;
            return uploadAnswer(time);
          },
          [this] { return profile; },
          [this](const Profile& p) { saved << p; },
      },
      session, time};
};

TEST(ProfileEditor, EachChangeKeepsWhatItDoesNotChange) {
  Rig r;
  r.editor.setStatus("  away  ");
  r.time.advance(kLag);
  r.editor.removePicture();
  r.time.advance(kLag);
  r.editor.setAccent(std::nullopt);
  r.time.advance(kLag);
  ASSERT_EQ(r.puts.size(), 3);
  EXPECT_EQ(r.puts[0].status, "away");
  EXPECT_EQ(r.puts[0].avatar, "pic-0");
  // The two optional fields are encoded differently. A missing accent leaves the accent alone and
  // an empty string removes it, whereas the avatar is sent again to keep it and left out to remove
  // it.
  EXPECT_EQ(r.puts[0].accent, std::nullopt);
  // Still the status of the starting profile, not the one just sent, because the rig never updates
  // its profile.
  EXPECT_EQ(r.puts[1].status, "busy");
  EXPECT_EQ(r.puts[1].avatar, std::nullopt);
  EXPECT_EQ(r.puts[2].accent, "");
  EXPECT_EQ(r.saved.size(), 3);
}

TEST(ProfileEditor, StatusLimitAndOneChangeAtATime) {
  Rig r;
  // The limit applies after trimming: 81 characters are refused without a put, while 80 characters
  // plus two spaces pass and are sent trimmed.
  r.editor.setStatus(" " + QString(81, 'x') + " ");
  EXPECT_EQ(r.editor.error(), profileStatusLongLine());
  EXPECT_TRUE(r.puts.isEmpty());
  r.editor.setStatus(" " + QString(80, 'x') + " ");
  // Called while the first change is still awaiting its answer, so it is ignored rather than
  // queued: only one put follows.
  r.editor.setStatus("second");
  r.time.advance(kLag);
  ASSERT_EQ(r.puts.size(), 1);
  EXPECT_EQ(r.puts[0].status, QString(80, 'x'));
  EXPECT_FALSE(r.editor.busy());
  r.profile.reset();  // nobody signed in
  r.editor.setStatus("x");
  EXPECT_EQ(r.puts.size(), 1);
}

TEST(ProfileEditor, TooFastIsTriedOnceMoreAfterTheSpacing) {
  Rig r;
  // The first refusal leads to the retry; the second uses it up and becomes the error the user
  // sees.
  r.answers = {ApiException(429, "too_many_updates", ""), ApiException(429, "too_many_updates", "")};
  r.editor.setStatus("x");
  r.time.advance(kLag);
  EXPECT_EQ(r.puts.size(), 1);
  // The wait counts from the refusal, not from the first put. One millisecond short nothing has
  // been sent, and the next millisecond sends the second put.
  r.time.advance(ProfileEditor::kRetryMs - 1);
  EXPECT_EQ(r.puts.size(), 1);
  r.time.advance(1);
  EXPECT_EQ(r.puts.size(), 2);
  r.time.advance(kLag);
  EXPECT_EQ(r.editor.error(), profileTooOftenLine());
  EXPECT_TRUE(r.saved.isEmpty());
  EXPECT_FALSE(r.editor.busy());
}

TEST(ProfileEditor, PictureIsSquaredOrRefusedBeforeUpload) {
  testing::LogLines logs;
  Rig r;
  r.editor.setPicture("not a picture at all");
  ASSERT_TRUE(settle([&] { return !r.editor.busy(); }));
  EXPECT_EQ(r.editor.error(), profileNotPictureLine());
  EXPECT_TRUE(r.uploads.isEmpty());
  EXPECT_TRUE(r.puts.isEmpty());
  EXPECT_EQ(logs.count("profile: picture not readable: PictureFailure"), 1);

  QByteArray bytes;
  QBuffer out(&bytes);
  out.open(QIODevice::WriteOnly);
  QImage(300, 200, QImage::Format_RGB32).save(&out, "PNG");
  r.editor.setPicture(bytes);
  // Fake time stands still while the worker decodes, so the test waits for the upload to be
  // started and only then moves the clock.
  ASSERT_TRUE(settle([&] { return !r.uploads.isEmpty(); }));
  // Two steps are needed: the first delivers the upload's answer, which starts the put, and the
  // second delivers the answer to that put.
  r.time.advance(kLag);
  r.time.advance(kLag);
  ASSERT_EQ(r.uploads.size(), 1);
  EXPECT_EQ(QImage::fromData(r.uploads[0], "PNG").size(), QSize(128, 128));
  ASSERT_EQ(r.puts.size(), 1);
  EXPECT_EQ(r.puts[0].avatar, "att-1");
  EXPECT_EQ(r.puts[0].status, "busy");
  EXPECT_EQ(r.puts[0].accent, std::nullopt);
}

TEST(ProfileEditor, AChangeEndingAfterADropIsNotSaved) {
  Rig r;
  r.answers = {Profile{1, std::nullopt, std::nullopt, "old account"}};
  r.editor.setStatus("x");
  // Raising the generation makes the pending change stale, and the reset frees the editor so that
  // the next change is accepted before the old answer arrives. Both answers come at the same 100
  // ms, and only the second may be saved.
  r.session.raise();
  r.editor.reset();
  r.answers.push_back(Profile{2, std::nullopt, std::nullopt, "new account"});
  r.editor.setStatus("y");  // the next session's change
  r.time.advance(kLag);
  ASSERT_EQ(r.saved.size(), 1);
  EXPECT_EQ(r.saved[0].status, "new account");
  EXPECT_FALSE(r.editor.busy());
}

TEST(ProfileEditor, AnEditorGoneWhileItWaitsIsNotTouched) {
  // A picture being decoded, then an answer being awaited, when the editor goes (a logout).
  for (const bool picture : {true, false}) {
    auto r = std::make_unique<Rig>();
    base::FakeTime& time = r->time;
    // A separate editor whose callbacks capture nothing of the editor itself, so it can be
    // destroyed while the rig and its time live on.
    auto editor = std::make_unique<ProfileEditor>(ProfileEditor::Deps{
                                                      [&time](ProfileUpdate) { return putAnswer(time, Profile{}); },
                                                      [&time](QByteArray) { return uploadAnswer(time); },
                                                      [] { return std::optional<Profile>(Profile{}); },
                                                      [](const Profile&) {},
                                                  },
                                                  r->session, time);
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    QImage(64, 64, QImage::Format_RGB32).save(&out, "PNG");
    if (picture) {
      editor->setPicture(bytes);
    } else {
      editor->setStatus("away");
    }
    editor.reset();
    // The worker ends and the answers come: nothing may reach the editor that is gone.
    ensureApp();
    // The order matters: the worker must have finished before the events are run, so that its
    // result is really delivered after the editor is gone. The two time steps then cover an upload
    // followed by a put.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    time.advance(kLag);
    time.advance(kLag);
  }
}

}  // namespace
}  // namespace tovrin::app
