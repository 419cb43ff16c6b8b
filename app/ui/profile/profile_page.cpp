/*
 * Shows one person's profile and, on the user's own page, the controls to edit it. The constructor
 * builds the widgets once without texts, and setInputs then stores a new set of inputs and
 * redraws. The redraw has three parts: refresh fills the whole page, refreshFriend rebuilds the
 * block of actions on another person, and refreshEditor updates the editing controls; the last two
 * also run alone when the actions or the editor report a change. Edits go to the ProfileEditor as
 * spawned tasks. Pictures are prepared asynchronously first, and a shared generation counter drops
 * results that a newer choice has replaced.
 */
#include "app/ui/profile/profile_page.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

#include "app/controller/profile_editor.h"
#include "app/diag/logger.h"
#include "app/l10n/formatting.h"
#include "app/net/task_spawn.h"
#include "app/state/accent.h"
#include "app/state/scalar_limit.h"
#include "app/ui/shell/people_list.h"
#include "app/ui/widgets/code_point_limit.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/page_bits.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_bits.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {
namespace {

const Logger kLog("profile");

// The slider works in whole steps from 0 to 40. With a maximum volume of 2.0, one step is 0.05.
constexpr int kVolumeSteps = 40;

// Brings a stored volume into the range 0.0 to 2.0 before it is shown: 2.5 becomes 2.0 and -1
// becomes 0.
double clampVolume(double v) {
  return std::clamp(v, 0.0, 2.0);
}

// Gives nothing both for no channel and for an id that is not in the world's channel list. Callers
// then use a text without a room name.
std::optional<QString> roomName(const World& w, std::optional<qint64> channel) {
  if (!channel) {
    return std::nullopt;
  }
  for (const auto& c : w.channels) {
    if (c.id == *channel) {
      return c.name;
    }
  }
  return std::nullopt;
}

QString swatchStyle(const UiMetrics& m, const std::optional<QColor>& fill, bool selected) {
  const int edge = m.px(28);
  // The thin 1 px ring is only for the unselected default swatch, which has no fill and would
  // otherwise be invisible. With an edge of 28, a ring of 3 leaves a content box of 22 and a ring
  // of 1 leaves 26; both add up to 28.
  const int ringWidth = selected || fill ? 3 : 1;
  const QString ring = selected ? QStringLiteral("#FFFFFF")
                       : fill   ? QStringLiteral("transparent")
                                : QStringLiteral("#8B93A1");
  // The content box leaves room for the ring, so every swatch is the same round 28 px.
  return QStringLiteral(
             "QPushButton { background: %1; border: %2px solid %3; border-radius: %4px; min-width: %5px; "
             "max-width: %5px; min-height: %5px; max-height: %5px; padding: 0; margin: 0; }")
      .arg(fill ? fill->name() : QStringLiteral("transparent"))
      .arg(ringWidth)
      .arg(ring)
      .arg(edge / 2)
      .arg(edge - 2 * ringWidth);
}

}  // namespace

QString profileWhere(const AppLocalizations& t, const World& w, qint64 userId) {
  // Being offline is tested first, so a voice channel still listed for an offline person is not
  // shown.
  if (!w.online.contains(userId)) {
    return t.text(TextKey::profileOffline);
  }
  const auto channel = w.voiceChannelOf(userId);
  if (!channel) {
    return t.text(TextKey::profileOnline);
  }
  const auto room = roomName(w, channel);
  // Someone in a channel the world does not list is still shown as in voice, only without the
  // room's name.
  return room ? t.text(TextKey::profileInRoom, *room) : t.text(TextKey::profileInVoice);
}

ProfilePage::ProfilePage(UiMetrics& metrics, ProfilePageInputs inputs, QWidget* parent)
    : QWidget(parent), metrics_(metrics), in_(std::move(inputs)) {
  setObjectName(QStringLiteral("profile-page"));
  setFocusPolicy(Qt::StrongFocus);
  build();
  // Passing in_ to its own setter is sound because setInputs compares only the plain user id
  // before it assigns in_ again. The avatar is still null here, which makes setInputs fill the
  // text fields as for a new person. build has to come first, since those fields must exist.
  setInputs(std::move(in_));
  setFocus();
}

