#pragma once

// Two running clients against a real tovrin-devserver: each one an AppController with its home
// view, as start-up wires them, with its stores in a folder of its own.

#include <QApplication>
#include <QNetworkAccessManager>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <memory>

#include "app/controller/app_controller.h"
#include "app/tests/settings/memory_secret_box.h"
#include "app/tests/support/wired_controller.h"
#include "app/ui/chat/chat_list_view.h"
#include "app/ui/chat/chat_pane.h"
#include "app/ui/shell/home_view.h"
#include "app/ui/shell/tovrin_app.h"
#include "app/ui/widgets/ui_metrics.h"
#include "base/qt/qt_time.h"
#include "tests/support/dev_server.h"

namespace tovrin::app::testing {

inline const QString kDemoPassword = QStringLiteral("demo-pass-4711");

inline QCoro::Task<void> flagTask(QCoro::Task<void> task, std::shared_ptr<bool> done) {
  co_await std::move(task);
  *done = true;
}

struct ChatClient {
  explicit ChatClient(QUrl server, VoiceSessionFactory voices = {}) : server(std::move(server)) {
    core.sessions.voiceSessions = std::move(voices);
    core.make();
  }
  ~ChatClient() {
    root.reset();
    home.reset();
    c.reset();
  }

  /// Logs in and shows the home view once the first ready frame came; with `asRoot` inside the
  /// root view start-up shows, with the application's keys.
  bool login(const QString& user, QSize size = {1100, 760}, bool asRoot = false) {
    auto done = std::make_shared<bool>(false);
    flagTask(c->login(server.toString(), user, kDemoPassword, false, {}), done);
    if (!tovrin::testing::spinUntil([&] { return *done; }) || c->route() != AppRoute::home)
      return false;
    if (!tovrin::testing::spinUntil([&] { return c->linkState() == LinkState::ready && c->world()->me; }))
      return false;
    if (asRoot) {
      root = std::make_unique<TovrinApp>(*c, clock, timers, nullptr);
      root->resize(size);
      root->show();
    } else {
      home = std::make_unique<HomeView>(*c, metrics, nullptr, clock, timers, nullptr,
                                        QCoreApplication::applicationDirPath() + QStringLiteral("/data/assets"));
      home->resize(size);
      home->show();
    }
    return tovrin::testing::spinUntil([&] { return pane() != nullptr; });
  }

  QWidget* top() const { return root ? static_cast<QWidget*>(root.get()) : home.get(); }
  ChatPane* pane() const { return top() ? top()->findChild<ChatPane*>() : nullptr; }
  ChatListView* list() const {
    ChatPane* p = pane();
    return p ? dynamic_cast<ChatListView*>(&p->list()) : nullptr;
  }
  QPlainTextEdit* input() const {
    ChatPane* p = pane();
    return p ? p->findChild<QPlainTextEdit*>(QStringLiteral("composer-input")) : nullptr;
  }
  qint64 channel() const { return pane()->channel().id; }

  /// Types into the composer and presses Enter, as the user does.
  void type(const QString& text, bool replace = false) {
    QPlainTextEdit* field = input();
    field->setFocus();
    if (replace)
      field->selectAll();
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
  }

  /// The newest message of the shown channel that `match` accepts.
  std::optional<Message> message(const std::function<bool(const Message&)>& match) const {
    const auto log = c->world()->logs.value(channel());
    if (!log)
      return std::nullopt;
    for (qsizetype i = log->messages.size() - 1; i >= 0; --i) {
      const Message m = log->messages.at(i);
      if (match(m))
        return m;
    }
    return std::nullopt;
  }
  std::optional<Message> waitFor(const std::function<bool(const Message&)>& match) const {
    std::optional<Message> found;
    tovrin::testing::spinUntil([&] { return (found = message(match)).has_value(); });
    return found;
  }
  /// Lays out the list and tells whether the keyed piece is on screen.
  bool shows(const QString& key) const {
    ChatListView* view = list();
    if (!view)
      return false;
    view->flushFrame();
    return view->keyRect(key).has_value();
  }
  bool press(const QString& key, std::optional<qint64> hover = std::nullopt) const {
    ChatListView* view = list();
    view->flushFrame();
    if (hover)
      view->setHovered(*hover);
    return view->press(key);
  }

  QUrl server;
  QTemporaryDir dir;
  base::QtClock clock;
  base::QtTimers timers;
  MemoryBox box;
  UiMetrics metrics;
  WiredController core{clock, timers, box, dir.path()};
  std::unique_ptr<AppController>& c = core.controller;
  /// The run's one HTTP client.
  QNetworkAccessManager& http = *core.stores().http;
  std::unique_ptr<HomeView> home;
  std::unique_ptr<TovrinApp> root;
};

}  // namespace tovrin::app::testing
