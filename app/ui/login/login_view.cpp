/*
 * Shows one form that serves for logging in, creating an account and resetting a password, and
 * passes the user's actions to the callbacks in LoginInputs. The mode is the view's own state,
 * while the reset stage arrives with the inputs; refresh() works out from both which widgets show,
 * what they say and which are enabled. The first setInputs() also fills the fields and picks the
 * mode, later ones leave typed text alone. In create mode an invite can replace the server
 * address, and the replaced one is remembered and given back on leaving that mode.
 */
#include "app/ui/login/login_view.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/controller/server_address.h"
#include "app/net/invite_link.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/flow_row.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/tovrin_mark.h"
#include "app/ui/widgets/ui_bits.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {
namespace {

// Host and port, then the path unless it is "/".
QString shownAddress(const QUrl& url) {
  QString out = url.host();
  // port() is -1 when the address names none. A host with port 8443 and path "/team" is shown as
  // host:8443/team, and one with path "/" as the bare host.
  if (url.port() >= 0) {
    out += QStringLiteral(":%1").arg(url.port());
  }
  const QString path = url.path();
  if (!path.isEmpty() && path != QLatin1String("/")) {
    out += path;
  }
  return out;
}

// The eye is a fixed square. Measured as a text button, its glyph would be padded with spaces,
// which the icon face lacks, and a fallback face would load on the first screen for nothing.
class EyeButton : public QToolButton {
 public:
  using QToolButton::QToolButton;
  // setFixedSize() also sets the minimum size, so both hints return the square given in build()
  // and the glyph is never measured.
  QSize sizeHint() const override { return minimumSize(); }
  QSize minimumSizeHint() const override { return minimumSize(); }
};

QPushButton* linkButton(const QString& key, QWidget* parent) {
  auto* b = new QPushButton(parent);
  b->setObjectName(key);
  b->setProperty("kind", QStringLiteral("text"));
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

}  // namespace

LoginView::LoginView(UiMetrics& metrics, QWidget* parent) : QWidget(parent), metrics_(metrics) {
  setObjectName(QStringLiteral("login-view"));
  build();
}

LoginView::~LoginView() {
  // Leaving the screen while a reset waits stops its polling; an approved one is kept.
  if (in_.resetStage == LoginResetStage::waiting && in_.cancelReset) {
    // Runs while the view is being destroyed, so whatever the callback uses must outlive the view.
    in_.cancelReset();
  }
}

// Creates the widgets of all modes once, without texts; refresh() later shows and words those the
// mode needs. The order of creation is also the order from top to bottom, and Qt's default tab
// order follows it.
void LoginView::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // The column is narrower than the smallest window: it only ever scrolls up and down. Left to
  // itself the sideways bar shows on the first frame, laid out before the view has its width.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll);
  auto* page = new QWidget;
  auto* centre = new QHBoxLayout(page);
  auto* form = new QWidget(page);
  form->setMaximumWidth(metrics_.px(360));
  form->setMinimumWidth(metrics_.px(280));
  // Three equal stretches give the form about a third of the width within its limits: at scale 1 a
  // 900 px page gives it about 300, while on 1200 px it stops at 360 instead of 400.
  centre->addStretch(1);
  centre->addWidget(form, 1);
  centre->addStretch(1);
  scroll->setWidget(page);
  auto* v = new QVBoxLayout(form);
  v->setSpacing(metrics_.px(10));
  v->addStretch(1);
  v->addWidget(new Wordmark(metrics_, 28, true, std::nullopt, form), 0, Qt::AlignHCenter);
  v->addSpacing(metrics_.px(12));