// While the world does not know the own account yet, this is false and the page is treated as
// another person's.
bool ProfilePage::mine() const {
  return in_.world->me && in_.world->me->id == in_.userId;
}

// The one gate for editing: null on another person's page, on a server without profiles, or when
// no editor was given. Callers ask again at the moment they act, because the inputs may have been
// replaced since the widgets were built.
ProfileEditor* ProfilePage::editor() const {
  return mine() && in_.world->profilesSupported ? in_.editor : nullptr;
}

// Returns a copy. A person without a stored profile gets an empty one with the id filled in, so
// callers need no case for a missing profile.
Profile ProfilePage::profile() const {
  if (auto p = in_.world->profiles.value(in_.userId)) {
    return *p;
  }
  Profile empty;
  empty.user = in_.userId;
  return empty;
}

// Runs once, from the constructor. The handlers connected here read in_ when they fire and not
// when they are made, so a later setInputs reaches them without connecting again.
void ProfilePage::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  header_ = pageHeader(
      metrics_, {}, {}, QStringLiteral("profile-close"),
      [this] {
        if (in_.onClose) {
          in_.onClose();
        }
      },
      this);
  // Takes the first label found inside the header as its title, so a label placed ahead of it
  // there would get the title text instead.
  headerTitle_ = header_->findChild<QLabel*>();
  outer->addWidget(header_);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(metrics_.px(24), metrics_.px(16), metrics_.px(24), metrics_.px(24));
  column->setSpacing(metrics_.px(14));

  auto* identity = new QHBoxLayout();
  identity->setSpacing(metrics_.px(16));
  // Holds the avatar's place at a fixed size, so the lines beside it do not move while refresh
  // swaps the avatar.
  avatarSlot_ = new QWidget(content);
  avatarSlot_->setFixedSize(metrics_.px(96), metrics_.px(96));
  identity->addWidget(avatarSlot_, 0, Qt::AlignTop);
  auto* lines = new QVBoxLayout();
  identityLines_ = lines;
  lines->setSpacing(metrics_.px(4));
  name_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::titleLarge).strong(), QStringLiteral("profile-name"),
                     content);
  realName_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodySmall).dim(),
                         QStringLiteral("profile-realname"), content);
  status_ =
      keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodyMedium), QStringLiteral("profile-status"), content);
  where_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodySmall).dim(), QStringLiteral("profile-where"),
                      content);
  adminMark_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodySmall).colored(palette::mint),
                          QStringLiteral("profile-admin-mark"), content);
  // These five take positions 0 to 4 in the layout. refresh inserts the activity line at 5,
  // between them and the stretch, so that number must follow any change here.
  for (auto* l : {name_, realName_, status_, where_, adminMark_}) {
    lines->addWidget(l);
  }
  playing_ = nullptr;
  lines->addStretch(1);
  identity->addLayout(lines, 1);
  column->addLayout(identity);

  adminSwitch_ = new QCheckBox(content);
  adminSwitch_->setObjectName(QStringLiteral("profile-admin"));
  // clicked comes from the user and not from setChecked, so neither the reset below nor refresh
  // sends a request. The wanted state is already in the argument when the switch is put back.
  connect(adminSwitch_, &QCheckBox::clicked, this, [this](bool on) {
    // The switch shows the world's admin set; the server's answer moves it.
    adminSwitch_->setChecked(in_.world->admins.contains(in_.userId));
    if (in_.onAdmin) {
      in_.onAdmin(on);
    }
  });
  column->addWidget(adminSwitch_);

  friendBlock_ = new QWidget(content);
  friendBlock_->setObjectName(QStringLiteral("profile-actions"));
  friendLayout_ = new QVBoxLayout(friendBlock_);
  friendLayout_->setContentsMargins(0, 0, 0, 0);
  column->addWidget(friendBlock_);

  nicknameBlock_ = new QWidget(content);
  auto* nick = new QVBoxLayout(nicknameBlock_);
  nick->setContentsMargins(0, 0, 0, 0);
  nicknameLabel_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::labelLarge), {}, nicknameBlock_);
  nick->addWidget(nicknameLabel_);
  auto* nickRow = new QHBoxLayout();
  nickname_ = new QLineEdit(nicknameBlock_);
  nickname_->setObjectName(QStringLiteral("profile-nickname"));
  limitCodePoints(nickname_, kNicknameMax);
  connect(nickname_, &QLineEdit::returnPressed, this, [this] { saveNickname(); });
  nicknameSave_ = keyedButton({}, "text", QStringLiteral("profile-nickname-save"), nicknameBlock_);
  connect(nicknameSave_, &QPushButton::clicked, this, [this] { saveNickname(); });
  nickRow->addWidget(nickname_, 1);
  nickRow->addWidget(nicknameSave_);
  nick->addLayout(nickRow);
  column->addWidget(nicknameBlock_);

  notYet_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodyMedium).dim(), QStringLiteral("profile-not-yet"),
                       content);
  column->addWidget(notYet_);

  controls_ = new QWidget(content);
  auto* edit = new QVBoxLayout(controls_);
  edit->setContentsMargins(0, 0, 0, 0);
  edit->setSpacing(metrics_.px(8));
  pictureLabel_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::labelLarge), {}, controls_);
  edit->addWidget(pictureLabel_);
  auto* pictureRow = new QHBoxLayout();
  pickButton_ = keyedButton({}, "outlined", QStringLiteral("profile-picture-pick"), controls_);
  pasteButton_ = keyedButton({}, "outlined", QStringLiteral("profile-picture-paste"), controls_);
  removeButton_ = keyedButton({}, "text", QStringLiteral("profile-picture-remove"), controls_);
  connect(pickButton_, &QPushButton::clicked, this, [this] { act([this] { pick(); }); });
  connect(pasteButton_, &QPushButton::clicked, this, [this] { act([this] { paste(); }); });
  connect(removeButton_, &QPushButton::clicked, this, [this] {
    act([this] {
      if (auto* e = editor()) {
        spawnNamed(e->removePicture(), kLog, QStringLiteral("remove picture"));
      }
    });
  });
  pictureRow->addWidget(pickButton_);
  pictureRow->addWidget(pasteButton_);
  pictureRow->addWidget(removeButton_);
  pictureRow->addStretch(1);
  edit->addLayout(pictureRow);

  statusLabel_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::labelLarge), {}, controls_);
  edit->addWidget(statusLabel_);
  auto* statusRow = new QHBoxLayout();
  statusField_ = new QLineEdit(controls_);
  statusField_->setObjectName(QStringLiteral("profile-status-field"));
  limitCodePoints(statusField_, kStatusMax);
  statusField_->installEventFilter(this);
  // Each change of the text updates the counter and the save button.
  connect(statusField_, &QLineEdit::textChanged, this, [this] { refreshEditor(); });
  // Saves without act, so the focus stays in the field; the button below moves it to the page.
  connect(statusField_, &QLineEdit::returnPressed, this, [this] {
    if (auto* e = editor()) {
      spawnNamed(e->setStatus(statusField_->text()), kLog, QStringLiteral("status"));
    }
  });
  statusSave_ = keyedButton({}, "filled", QStringLiteral("profile-status-save"), controls_);
  connect(statusSave_, &QPushButton::clicked, this, [this] {
    act([this] {
      if (auto* e = editor()) {
        spawnNamed(e->setStatus(statusField_->text()), kLog, QStringLiteral("status"));
      }
    });
  });
  statusRow->addWidget(statusField_, 1);
  statusRow->addWidget(statusSave_, 0, Qt::AlignTop);
  edit->addLayout(statusRow);
  statusCounter_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodySmall).dim(),
                              QStringLiteral("profile-status-counter"), controls_);
  statusCounter_->setAlignment(Qt::AlignRight);
  edit->addWidget(statusCounter_);

  colourLabel_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::labelLarge), {}, controls_);
  colourHint_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodySmall).dim(), {}, controls_);
  edit->addWidget(colourLabel_);
  edit->addWidget(colourHint_);
  auto* swatchRow = new QHBoxLayout();
  swatchRow->setSpacing(metrics_.px(10));
  const auto addSwatch = [&](const std::optional<AccentEntry>& entry) {
    auto* s = new QPushButton(controls_);
    s->setObjectName(entry ? QStringLiteral("accent-") + entry->name : QStringLiteral("accent-default"));
    s->setCursor(Qt::PointingHandCursor);
    const std::optional<QString> hex = entry ? std::optional<QString>(entry->hex) : std::nullopt;
    connect(s, &QPushButton::clicked, this, [this, hex] {
      const auto current = accentOf(profile().accent);
      // The default swatch has no hex and counts as selected when the profile's accent matches no
      // palette entry. A click on the selected swatch, or during a save, does nothing.
      const bool selected = hex ? (current && current->hex == *hex) : !current;
      auto* e = editor();
      if (selected || !e || e->busy()) {
        return;
      }
      act([this, hex] {
        // Asked for again because act moves the focus first, and handlers of that change run
        // before this.
        if (auto* now = editor()) {
          spawnNamed(now->setAccent(hex), kLog, QStringLiteral("accent"));
        }
      });
    });
    swatchRow->addWidget(s);
    swatches_.append(s);
  };
  // The default swatch must be added first: refreshEditor takes it from index 0 and palette entry
  // i from index i + 1.
  addSwatch(std::nullopt);
  for (const auto& entry : accentPalette()) {
    addSwatch(entry);
  }
  swatchRow->addStretch(1);
  edit->addLayout(swatchRow);
  busy_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodySmall).dim(), QStringLiteral("profile-busy"),
                     controls_);
  error_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodySmall).colored(palette::error),
                      QStringLiteral("profile-error"), controls_);
  edit->addWidget(busy_);
  edit->addWidget(error_);
  column->addWidget(controls_);
  column->addStretch(1);
  scroll->setWidget(content);
  outer->addWidget(scroll, 1);
}

