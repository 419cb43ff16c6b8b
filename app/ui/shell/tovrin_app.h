#pragma once

// The root view: shows the page of the controller's route, follows the language, holds the UI
// scale and the application-wide keys, and reports input and the window's visibility.

#include <QPointer>
#include <QWidget>

#include <functional>

#include "app/copy/user_line.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/widgets/ui_bits.h"
#include "base/clock.h"

class QLabel;
class QStackedLayout;

namespace tovrin::app {

class AppController;
class GlobalKeys;
class HomeView;
class LoginView;
class UiMetrics;
class UpdateController;

enum class AppRoute;

class TovrinApp : public QWidget {
  Q_OBJECT

 public:
  /// `beforeViews` runs once, before the first screen that is more than the blank one of the
  /// start (its text needs the app's fonts loaded). `assetsDir` holds the emoji catalogue; none
  /// is the program's own data/assets.
  TovrinApp(AppController& controller, base::Clock& clock, base::Timers& timers, UpdateController* updates,
            QWidget* parent = nullptr, std::function<void()> beforeViews = {}, QString assetsDir = {});
  ~TovrinApp() override;

  UiMetrics& metrics() const { return *metrics_; }
  GlobalKeys& keys() const { return *keys_; }
  QWidget* page() const { return page_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  /// Whether a new page was made.
  bool showRoute(AppRoute route);
  void refreshLogin();
  void viewsDue();
  bool scaleKey(QKeyEvent* event);
  void loadQtTexts();
  void showSettingsNotSaved(const UserLine& line);

  AppController& controller_;
  base::Clock& clock_;
  base::Timers& timers_;
  QPointer<UpdateController> updates_;
  QString assetsDir_;
  UiMetrics* metrics_ = nullptr;
  GlobalKeys* keys_ = nullptr;
  QObject* wheelGuard_ = nullptr;
  QStackedLayout* stack_ = nullptr;
  QWidget* page_ = nullptr;
  LoginView* login_ = nullptr;
  HomeView* home_ = nullptr;
  int route_ = -1;
  std::function<void()> beforeViews_;
  AppLanguage language_;
  QPointer<QWidget> watchedWindow_;
  // Qt's own texts (standard dialogs and menus) in Ukrainian, when that language is on.
  TimedNotice notSaved_{timers_};
};

}  // namespace tovrin::app