  resetTitle_ = plainLabel(QString(), form);
  applyStyle(resetTitle_, metrics_, TovrinTextStyle::of(TextRole::headline));
  v->addWidget(resetTitle_);
  resetHint_ = plainLabel(QString(), form);
  resetHint_->setWordWrap(true);
  applyStyle(resetHint_, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).soft());
  v->addWidget(resetHint_);

  invite_ = new QLineEdit(form);
  invite_->setObjectName(QStringLiteral("login-invite"));
  v->addWidget(invite_);
  createHint_ = plainLabel(QString(), form);
  createHint_->setWordWrap(true);
  applyStyle(createHint_, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).soft());
  v->addWidget(createHint_);

  user_ = new QLineEdit(form);
  user_->setObjectName(QStringLiteral("login-username"));
  v->addWidget(user_);

  // Builds a field with its eye and stores both through the references. The returned row lets
  // refresh() hide the two together.
  const auto passwordField = [&](QLineEdit*& edit, QToolButton*& eye, const char* key, const char* eyeKey) {
    auto* row = new QWidget(form);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(metrics_.px(4));
    edit = new QLineEdit(row);
    edit->setObjectName(QString::fromLatin1(key));
    edit->setEchoMode(QLineEdit::Password);
    // Asks input methods not to predict, capitalise or remember what is typed, also while the
    // password is shown as plain text.
    edit->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    h->addWidget(edit, 1);
    eye = new EyeButton(row);
    eye->setObjectName(QString::fromLatin1(eyeKey));
    eye->setFont(iconFont(metrics_, 18));
    // Tab goes from the field to the next field, never to the eye.
    eye->setFocusPolicy(Qt::NoFocus);
    eye->setFixedSize(metrics_.px(40), metrics_.px(40));
    // One flag serves both password fields, so either eye shows or hides both.
    connect(eye, &QToolButton::clicked, this, [this] {
      showPasswords_ = !showPasswords_;
      refresh();
    });
    h->addWidget(eye);
    v->addWidget(row);
    return row;
  };
  passwordRow_ = passwordField(password_, showPassword_, "login-password", "login-password-show");

  code_ = new QLabel(form);
  code_->setObjectName(QStringLiteral("login-reset-code"));
  // The code is shown character by character, even if it holds something that looks like markup.
  code_->setTextFormat(Qt::PlainText);
  code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  code_->setAlignment(Qt::AlignCenter);
  applyStyle(code_, metrics_, TovrinTextStyle::of(TextRole::headline).sized(32).colored(palette::mint));
  v->addWidget(code_);
  resetLine_ = plainLabel(QString(), form);
  resetLine_->setObjectName(QStringLiteral("login-reset-waiting"));
  resetLine_->setWordWrap(true);
  applyStyle(resetLine_, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).soft());
  v->addWidget(resetLine_);
  newPasswordRow_ = passwordField(newPassword_, showNewPassword_, "login-reset-password", "login-reset-password-show");

  message_ = plainLabel(QString(), form);
  message_->setObjectName(QStringLiteral("login-message"));
  message_->setWordWrap(true);
  message_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  // The label stays in the layout while empty, and this height is held for it, so a short message
  // does not push the buttons down.
  message_->setMinimumHeight(metrics_.px(44));
  v->addWidget(message_);

  mainButton_ = new QPushButton(form);
  mainButton_->setObjectName(QStringLiteral("login-button"));
  mainButton_->setProperty("kind", QStringLiteral("filled"));
  v->addWidget(mainButton_);
  askButton_ = new QPushButton(form);
  askButton_->setObjectName(QStringLiteral("login-reset-ask"));
  askButton_->setProperty("kind", QStringLiteral("filled"));
  v->addWidget(askButton_);
  cancelButton_ = new QPushButton(form);
  cancelButton_->setObjectName(QStringLiteral("login-reset-cancel"));
  cancelButton_->setProperty("kind", QStringLiteral("outlined"));
  v->addWidget(cancelButton_);
  setButton_ = new QPushButton(form);
  setButton_->setObjectName(QStringLiteral("login-reset-set"));
  setButton_->setProperty("kind", QStringLiteral("filled"));
  v->addWidget(setButton_);

  // The link goes under the question where the form is too narrow for both on one line.
  auto* modeBox = new QWidget(form);
  auto* modeRow = new FlowRow(modeBox, 0);
  modeLine_ = plainLabel(QString(), modeBox);
  applyStyle(modeLine_, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).soft());
  modeRow->addWidget(modeLine_);
  modeLink_ = linkButton(QStringLiteral("login-mode-create"), modeBox);
  modeRow->addWidget(modeLink_);
  v->addWidget(modeBox, 0, Qt::AlignHCenter);
  resetLink_ = linkButton(QStringLiteral("login-mode-reset"), form);
  v->addWidget(resetLink_, 0, Qt::AlignHCenter);

  auto* serverBox = new QWidget(form);
  // Holds the height while the address line and the edit field swap places, so the form above does
  // not jump.
  serverBox->setMinimumHeight(metrics_.px(56));
  auto* sv = new QVBoxLayout(serverBox);
  sv->setContentsMargins(0, 0, 0, 0);
  server_ = new QLineEdit(serverBox);
  server_->setObjectName(QStringLiteral("login-server"));
  server_->setInputMethodHints(Qt::ImhUrlCharactersOnly);
  sv->addWidget(server_);
  serverLine_ = new QPushButton(serverBox);
  // Has the same object name as the field. refresh() shows at most one of the two, and a lookup by
  // name has to give the type as well.
  serverLine_->setObjectName(QStringLiteral("login-server"));
  serverLine_->setProperty("kind", QStringLiteral("quiet"));
  serverLine_->setMinimumHeight(metrics_.px(32));
  serverLine_->setIcon(dotIcon(palette::mint, metrics_.px(8)));
  sv->addWidget(serverLine_, 0, Qt::AlignHCenter);
  v->addWidget(serverBox);
  v->addStretch(1);

  connect(invite_, &QLineEdit::returnPressed, user_, [this] { user_->setFocus(); });
  // Follows each edit of the invite, so a pasted link sets the server at once; outside create mode
  // the call does nothing.
  connect(invite_, &QLineEdit::textChanged, this, [this] { applyInviteServer(); });
  connect(user_, &QLineEdit::returnPressed, this, [this] {
    if (mode_ == Mode::reset) {
      askReset();
    } else {
      password_->setFocus();
    }
  });
  connect(password_, &QLineEdit::returnPressed, this, [this] { submit(); });
  connect(server_, &QLineEdit::returnPressed, this, [this] { submit(); });
  connect(server_, &QLineEdit::textChanged, this, [this] { refresh(); });
  connect(mainButton_, &QPushButton::clicked, this, [this] { submit(); });
  connect(askButton_, &QPushButton::clicked, this, [this] { askReset(); });
  connect(cancelButton_, &QPushButton::clicked, this, [this] {
    if (in_.cancelReset) {
      in_.cancelReset();
    }
  });
  // Shared by the button and by Enter in the field. Enter still arrives while the button is
  // disabled, so the busy state is checked here again.
  const auto setPassword = [this] {
    if (!in_.resetBusy && in_.completeReset) {
      in_.completeReset(newPassword_->text());
    }
  };
  connect(setButton_, &QPushButton::clicked, this, setPassword);
  connect(newPassword_, &QLineEdit::returnPressed, this, setPassword);
  // From create and from reset alike the link leads back to login; only login leads to create.
  connect(modeLink_, &QPushButton::clicked, this,
          [this] { setMode(mode_ == Mode::login ? Mode::create : Mode::login); });
  connect(resetLink_, &QPushButton::clicked, this, [this] { setMode(Mode::reset); });
  connect(serverLine_, &QPushButton::clicked, this, [this] { openServerField(); });
}

