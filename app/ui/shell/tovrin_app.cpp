/*
 * Hosts the root widget of the app and swaps the page inside it when the controller's route
 * changes. The controller's changed signal leads to refresh(), which reads scale, language and
 * route afresh and hands the route to showRoute(); the login page is filled from a snapshot by
 * refreshLogin(), while the home page gets the controller itself. The scale must be set and the
 * theme applied before the first page is built, so the constructor calls refresh() last. Key and
 * wheel filters sit on the whole application for as long as the widget lives.
 */
#include "app/ui/shell/tovrin_app.h"

#include "app/update/update_controller.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QStackedLayout>
#include <QTranslator>
#include <QWindow>

#include "app/controller/app_controller.h"
#include "app/controller/controller_preferences.h"
#include "app/controller/password_reset_flow.h"
#include "app/net/task_spawn.h"
#include "app/settings/app_settings.h"
#include "app/state/ui_scale.h"
#include "app/ui/login/login_view.h"
#include "app/ui/shell/global_keys.h"
#include "app/ui/shell/home_view.h"
#include "app/ui/widgets/icon_button_names.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_bits.h"
#include "app/ui/widgets/ui_metrics.h"
#include "app/ui/widgets/wheel_guard.h"

namespace tovrin::app {
namespace {

const Logger kLog("app");

// With no default case the compiler can warn when a stage is added and not mapped here. A value
// outside the enumerators falls through to the last return and shows as idle.
LoginResetStage shownStage(ResetStage stage) {
  switch (stage) {
    case ResetStage::idle:
      return LoginResetStage::idle;
    case ResetStage::waiting:
      return LoginResetStage::waiting;
    case ResetStage::approved:
      return LoginResetStage::approved;
    case ResetStage::denied:
      return LoginResetStage::denied;
    case ResetStage::gone:
      return LoginResetStage::gone;
    case ResetStage::unsupported:
      return LoginResetStage::unsupported;
  }
  return LoginResetStage::idle;
}

}  // namespace

// language_ takes the controller's language up front, so the first refresh() sees no change and
// sends no LanguageChange event; that is why loadQtTexts() is called here by hand. An empty
// assetsDir falls back to data/assets beside the executable.
TovrinApp::TovrinApp(AppController& controller, base::Clock& clock, base::Timers& timers, UpdateController* updates,
                     QWidget* parent, std::function<void()> beforeViews, QString assetsDir)
    : QWidget(parent),
      controller_(controller),
      clock_(clock),
      timers_(timers),
      updates_(updates),
      assetsDir_(assetsDir.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/data/assets")
                                     : std::move(assetsDir)),
      beforeViews_(std::move(beforeViews)),
      language_(controller.language()) {
  setObjectName(QStringLiteral("tovrin-app"));
  nameIconButtonsByTooltip();
  metrics_ = new UiMetrics(this);
  metrics_->setScale(controller_.settings()->uiScale);
  keys_ = new GlobalKeys(this);
  QPointer<AppController> guard(&controller_);
  keys_->setInputReport([guard] {
    if (guard) {
      guard->noteInput();
    }
  });
  keys_->add([this](QKeyEvent* e) { return scaleKey(e); });
  qApp->installEventFilter(keys_);
  wheelGuard_ = new WheelGuard(this);
  qApp->installEventFilter(wheelGuard_);
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    applyTovrinTheme(*app, *metrics_);
  }
  connect(metrics_, &UiMetrics::changed, this, [this] {
    // The application's font as well: every text that takes no font of its own follows the scale.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
      applyTovrinTheme(*app, *metrics_);
    }
  });
  loadQtTexts();
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  connect(&controller_, &AppController::changed, this, [this] { refresh(); });
  connect(&controller_, &AppController::settingsNotSaved, this,
          [this](const UserLine& line) { showSettingsNotSaved(line); });
  connect(&controller_.passwordReset(), &PasswordResetFlow::changed, this, [this] {
    if (login_) {
      refreshLogin();
    }
  });
  refresh();
}

// Both filters come off while the object is still whole: the key handler captures this and would
// otherwise be reachable during teardown.
TovrinApp::~TovrinApp() {
  qApp->removeEventFilter(keys_);
  qApp->removeEventFilter(wheelGuard_);
}

// A settings file that could not be written: the user hears of it on any page, over the page,
// for long enough to read it; a newer failure replaces the line.
void TovrinApp::showSettingsNotSaved(const UserLine& line) {
  notSaved_.show(this, line(*strings(controller_.language())), QStringLiteral("settings-not-saved"), 10'000);
}

// Only the stored preference is stepped here; metrics_ takes the new scale when refresh() next
// reads the settings. False means the key is no scale key.
bool TovrinApp::scaleKey(QKeyEvent* e) {
  const auto direction = scaleKeyDirection(e);
  if (!direction) {
    return false;
  }
  controller_.prefs().stepUiScale(*direction);
  return true;
}

bool TovrinApp::eventFilter(QObject* watched, QEvent* event) {
  // The input watch follows the window's visibility: hidden or minimised is off screen.
  if (watched == watchedWindow_ &&
      (event->type() == QEvent::Hide || event->type() == QEvent::Show || event->type() == QEvent::WindowStateChange)) {
    // Read from the window's state and not from the event type, so a window shown while minimised
    // still counts as off screen.
    const bool off = !watchedWindow_->isVisible() || watchedWindow_->isMinimized();
    controller_.offScreen(off);
  }
  return QWidget::eventFilter(watched, event);
}

void TovrinApp::refresh() {
  // The widget may be put into a host window after it was made, so refresh() looks again. After a
  // move to another window the old one may still deliver events, but eventFilter() compares with
  // watchedWindow_ and ignores them.
  if (window() != this && window() != watchedWindow_.data()) {
    watchedWindow_ = window();
    watchedWindow_->installEventFilter(this);
  }
  metrics_->setScale(controller_.settings()->uiScale);
  const AppLanguage language = controller_.language();
  if (language != language_) {
    language_ = language;
    loadQtTexts();
    // Every top-level widget, dialogs included, hears of the new language.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      QEvent change(QEvent::LanguageChange);
      QCoreApplication::sendEvent(w, &change);
    }
  }
  // A login page made by this call was already filled in showRoute(), so only a page that stood
  // before is filled here.
  const bool fresh = showRoute(controller_.route());
  if (login_ && !fresh) {
    refreshLogin();
  }
}