void ProfilePage::setInputs(ProfilePageInputs inputs) {
  // A null avatar means that no refresh has run yet, so the first call counts as a change of
  // person even when the ids match.
  const bool otherUser = inputs.userId != in_.userId || !avatar_;
  const bool firstTime = !avatar_;
  in_ = std::move(inputs);
  // The fields are filled only for a new person. When the inputs change for the same one, a
  // half-typed status or nickname stays. Setting the status can emit textChanged and so run
  // refreshEditor at once, which is why in_ is assigned before this.
  if (otherUser || firstTime) {
    statusField_->setText(profile().status);
    nickname_->setText(in_.world->nicknames.value(in_.userId).value_or(QString()));
    volume_.reset();
    localError_.reset();
  }
  // Drops the connection to the previous editor; otherwise each call would add one more handler.
  disconnect(editorChanged_);
  if (in_.editor) {
    editorChanged_ = connect(in_.editor, &ProfileEditor::changed, this, [this] {
      // A save that has started makes an earlier local picture error out of date.
      if (in_.editor && in_.editor->busy()) {
        localError_.reset();
      }
      refreshEditor();
    });
  }
  disconnect(actionsChanged_);
  if (in_.actions.changes) {
    actionsChanged_ = in_.actions.changes(this, [this] { refreshFriend(); });
  }
  refresh();
}