void LoginView::setInputs(LoginInputs inputs) {
  in_ = std::move(inputs);
  // Only the first inputs fill the fields. Later ones come with each change of state and would
  // otherwise overwrite what the user is typing.
  if (!filled_) {
    filled_ = true;
    // Fires textChanged and so a refresh() before the mode is chosen; in_ must already be set, and
    // the refresh() below brings the view to its final state.
    server_->setText(in_.serverText);
    user_->setText(in_.username);
    invite_->clear();
    // A reset already under way when the view is made opens directly in reset mode, at its current
    // stage.
    mode_ = in_.resetStage == LoginResetStage::idle ? Mode::login : Mode::reset;
    // Without a readable address there is no summary line to click, so the field itself has to be
    // open.
    serverOpen_ = !normalizeServer(in_.serverText).has_value();
    refresh();
    focusFirstField();
    return;
  }
  refresh();
}

void LoginView::focusFirstField() {
  // A screen filled before it is shown takes the focus when it shows.
  if (!isVisible()) {
    // A hidden view only notes that focus is due, and showEvent() catches up.
    focusDue_ = true;
    return;
  }
  focusDue_ = false;
  // The first field still to fill takes the focus.
  (user_->text().isEmpty() ? user_ : password_)->setFocus(Qt::OtherFocusReason);
}