// Takes the old translator out before anything else, so a switch from Ukrainian to English leaves
// none installed. For English the default locale keeps a system region that is already English:
// en_GB stays en_GB, while de_DE becomes plain English.
void TovrinApp::loadQtTexts() {
  // Qt's texts are the process's, as are its translators: one set, the last chosen language's.
  static QPointer<QTranslator> qtTexts;
  if (qtTexts) {
    QCoreApplication::removeTranslator(qtTexts);
    delete qtTexts;
  }
  // Qt's own views name file types and write dates in the default locale's language, the
  // system's unless set: the file dialog would speak it beside the window's Ukrainian.
  const QLocale system = QLocale::system();
  if (language_ == AppLanguage::uk) {
    QLocale::setDefault(QLocale(QLocale::Ukrainian, QLocale::Ukraine));
  } else {
    QLocale::setDefault(system.language() == QLocale::English ? system : QLocale(QLocale::English));
  }
  if (language_ != AppLanguage::uk) {
    return;
  }
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (translator->load(QStringLiteral("qtbase_uk"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(translator);
    qtTexts = translator;
  } else {
    delete translator;
  }
}

// route_ starts at -1, so the first call makes a page even for AppRoute::starting, as long as no
// route has that value. A repeated route keeps the page and whatever was typed in it.
bool TovrinApp::showRoute(AppRoute route) {
  if (static_cast<int>(route) == route_) {
    return false;
  }
  route_ = static_cast<int>(route);
  if (route != AppRoute::starting) {
    viewsDue();
  }
  QWidget* old = page_;
  login_ = nullptr;
  home_ = nullptr;
  switch (route) {
    case AppRoute::starting:
      page_ = new QWidget(this);
      break;
    case AppRoute::login:
      login_ = new LoginView(*metrics_, this);
      // Filled while hidden: shown once, whole, instead of re-laid out at each field's change.
      refreshLogin();
      page_ = login_;
      break;
    case AppRoute::home:
      // Start-up hands the update controller to the controller after the root view exists.
      home_ = new HomeView(controller_, *metrics_, keys_, clock_, timers_,
                           updates_ ? updates_.data() : controller_.updateController(), assetsDir_, this);
      page_ = home_;
      break;
  }
  page_->setProperty("route", appRouteName(route));
  stack_->addWidget(page_);
  stack_->setCurrentWidget(page_);
  // The old page goes after the new one is current, so the stack never stands empty in between.
  // Deletion is deferred because the route may have changed from inside one of the old page's own
  // handlers.
  if (old) {
    stack_->removeWidget(old);
    old->deleteLater();
  }
  return true;
}

void TovrinApp::viewsDue() {
  // The callback is moved out before it runs, so it runs once at most, even if it leads back here.
  if (auto due = std::exchange(beforeViews_, {})) {
    due();
  }
}

// Needs login_ set, which the callers check or showRoute() has just done. Builds the complete
// inputs each time instead of patching fields; the actions inside hold a guarded pointer and do
// nothing once the controller is gone.
void TovrinApp::refreshLogin() {
  LoginInputs in;
  in.texts = strings(controller_.language());
  in.serverText = controller_.serverText();
  in.username = controller_.userNameText();
  in.busy = controller_.busy();
  in.message = controller_.loginMessage();
  in.notice = controller_.loginNotice();
  in.touch = controller_.capabilities().touch;
  QPointer<AppController> guard(&controller_);
  in.login = [guard](QString server, QString user, QString password, bool create, QString invite) {
    if (guard) {
      spawnNamed(guard->login(server, user, password, create, invite), kLog, QStringLiteral("login"));
    }
  };
  const PasswordResetFlow& flow = controller_.passwordReset();
  in.resetStage = shownStage(flow.stage());
  in.resetCode = flow.code().value_or(QString());
  in.resetDecidedBy = flow.decidedBy().value_or(QString());
  in.resetMessage = flow.error();
  in.resetBusy = flow.busy();
  in.askReset = [guard](QString server, QString user) {
    if (guard) {
      spawnNamed(guard->askPasswordReset(server, user), kLog, QStringLiteral("reset ask"));
    }
  };
  in.completeReset = [guard](QString password) {
    if (guard) {
      spawnNamed(guard->completePasswordReset(password), kLog, QStringLiteral("reset"));
    }
  };
  in.clearMessage = [guard] {
    if (guard) {
      guard->clearLoginMessage();
    }
  };
  in.cancelReset = [guard] {
    if (guard) {
      guard->passwordReset().cancel();
    }
  };
  login_->setInputs(std::move(in));
}

}  // namespace tovrin::app