void ProfilePage::refresh() {
  const auto& t = *in_.texts;
  const World& w = *in_.world;
  const Profile p = profile();
  header_->setVisible(in_.showHeader);
  headerTitle_->setText(t.text(mine() ? TextKey::profileTitleOwn : TextKey::profileTitle));
  if (auto* close = header_->findChild<QToolButton*>(QStringLiteral("profile-close"))) {
    setPlainToolTip(close, t.text(TextKey::pageCloseTip));
  }
  const auto user = w.users.value(in_.userId);
  const QString shown = w.nameOf(in_.userId, t.text(TextKey::profileSomeone));
  // Made anew on each refresh, as the picture and the name may both have changed. The slot has no
  // layout, so the size is set by hand, and a child added to a visible parent stays hidden until
  // it is shown.
  delete avatar_;
  avatar_ = personAvatar(metrics_, in_.avatarFiles, user ? user->username : shown, 96, p, false, false, avatarSlot_);
  avatar_->setObjectName(QStringLiteral("profile-avatar"));
  avatar_->setGeometry(0, 0, avatarSlot_->width(), avatarSlot_->height());
  avatar_->show();
  name_->setText(shown);
  const auto accent = accentColor(p.accent);
  name_->setStyleSheet(
      QStringLiteral("color: %1;").arg(accent ? QColor::fromRgba(*accent).name() : palette::bright.name()));
  // The username gets its own line only when a nickname has taken its place above and the person
  // is known.
  realName_->setVisible(w.nicknames.contains(in_.userId) && user.has_value());
  realName_->setText(user ? user->username : QString());
  status_->setText(p.status.isEmpty() ? t.text(TextKey::profileNoStatus) : p.status);
  status_->setStyleSheet(QStringLiteral("color: %1;").arg((p.status.isEmpty() ? palette::dim : palette::soft).name()));
  where_->setText(profileWhere(t, w, in_.userId));
  adminMark_->setText(t.text(TextKey::profileAdmin));
  adminMark_->setVisible(w.admins.contains(in_.userId));
  delete playing_;
  // Cleared at once, because the line is not always made again and the next refresh would delete a
  // dangling pointer.
  playing_ = nullptr;
  const auto game = w.activities.value(in_.userId);
  if (in_.showActivity && game && !game->isEmpty()) {
    playing_ = playingLine(metrics_, t, *game, QStringLiteral("profile-playing"));
    playing_->setParent(adminMark_->parentWidget());
    identityLines_->insertWidget(5, playing_);
    playing_->show();
  }
  // Only an admin sees the switch; the mark above is visible to everyone.
  const bool amAdmin = w.me && w.admins.contains(w.me->id);
  adminSwitch_->setVisible(amAdmin);
  adminSwitch_->setText(t.text(TextKey::profileAdmin));
  adminSwitch_->setChecked(w.admins.contains(in_.userId));

  nicknameBlock_->setVisible(!mine() && in_.actions.setNickname);
  nicknameLabel_->setText(t.text(TextKey::profileNickname));
  nickname_->setPlaceholderText(user ? user->username : QString());
  nicknameSave_->setText(escapeMnemonic(t.text(TextKey::profileSave)));
  // Shown on the own page when the server lacks profiles. editor() is null in that case, so this
  // line and the editing controls never appear together.
  notYet_->setVisible(mine() && !w.profilesSupported);
  notYet_->setText(t.text(TextKey::profilesNotYetLine));
  refreshFriend();
  refreshEditor();
}