void LoginView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // isVisible() is already true at this point, so the call sets the focus this time instead of
  // deferring it again.
  if (focusDue_) {
    focusFirstField();
  }
}

void LoginView::setMode(Mode mode) {
  if (in_.clearMessage) {
    in_.clearMessage();
  }
  // Leaving reset by a link cancels at whatever stage it is, an approved one included, unlike the
  // destructor, which cancels only a waiting one.
  if (mode_ == Mode::reset && mode != Mode::reset && in_.cancelReset) {
    in_.cancelReset();
  }
  // Has to come before the invite step below, as applyInviteServer() returns at once unless mode_
  // is create.
  mode_ = mode;
  // A new password typed for one reset must not turn up in the next.
  newPassword_->clear();
  if (mode == Mode::create) {
    applyInviteServer();
  } else {
    giveServerBack();
  }
  refresh();
}

void LoginView::openServerField() {
  serverOpen_ = true;
  // The field must be visible before it can take the focus, so the refresh comes first.
  refresh();
  server_->setFocus();
}

void LoginView::applyInviteServer() {
  if (mode_ != Mode::create) {
    return;
  }
  const auto invite = parseInviteInput(invite_->text());
  // An invite that names no server leaves the address as it is.
  if (!invite.server) {
    return;
  }
  const auto current = normalizeServer(server_->text());
  // The field already leads to the invite's server, perhaps in another spelling. The user's text
  // stays, and nothing is remembered for giving back.
  if (current && urlOrigin(*current) == *invite.server) {
    return;
  }
  // Only an address the user entered is remembered, not one from an earlier invite. With A typed,
  // an invite for B stores A and shows B; changing the invite to C finds B unchanged, keeps A and
  // shows C, and leaving create mode brings A back. Had the user edited B to D, D would be stored.
  if (serverFromInvite_.isEmpty() || server_->text() != serverFromInvite_) {
    serverBeforeInvite_ = server_->text();
  }
  server_->setText(*invite.server);
  serverFromInvite_ = *invite.server;
  refresh();
}

void LoginView::giveServerBack() {
  // Gives the earlier address back only while the invite's one stands untouched; an edit made
  // since then wins. Both notes are cleared either way, so the next visit to create mode starts
  // fresh.
  if (!serverFromInvite_.isEmpty() && server_->text() == serverFromInvite_) {
    server_->setText(serverBeforeInvite_);
  }
  serverBeforeInvite_.clear();
  serverFromInvite_.clear();
}

void LoginView::submit() {
  // Enter in the server field comes here in each mode; in reset mode it asks for the reset instead
  // of logging in.
  if (mode_ == Mode::reset) {
    askReset();
    return;
  }
  // Enter reaches this even while the main button is disabled, so this check is what keeps a
  // second request from starting.
  if (in_.busy || !in_.login) {
    return;
  }
  if (mode_ == Mode::create) {
    // The server may have been edited after the invite was entered. Applying the invite once more
    // makes its server the one that is used.
    applyInviteServer();
  }
  // The name loses surrounding spaces, while the password goes exactly as typed. Outside create
  // mode the invite is sent empty, even if its hidden field still holds text.
  in_.login(server_->text(), user_->text().trimmed(), password_->text(), mode_ == Mode::create,
            mode_ == Mode::create ? invite_->text() : QString());
}

void LoginView::askReset() {
  // Also reached by Enter in the name and server fields, which the disabled button does not stop.
  if (in_.resetBusy || !in_.askReset) {
    return;
  }
  newPassword_->clear();
  in_.askReset(server_->text(), user_->text());
}

void LoginView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) {
    refresh();
  }
  QWidget::changeEvent(event);
}

