// A quit during the end-of-session wait ends the wait and the main loop. Its own program: once
// the application has been told to quit, nested event loops of the same run return at once.
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>

#include "host/src/audio_role_hook.h"
#include "host/src/host_window.h"
#include "host/tests/test_support.h"

namespace tovrin::host {
namespace {

const auto* const kQt = ::testing::AddGlobalTestEnvironment(new testing::QtEnvironment);

TEST(EndSessionQuitTest, QuitDuringTheWaitStopsItAndTheMainLoop) {
  QTemporaryDir dir;
  qputenv("TOVRIN_TEST_LOG", dir.filePath("module.log").toUtf8());
  qputenv("TOVRIN_TEST_END_SESSION", "quit");
  AudioRoleHook audio_role;
  HostWindow window({}, audio_role);
  window.SetModulePath(TOVRIN_TEST_MODULE);
  ASSERT_TRUE(window.Create("Tovrin", QPoint(10, 10), QSize(1120, 720)));
  // Far beyond the test's time limit: only the quit can end this wait.
  window.SetEndSessionWaitMs(10 * 60 * 1000);

  std::optional<EndSessionWait> result;
  QTimer::singleShot(0, &window, [&] { result = window.NotifyEndSession(false); });
  // A safety stop so that a broken wait fails the test instead of hanging it.
  QTimer::singleShot(60000, [] { QCoreApplication::exit(3); });
  const int code = QCoreApplication::exec();
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, EndSessionWait::Quit);
}

}  // namespace
}  // namespace tovrin::host