void ProfilePage::refreshFriend() {
  const auto& t = *in_.texts;
  const World& w = *in_.world;
  const FriendActions& a = in_.actions;
  while (auto* item = friendLayout_->takeAt(0)) {
    if (item->widget()) {
      item->widget()->hide();
      // Deleted later and not at once, because a click on one of these buttons, or a move of the
      // slider, can lead back here through the actions' change callback while the widget is still
      // sending its signal.
      item->widget()->deleteLater();
    }
    delete item;
  }
  if (mine()) {
    friendBlock_->hide();
    return;
  }
  const bool online = w.online.contains(in_.userId);
  // The channel and the stream of an offline person are ignored, in line with profileWhere.
  const auto channel = online ? w.voiceChannelOf(in_.userId) : std::nullopt;
  const auto current = a.myChannel ? a.myChannel() : std::nullopt;
  const auto stream = online ? w.streams.value(in_.userId) : std::nullopt;
  const auto room = roomName(w, channel);
  const int minHeight = metrics_.px(a.touch.value_or(false) ? 48 : 36);
  QList<QWidget*> buttons;
  if (channel && channel != current && a.join) {
    auto* join = keyedButton(room ? t.text(TextKey::profileJoinRoom, *room) : t.text(TextKey::profileJoinUnknown),
                             "filled", QStringLiteral("profile-join"), friendBlock_);
    join->setIcon(glyphIcon(metrics_, icon::join, 16, palette::page));
    const qint64 id = *channel;
    connect(join, &QPushButton::clicked, this, [this, id] {
      // Tested again on the click, since setInputs may have replaced the actions after the button
      // was made.
      if (in_.actions.join) {
        in_.actions.join(id);
      }
    });
    buttons << join;
  }
  // A stream already being watched gives a disabled button that only states it. Otherwise the
  // watch button needs both the action and the permission for this person.
  if (stream && a.isWatching && a.isWatching(in_.userId)) {
    auto* watching =
        keyedButton(t.text(TextKey::profileWatching), "outlined", QStringLiteral("profile-watching"), friendBlock_);
    watching->setIcon(glyphIcon(metrics_, icon::eye, 16, palette::dim));
    watching->setEnabled(false);
    buttons << watching;
  } else if (stream && a.watch && a.canWatch && a.canWatch(in_.userId)) {
    auto* watch = keyedButton(t.text(TextKey::profileWatch), "outlined", QStringLiteral("profile-watch"), friendBlock_);
    watch->setIcon(glyphIcon(metrics_, icon::eye, 16, palette::mint));
    setPlainToolTip(watch, (stream->title.isEmpty() ? t.text(TextKey::profileWatchNoTitle)
                                                    : t.text(TextKey::profileWatchTitle, stream->title)));
    connect(watch, &QPushButton::clicked, this, [this] {
      if (in_.actions.watch) {
        in_.actions.watch(in_.userId);
      }
    });
    buttons << watch;
  }
  const bool volume = channel && channel == current && a.volumeOf && a.setVolume;
  // A stream alone keeps the block open, for its title line, even when there is no button to go
  // with it.
  if (!stream && buttons.isEmpty() && !volume) {
    friendBlock_->hide();
    volume_.reset();
    return;
  }
  friendBlock_->show();
  if (stream) {
    auto* live = new QWidget(friendBlock_);
    live->setObjectName(QStringLiteral("profile-live"));
    auto* h = new QHBoxLayout(live);
    h->setContentsMargins(0, 0, 0, 0);
    // The streaming screens' live chip takes this place once they are here.
    auto* chip = new Dot(metrics_.px(8), palette::error, live);
    chip->setObjectName(QStringLiteral("live-%1").arg(in_.userId));
    h->addWidget(chip);
    const QString title = stream->title.isEmpty() ? t.text(TextKey::profileStreaming) : stream->title;
    auto* titleLabel = keyedLabel(metrics_, title, TovrinTextStyle::of(TextRole::bodyMedium).soft(), {}, live, false);
    // Ignoring the width hint keeps a long title from widening the page; the label takes what the
    // row has left, and the tooltip holds the full title.
    titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setPlainToolTip(titleLabel, title);
    h->addWidget(titleLabel, 1);
    friendLayout_->addWidget(live);
    live->show();
  }
  if (!buttons.isEmpty()) {
    auto* row = new QWidget(friendBlock_);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    for (auto* b : buttons) {
      b->setParent(row);
      b->setMinimumHeight(minHeight);
      if (a.touch.value_or(false)) {
        b->setMinimumWidth(minHeight);
      }
      h->addWidget(b);
    }
    h->addStretch(1);
    friendLayout_->addWidget(row);
    row->show();
  }
  if (volume) {
    const double stored = clampVolume(a.volumeOf(in_.userId));
    // Follows a volume changed elsewhere, while a difference as small as a rounding error leaves
    // the shown value alone.
    if (!volume_ || std::abs(*volume_ - stored) > 1e-9) {
      volume_ = stored;
    }
    auto* box = new QWidget(friendBlock_);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    auto* top = new QHBoxLayout();
    top->addWidget(keyedLabel(metrics_, t.text(TextKey::profileVolume), TovrinTextStyle::of(TextRole::labelLarge), {},
                              box, false));
    auto* value = keyedLabel(metrics_, percent(t, *volume_), TovrinTextStyle::of(TextRole::bodySmall).dim(),
                             QStringLiteral("profile-volume-value"), box, false);
    top->addWidget(value);
    top->addStretch(1);
    v->addLayout(top);
    auto* slider = new QSlider(Qt::Horizontal, box);
    slider->setObjectName(QStringLiteral("profile-volume"));
    slider->setRange(0, kVolumeSteps);
    // Turns the volume into the nearest step: 1.0 of a maximum of 2.0 gives 20. The maximum must
    // not be zero.
    slider->setValue(static_cast<int>(std::lround(*volume_ / in_.actions.maxVolume * kVolumeSteps)));
    slider->setMaximumWidth(metrics_.px(420));
    // Connected after setValue, so placing the knob does not send the volume back. The value label
    // can be captured as a plain pointer because it and the slider are children of the same box.
    connect(slider, &QSlider::valueChanged, this, [this, value](int step) {
      volume_ = in_.actions.maxVolume * step / kVolumeSteps;
      value->setText(percent(*in_.texts, *volume_));
      // The friend's volume follows every move, not only the end of a drag.
      if (in_.actions.setVolume) {
        in_.actions.setVolume(in_.userId, *volume_);
      }
    });
    v->addWidget(slider);
    friendLayout_->addWidget(box);
    box->show();
  }
}

