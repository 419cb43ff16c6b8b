/*
 * Starts a local server, then a module run whose settings file already names that server, then
 * logs in, so a test begins with the chat pane on screen. The accessors look widgets up in the
 * run's window at each call and cache nothing. They follow the run pointer, so they may be used
 * once start() has returned true.
 */
#pragma once

// The module's own start-up and screens, signed in as ann to a real local server's demo community.
#include <QSize>
#include <QTemporaryDir>
#include <QWidget>

#include "app/tests/start/module_run.h"
#include "app/ui/chat/chat_list_view.h"
#include "app/ui/chat/chat_pane.h"

namespace tovrin::app::testing {

using tovrin::testing::DevServer;

inline const QString kPassword = QStringLiteral("demo-pass-4711");

struct SignedIn {
  DevServer server{{QStringLiteral("--demo")}, {QStringLiteral("TOVRIN_DEMO_PASSWORD=") + kPassword}};
  QTemporaryDir dir;
  ModuleRun* run = nullptr;

  bool start(QSize size, const QString& language = QStringLiteral("en")) {
    if (!server.start())
      return false;
    run = &ModuleRun::start(
        dataDirIn(dir, QStringLiteral(R"({"server": "%1", "language": "%2"})").arg(server.url().toString(), language)));
    // A missing exit code counts as -1, so a start-up that timed out stops here, before signIn()
    // asks for the controller.
    if (run->code.value_or(-1) != 0 || !run->signIn(server.url(), QStringLiteral("ann"), kPassword))
      return false;
    run->host.window.resize(size);
    return spinUntil([&] { return pane() && pane()->isVisible(); });
  }
  QWidget& window() const { return run->host.window; }
  AppController& controller() const { return run->controller(); }
  ChatPane* pane() const { return window().findChild<ChatPane*>(); }
  ChatListView* list() const { return pane() ? dynamic_cast<ChatListView*>(&pane()->list()) : nullptr; }
  template <typename T = QWidget>
  T* shown(const QString& key) const {
    // Hidden widgets may share the name, so the first visible one is taken.
    for (T* w : window().findChildren<T*>(key))
      if (w->isVisible())
        return w;
    return nullptr;
  }
};

}  // namespace tovrin::app::testing
