// On the harness's X display: the installed program shows its window "Tovrin" to the window
// manager, and a second start hands over to it and exits with 0.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/tests/test_support.h"
#include "os/capture/xcb.h"

namespace tovrin::host {
namespace {

using testing::CountLines;
using testing::PumpUntil;

// Starts the real program twice as separate processes and checks the outcome from outside. The
// first start is observed in two ways: through the log of the test module copied beside it, and
// through the window manager's client list, read over a separate X connection. Both processes get
// the same environment, so the second start meets the first one's data and runtime directories.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new testing::QtEnvironment);

// Titles of the windows that the window manager lists as managed clients.
std::vector<std::string> ClientTitles() {
  std::vector<std::string> titles;
  const auto x = os::capture::XcbConnection::open();
  // Without a connection the list is empty, which callers can't tell from a display with no
  // windows.
  if (!x) {
    return titles;
  }
  auto* c = x->get();
  const xcb_window_t root = x->root();
  // Lengths are requested in units of 32 bits, so this reads up to 4096 window ids.
  auto list_cookie = xcb_get_property(c, 0, root, x->atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 4096);
  xcb_get_property_reply_t* list = xcb_get_property_reply(c, list_cookie, nullptr);
  if (list) {
    auto* windows = static_cast<xcb_window_t*>(xcb_get_property_value(list));
    // The reply's length is in bytes and an id takes 4, so 12 bytes mean 3 windows.
    const int count = xcb_get_property_value_length(list) / 4;
    for (int i = 0; i < count; ++i) {
      auto cookie = xcb_get_property(c, 0, windows[i], x->atom("_NET_WM_NAME"), x->atom("UTF8_STRING"), 0, 1024);
      xcb_get_property_reply_t* name = xcb_get_property_reply(c, cookie, nullptr);
      if (name) {
        // Property text has no terminating zero, so the length is passed explicitly.
        titles.emplace_back(static_cast<char*>(xcb_get_property_value(name)), xcb_get_property_value_length(name));
      }
      std::free(name);
    }
  }
  // The caller owns xcb replies and releases them with free(), which also accepts the null of a
  // failed request.
  std::free(list);
  return titles;
}

bool HasTovrinWindow() {
  for (const std::string& title : ClientTitles()) {
    if (title == "Tovrin") {
      return true;
    }
  }
  return false;
}

TEST(HostX11Test, WindowShowsOnTheDisplayAndASecondStartHandsOver) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the harness sets DISPLAY";
  // A window left from elsewhere would satisfy the later wait at once.
  ASSERT_FALSE(HasTovrinWindow());
  QTemporaryDir dir;
  QDir root(dir.path());
  ASSERT_TRUE(root.mkpath("bin/data"));
  ASSERT_TRUE(root.mkpath("run"));
  // The runtime directory is for its owner alone, as XDG_RUNTIME_DIR requires.
  QFile::setPermissions(root.filePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  ASSERT_TRUE(QFile::copy(TOVRIN_BINARY, root.filePath("bin/tovrin")));
  ASSERT_TRUE(QFile::copy(TOVRIN_TEST_MODULE, root.filePath("bin/data/libapp.so")));
  const QString log = root.filePath("module.log");

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("TOVRIN_APP_DATA", root.filePath("data"));
  env.insert("XDG_RUNTIME_DIR", root.filePath("run"));
  env.insert("TOVRIN_TEST_LOG", log);
  env.remove("TOVRIN_ALLOW_MULTIPLE");
  QProcess first;
  first.setProcessEnvironment(env);
  first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  first.start(root.filePath("bin/tovrin"), {});
  ASSERT_TRUE(first.waitForStarted());
  EXPECT_TRUE(PumpUntil([&] { return CountLines(log, "shown Tovrin") == 1; }, 30000));
  // The module's line only proves the Show event. The window manager lists the client in its own
  // time, so this is polled separately.
  EXPECT_TRUE(PumpUntil(HasTovrinWindow, 30000));

  QProcess second;
  second.setProcessEnvironment(env);
  second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  second.start(root.filePath("bin/tovrin"), {"--tray"});
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitCode(), 0);
  // Still one "started" line: the second process exited without running the module's entry.
  EXPECT_EQ(CountLines(log, "started"), 1);

  // The first process would otherwise keep running its event loop.
  first.kill();
  first.waitForFinished(30000);
}

}  // namespace
}  // namespace tovrin::host
