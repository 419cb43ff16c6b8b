#pragma once

#include <QSize>

#include <stdexcept>
#include <vector>

#include "app/platform/app_window.h"
#include "app/state/unread_model.h"

namespace tovrin::app::test {

/// Records every platform call in order; a named call can be made to throw.
class FakeShell : public WindowShell {
 public:
  std::vector<QString>& calls;
  bool tray = true;
  QString failing;
  QSize current{1120, 720};
  QString title;
  QString badgeLabel;
  std::optional<UnreadBadge> badge;
  TrayMenu menu;

  explicit FakeShell(std::vector<QString>& log) : calls(log) {}
  void note(const QString& call) {
    calls.push_back(call);
    if (call == failing) {
      throw std::runtime_error("refused");
    }
  }
  AppWindow* served = nullptr;
  void serve(AppWindow* window) override { served = window; }
  void open(QSize minimum, QSize size) override {
    note(QStringLiteral("open %1x%2 %3x%4")
             .arg(minimum.width())
             .arg(minimum.height())
             .arg(size.width())
             .arg(size.height()));
  }
  bool putTrayUp(const TrayMenu& m) override {
    ++trayAsks;
    menu = m;
    return tray;
  }
  int trayAsks = 0;
  void show() override { note(QStringLiteral("show")); }
  void hide() override { note(QStringLiteral("hide")); }
  void setTitle(const QString& t) override {
    note(QStringLiteral("title"));
    title = t;
  }
  void setBadge(const UnreadBadge& b, const QString& label) override {
    note(QStringLiteral("badge"));
    badge = b;
    badgeLabel = label;
  }
  void setTrayMenu(const TrayMenu& m) override {
    note(QStringLiteral("tray menu"));
    menu = m;
  }
  void flash() override { note(QStringLiteral("flash")); }
  void quitting() override { note(QStringLiteral("quitting")); }
  void releaseInstance() override { note(QStringLiteral("release")); }
  void trayDown() override { note(QStringLiteral("tray down")); }
  void exit() override { note(QStringLiteral("exit")); }
  QSize size() override { return current; }
  void setSize(QSize s) override {
    note(QStringLiteral("size %1x%2").arg(s.width()).arg(s.height()));
    current = s;
  }
  void setMinimumSize(QSize s) override { note(QStringLiteral("minimum %1x%2").arg(s.width()).arg(s.height())); }
};

class FakeController : public WindowController {
 public:
  std::vector<QString>& calls;
  double scale = 1.0;
  bool login = false;
  AppLanguage language = AppLanguage::en;
  UnreadModel model;
  Callback flash, show;

  explicit FakeController(std::vector<QString>& log) : calls(log) {}
  double uiScale() const override { return scale; }
  bool routeIsLogin() const override { return login; }
  std::shared_ptr<const AppLocalizations> l10n() const override { return strings(language); }
  UnreadModel& unread() override { return model; }
  void setWindowCallbacks(Callback f, Callback s) override {
    flash = std::move(f);
    show = std::move(s);
  }
  QCoro::Task<void> updateAtQuit() override {
    calls.push_back(QStringLiteral("update confirm"));
    co_return;
  }
  QCoro::Task<void> shutdown() override {
    calls.push_back(QStringLiteral("shutdown"));
    co_return;
  }
  void stopBackground() override { calls.push_back(QStringLiteral("stop background")); }
  void onScreenLock(bool locked) override {
    calls.push_back(locked ? QStringLiteral("lock") : QStringLiteral("unlock"));
  }
  void change() { emit changed(); }
};

}  // namespace tovrin::app::test
