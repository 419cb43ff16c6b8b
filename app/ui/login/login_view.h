/*
 * Declares a login widget that is fed from outside. Its owner passes one LoginInputs value with
 * the texts, the state to show and the callbacks, and the widget keeps it beside its own mode and
 * view flags. The mode starts as login and can be read or set from outside. The child widgets are
 * held as pointers that start null.
 */
#pragma once

// The login route: log in, create an account with an invite, or ask an admin for a password
// reset and set the new password. Keeps only its fields, its mode and a few view flags; every
// action goes to the controller.

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "app/copy/user_line.h"
#include "app/l10n/app_localizations.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tovrin::app {

class UiMetrics;

enum class LoginResetStage { idle, waiting, approved, denied, gone, unsupported };

// A default-made value has a null texts pointer and empty callbacks. Calling an empty
// std::function throws, so test a callback first wherever the owner may leave it out.
struct LoginInputs {
  std::shared_ptr<const AppLocalizations> texts;
  QString serverText;
  QString username;
  bool busy = false;
  std::optional<UserLine> message;
  std::optional<UserLine> notice;
  bool touch = false;
  LoginResetStage resetStage = LoginResetStage::idle;
  QString resetCode;
  QString resetDecidedBy;
  std::optional<UserLine> resetMessage;
  bool resetBusy = false;
  // Server, username and password are neighbouring QStrings, so swapped arguments still compile;
  // keep this order on both sides.
  std::function<void(QString server, QString username, QString password, bool create, QString invite)> login;
  std::function<void(QString server, QString username)> askReset;
  std::function<void(QString password)> completeReset;
  std::function<void()> clearMessage;
  std::function<void()> cancelReset;
};

class LoginView : public QWidget {
  Q_OBJECT

 public:
  enum class Mode { login, create, reset };

  explicit LoginView(UiMetrics& metrics, QWidget* parent = nullptr);
  ~LoginView() override;

  void setInputs(LoginInputs inputs);
  Mode mode() const { return mode_; }
  void setMode(Mode mode);

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void build();
  void focusFirstField();
  void refresh();
  void submit();
  void askReset();
  void applyInviteServer();
  void giveServerBack();
  void openServerField();

  // Kept by reference, so the metrics object has to outlive the view.
  UiMetrics& metrics_;
  LoginInputs in_;
  bool filled_ = false;
  bool focusDue_ = false;
  Mode mode_ = Mode::login;
  bool serverOpen_ = false;
  bool showPasswords_ = false;
  QString serverBeforeInvite_;
  QString serverFromInvite_;

  // Null until assigned, so code that can run before the widgets exist must check them.
  QLabel* resetTitle_ = nullptr;
  QLabel* resetHint_ = nullptr;
  QLineEdit* invite_ = nullptr;
  QLabel* createHint_ = nullptr;
  QLineEdit* user_ = nullptr;
  QWidget* passwordRow_ = nullptr;
  QLineEdit* password_ = nullptr;
  QToolButton* showPassword_ = nullptr;
  QLabel* message_ = nullptr;
  QPushButton* mainButton_ = nullptr;
  QLabel* code_ = nullptr;
  QLabel* resetLine_ = nullptr;
  QWidget* newPasswordRow_ = nullptr;
  QLineEdit* newPassword_ = nullptr;
  QToolButton* showNewPassword_ = nullptr;
  QPushButton* askButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  QPushButton* setButton_ = nullptr;
  QLabel* modeLine_ = nullptr;
  QPushButton* modeLink_ = nullptr;
  QPushButton* resetLink_ = nullptr;
  QLineEdit* server_ = nullptr;
  QPushButton* serverLine_ = nullptr;
};

}  // namespace tovrin::app