// Also runs on each change of the status field, so it must not set that field's text: it would
// write over what is being typed.
void ProfilePage::refreshEditor() {
  const auto& t = *in_.texts;
  ProfileEditor* e = editor();
  controls_->setVisible(e != nullptr);
  if (!e) {
    return;
  }
  const Profile p = profile();
  const bool saving = e->busy();
  pictureLabel_->setText(t.text(TextKey::profilePictureLabel));
  pickButton_->setText(escapeMnemonic(t.text(TextKey::profilePick)));
  pasteButton_->setText(escapeMnemonic(t.text(TextKey::profilePaste)));
  removeButton_->setText(escapeMnemonic(t.text(TextKey::profileRemove)));
  removeButton_->setVisible(p.avatar.has_value());
  for (auto* b : {pickButton_, pasteButton_, removeButton_}) {
    b->setEnabled(!saving);
  }
  statusLabel_->setText(t.text(TextKey::profileStatusLabel));
  statusField_->setPlaceholderText(t.text(TextKey::profileStatusHint));
  statusField_->setReadOnly(saving);
  // size() would count UTF-16 units, where one emoji can take two, so the count comes from
  // codePointCount.
  statusCounter_->setText(QStringLiteral("%1/%2").arg(codePointCount(statusField_->text())).arg(kStatusMax));
  statusSave_->setText(escapeMnemonic(t.text(TextKey::profileSave)));
  // Spaces at the ends do not count as a change: "away " against a stored "away" leaves the button
  // disabled.
  statusSave_->setEnabled(!saving && statusField_->text().trimmed() != p.status);
  colourLabel_->setText(t.text(TextKey::profileColourLabel));
  colourHint_->setText(t.text(TextKey::profileColourHint));
  const auto selected = accentOf(p.accent);
  setPlainToolTip(swatches_[0], t.text(TextKey::profileDefaultSwatch));
  swatches_[0]->setStyleSheet(swatchStyle(metrics_, std::nullopt, !selected));
  swatches_[0]->setProperty("selected", !selected);
  swatches_[0]->setEnabled(!saving);
  const auto& entries = accentPalette();
  for (int i = 0; i < entries.size(); ++i) {
    const bool on = selected && selected->hex == entries[i].hex;
    auto* s = swatches_[i + 1];
    setPlainToolTip(s, accentLabel(t, entries[i].name));
    s->setStyleSheet(swatchStyle(metrics_, QColor(entries[i].hex), on));
    s->setProperty("selected", on);
    s->setEnabled(!saving);
  }
  busy_->setText(t.text(TextKey::profileSaving));
  busy_->setVisible(saving);
  // An error from preparing a picture here goes before the editor's own.
  const auto line = localError_ ? localError_ : e->error();
  error_->setVisible(line.has_value());
  if (line) {
    error_->setText((*line)(t));
  }
}

