#pragma once

// One member's profile in the centre pane; on my own page also the profile editor (picture,
// status, accent), on a friend's the nickname, joining, watching and the friend's volume.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "app/l10n/app_localizations.h"
#include "app/state/world.h"
#include "app/ui/profile/profile_picture.h"
#include "app/ui/widgets/avatar.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace tovrin::app {

class ProfileEditor;
class UiMetrics;

/// The friend operations the shell hands in; an empty member turns its control off.
struct FriendActions {
  /// Subscribes to the merged changes of the voice, live and watch services; empty without a call.
  std::function<QMetaObject::Connection(QObject* context, std::function<void()> changed)> changes;
  std::function<std::optional<qint64>()> myChannel;
  std::function<void(qint64 channelId)> join;
  std::function<double(qint64 userId)> volumeOf;
  std::function<void(qint64 userId, double volume)> setVolume;
  double maxVolume = 2.0;
  std::function<bool(qint64 userId)> canWatch;
  std::function<void(qint64 userId)> watch;
  std::function<bool(qint64 userId)> isWatching;
  std::optional<bool> touch;
  std::function<void(qint64 userId, const std::optional<QString>& nickname)> setNickname;
};

struct ProfilePageInputs {
  qint64 userId = 0;
  WorldPtr world = World::empty();
  std::shared_ptr<const AppLocalizations> texts;
  std::function<void()> onClose;
  bool showActivity = true;
  bool showHeader = true;
  ProfileEditor* editor = nullptr;
  FriendActions actions;
  std::function<void(bool)> onAdmin;
  PictureSource pictures;
  /// The file addresses of uploaded pictures; without them the avatar shows the initial.
  AvatarFiles avatarFiles;
};

/// "Offline", "Online", "In <room>" or "In a voice channel".
QString profileWhere(const AppLocalizations& texts, const World& world, qint64 userId);

class ProfilePage : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kStatusMax = 80;
  static constexpr int kNicknameMax = 32;

  ProfilePage(UiMetrics& metrics, ProfilePageInputs inputs, QWidget* parent = nullptr);

  /// The same user keeps what was typed; another user starts the fields afresh.
  void setInputs(ProfilePageInputs inputs);

  void pick();
  void paste();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build();
  void refresh();
  void refreshFriend();
  void refreshEditor();
  bool mine() const;
  ProfileEditor* editor() const;
  Profile profile() const;
  void act(std::function<void()> action);
  void usePicture(QCoro::Task<PreparedPicture> prepared);
  QCoro::Task<void> applyPicture(QCoro::Task<PreparedPicture> prepared, int generation);
  void saveNickname();

  UiMetrics& metrics_;
  ProfilePageInputs in_;
  QMetaObject::Connection editorChanged_;
  QMetaObject::Connection actionsChanged_;
  int pictureGeneration_ = 0;

  QWidget* header_ = nullptr;
  QLabel* headerTitle_ = nullptr;
  QWidget* avatarSlot_ = nullptr;
  QWidget* avatar_ = nullptr;
  QLabel* name_ = nullptr;
  QLabel* realName_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* where_ = nullptr;
  QLabel* adminMark_ = nullptr;
  QLabel* playing_ = nullptr;
  QVBoxLayout* identityLines_ = nullptr;
  QCheckBox* adminSwitch_ = nullptr;
  QWidget* friendBlock_ = nullptr;
  QVBoxLayout* friendLayout_ = nullptr;
  QWidget* nicknameBlock_ = nullptr;
  QLabel* nicknameLabel_ = nullptr;
  QLineEdit* nickname_ = nullptr;
  QPushButton* nicknameSave_ = nullptr;
  QLabel* notYet_ = nullptr;
  QWidget* controls_ = nullptr;
  QLabel* pictureLabel_ = nullptr;
  QPushButton* pickButton_ = nullptr;
  QPushButton* pasteButton_ = nullptr;
  QPushButton* removeButton_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QLineEdit* statusField_ = nullptr;
  QLabel* statusCounter_ = nullptr;
  QPushButton* statusSave_ = nullptr;
  QLabel* colourLabel_ = nullptr;
  QLabel* colourHint_ = nullptr;
  QList<QPushButton*> swatches_;
  QLabel* busy_ = nullptr;
  QLabel* error_ = nullptr;
  std::optional<UserLine> localError_;
  // The friend volume slider's own value while the page shows the same user.
  std::optional<double> volume_;
};

}  // namespace tovrin::app