void LoginView::refresh() {
  // A language change or a server edit can come before the first inputs, when there are no texts
  // to show yet.
  if (!in_.texts) {
    return;
  }
  // From here the view is brought in line with in_, mode_, showPasswords_ and serverOpen_. Each
  // keystroke in the server field ends up here, so this method must not set that field's text:
  // textChanged would call it again.
  const AppLocalizations& t = *in_.texts;
  const bool reset = mode_ == Mode::reset;
  const bool create = mode_ == Mode::create;
  const auto stage = in_.resetStage;
  resetTitle_->setVisible(reset);
  resetHint_->setVisible(reset);
  resetTitle_->setText(t.text(TextKey::loginResetTitle));
  resetHint_->setText(t.text(TextKey::loginResetHint));
  invite_->setVisible(create);
  createHint_->setVisible(create);
  invite_->setPlaceholderText(t.text(TextKey::loginInviteField));
  invite_->setAccessibleName(t.text(TextKey::loginInviteField));
  createHint_->setText(t.text(TextKey::loginCreateHint));
  user_->setPlaceholderText(t.text(TextKey::loginUsernameField));
  user_->setAccessibleName(t.text(TextKey::loginUsernameField));
  // The reset belongs to the name it was asked for, so the name is locked while a request is in
  // flight, waits or has been approved.
  user_->setEnabled(
      !(reset && (in_.resetBusy || stage == LoginResetStage::waiting || stage == LoginResetStage::approved)));
  passwordRow_->setVisible(!reset);
  password_->setPlaceholderText(t.text(TextKey::loginPasswordField));
  newPassword_->setPlaceholderText(t.text(TextKey::loginPasswordField));
  password_->setAccessibleName(t.text(TextKey::loginPasswordField));
  newPassword_->setAccessibleName(t.text(TextKey::loginPasswordField));
  for (auto* edit : {password_, newPassword_}) {
    edit->setEchoMode(showPasswords_ ? QLineEdit::Normal : QLineEdit::Password);
  }
  for (auto* eye : {showPassword_, showNewPassword_}) {
    // Glyph and tip name what a click will do, not the present state: the crossed eye shows while
    // the passwords are readable.
    eye->setText(iconText(showPasswords_ ? icon::eyeOff : icon::eye));
    const QString tip = t.text(showPasswords_ ? TextKey::loginHidePasswordTip : TextKey::loginShowPasswordTip);
    setPlainToolTip(eye, tip);
    eye->setAccessibleName(tip);
  }

  // The message line: an error in red, else information.
  std::optional<UserLine> error = in_.message;
  std::optional<UserLine> info;
  // Login and create show the message, else the notice. Reset puts the message first, then the
  // reset's own message, then a line for the stage; waiting and approved add none here, as
  // resetLine_ speaks for them.
  if (!reset) {
    if (!error) {
      info = in_.notice;
    }
  } else {
    if (!error) {
      error = in_.resetMessage;
    }
    if (!error &&
        (stage == LoginResetStage::idle || stage == LoginResetStage::denied || stage == LoginResetStage::gone)) {
      if (stage == LoginResetStage::denied) {
        info = UserLine::fixed(TextKey::loginResetDenied);
      } else if (stage == LoginResetStage::gone) {
        info = UserLine::fixed(TextKey::resetGoneLine);
      } else {
        info = in_.notice;
      }
    } else if (!error && stage == LoginResetStage::unsupported) {
      info = UserLine::fixed(TextKey::resetUnsupportedLine);
    }
  }
  message_->setText(error ? (*error)(t) : info ? (*info)(t) : QString());
  // Styled again only when its style changes: a new font or palette lays the label out anew, and
  // the screen is refreshed at every change of the start.
  const TovrinTextStyle messageStyle =
      TovrinTextStyle::of(TextRole::bodyMedium).colored(error ? palette::error : palette::soft);
  if (message_->font() != styleFont(metrics_, messageStyle) ||
      message_->palette().color(QPalette::WindowText) != messageStyle.color) {
    applyStyle(message_, metrics_, messageStyle);
  }

  mainButton_->setVisible(!reset);
  mainButton_->setEnabled(!in_.busy);
  mainButton_->setText(in_.busy ? iconText(icon::spinner)
                                : escapeMnemonic(t.text(create ? TextKey::loginCreateAccount : TextKey::loginLogIn)));
  // The spinner is a glyph of the icon face, so the font changes along with the text and returns
  // to the view's own afterwards.
  mainButton_->setFont(in_.busy ? iconFont(metrics_, 18) : font());
  // Named by its action also while the spinner glyph stands in for the text.
  mainButton_->setAccessibleName(t.text(create ? TextKey::loginCreateAccount : TextKey::loginLogIn));

  // A denied or expired request can be asked for again. At the unsupported stage neither this
  // button nor the code or password parts show, which leaves the message and the link back to
  // login.
  const bool askShown =
      reset && (stage == LoginResetStage::idle || stage == LoginResetStage::denied || stage == LoginResetStage::gone);
  askButton_->setVisible(askShown);
  askButton_->setEnabled(!in_.resetBusy);
  askButton_->setText(escapeMnemonic(t.text(TextKey::loginAskReset)));
  const bool waiting = reset && stage == LoginResetStage::waiting;
  const bool approved = reset && stage == LoginResetStage::approved;
  code_->setVisible(waiting);
  code_->setText(in_.resetCode);
  resetLine_->setVisible(waiting || approved);
  // The approved wording is also set at the other stages, where the label is hidden and it does no
  // harm.
  resetLine_->setText(waiting ? t.text(TextKey::loginResetWaiting, in_.resetCode)
                              : t.text(TextKey::loginResetApproved, in_.resetDecidedBy));
  cancelButton_->setVisible(waiting);
  cancelButton_->setText(escapeMnemonic(t.text(TextKey::loginResetCancel)));
  newPasswordRow_->setVisible(approved);
  setButton_->setVisible(approved);
  setButton_->setEnabled(!in_.resetBusy);
  setButton_->setText(escapeMnemonic(t.text(TextKey::loginSetPassword)));

  modeLine_->setText(t.text(mode_ == Mode::login ? TextKey::loginNewHere : TextKey::loginHaveAccount));
  modeLink_->setText(escapeMnemonic(t.text(mode_ == Mode::login ? TextKey::loginCreateAccount : TextKey::loginLogIn)));
  // The name follows the link's target, so code that looks it up finds "login-mode-create" only in
  // login mode and "login-mode-login" in the other two.
  modeLink_->setObjectName(mode_ == Mode::login ? QStringLiteral("login-mode-create")
                                                : QStringLiteral("login-mode-login"));
  // The mode cannot change under a login that is still running.
  modeLink_->setEnabled(!in_.busy);
  // The question sits level with the link's text, on one line or over two.
  modeLine_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  modeLine_->setMinimumHeight(modeLink_->sizeHint().height());
  resetLink_->setVisible(mode_ == Mode::login);
  resetLink_->setEnabled(!in_.busy);
  resetLink_->setText(escapeMnemonic(t.text(TextKey::loginForgotPassword)));

  server_->setPlaceholderText(t.text(TextKey::loginServerField));
  server_->setAccessibleName(t.text(TextKey::loginServerField));
  // Read from the field rather than from the inputs, so the line also reflects an address that was
  // typed or came with an invite.
  const auto address = normalizeServer(server_->text());
  server_->setVisible(serverOpen_);
  serverLine_->setVisible(!serverOpen_ && address.has_value());
  serverLine_->setEnabled(!in_.busy);
  if (address) {
    // The shown address leaves out the scheme. The button text is escaped because Qt takes a
    // single "&" in it as a shortcut mark; the accessible name is not.
    const QString shown = shownAddress(*address);
    serverLine_->setText(escapeMnemonic(t.text(TextKey::loginServerLine, shown) + QStringLiteral(" · ") +
                                        t.text(TextKey::loginServerChange)));
    serverLine_->setAccessibleName(t.text(TextKey::loginServerAccessible, shown));
  }
  // Touch needs taller targets. Being set at each refresh, this height replaces the one
  // serverLine_ got in build().
  const int linkHeight = metrics_.px(in_.touch ? 48 : 32);
  for (auto* b : {modeLink_, resetLink_, serverLine_}) {
    b->setMinimumHeight(linkHeight);
  }
}

}  // namespace tovrin::app