void ProfilePage::act(std::function<void()> action) {
  // Moving the focus here makes a text field give it up first.
  setFocus();
  action();
}

void ProfilePage::pick() {
  if (!editor() || !in_.pictures.pick) {
    return;
  }
  QPointer<ProfilePage> self(this);
  // Each choice of a picture takes a new number, and a result counts only while its number is the
  // latest. If a first pick holds 1 and a paste then raises the counter to 2, the answer to the
  // first pick is dropped.
  const int generation = ++pictureGeneration_;
  in_.pictures.pick(this, in_.texts->text(TextKey::profileImagesType), [self, generation](QStringList files) {
    // The pointer is tested first because the other conditions read through it; the page may be
    // gone by the time the picker answers. An empty list means nothing was chosen, and only the
    // first of several files is used.
    if (!self || files.isEmpty() || !self->editor() || generation != self->pictureGeneration_) {
      return;
    }
    self->usePicture(prepareFileAsync(files.first()));
  });
}

void ProfilePage::paste() {
  if (!editor() || !in_.pictures.paste || editor()->busy()) {
    return;
  }
  const QByteArray bytes = in_.pictures.paste();
  // Returns before the counter moves, so a paste without picture data does not cancel a pick that
  // is still open.
  if (bytes.isEmpty()) {
    return;
  }
  ++pictureGeneration_;
  usePicture(preparePictureAsync(bytes));
}

// Takes the current number, so callers must have just raised it or checked that theirs is still
// the latest.
void ProfilePage::usePicture(QCoro::Task<PreparedPicture> prepared) {
  spawnNamed(applyPicture(std::move(prepared), pictureGeneration_), kLog, QStringLiteral("picture"));
}

// The page can be deleted while the coroutine waits, so after the co_await it is reached only
// through the guarded pointer. The task and the number are taken by value, so they live in the
// coroutine's own frame.
QCoro::Task<void> ProfilePage::applyPicture(QCoro::Task<PreparedPicture> prepared, int generation) {
  QPointer<ProfilePage> self(this);
  const PreparedPicture picture = co_await std::move(prepared);
  // A result is also dropped when the page is hidden by now, even if no newer picture was chosen.
  if (!self || generation != self->pictureGeneration_ || !self->isVisible()) {
    co_return;
  }
  ProfileEditor* e = self->editor();
  if (!e) {
    co_return;
  }
  // The prepared value is either a line for the user, which means it failed, or the bytes to save.
  if (const auto* line = std::get_if<UserLine>(&picture)) {
    self->localError_ = *line;
    self->refreshEditor();
    co_return;
  }
  self->localError_.reset();
  spawnNamed(e->setPicture(std::get<QByteArray>(picture)), kLog, QStringLiteral("set picture"));
}

void ProfilePage::saveNickname() {
  if (!in_.actions.setNickname) {
    return;
  }
  const QString text = nickname_->text().trimmed();
  // An empty or blank field passes no value rather than an empty nickname.
  in_.actions.setNickname(in_.userId, text.isEmpty() ? std::nullopt : std::optional<QString>(text));
}

void ProfilePage::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    if (in_.onClose) {
      in_.onClose();
    }
    // Accepted even without a close handler, so Escape does not travel on to the parent widget.
    event->accept();
    return;
  }
  // Without an editor the key goes to the base class, as on another person's page.
  if (event->matches(QKeySequence::Paste) && editor()) {
    paste();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool ProfilePage::eventFilter(QObject* watched, QEvent* event) {
  // Ctrl+V in the status field starts the paste and lets the field take the key too.
  if (watched == statusField_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste)) {
    // The field has the focus here, so the page's own key handler would not see a paste that the
    // field accepts. paste does nothing when there is no picture data.
    paste();
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace tovrin::app
