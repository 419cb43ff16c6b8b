#pragma once

// The signed-in window's layout: sidebar, centre pane and (when wide enough) the people list,
// with the navigation state, channel create and rename, and the Ctrl+K switcher.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "app/controller/channel_edit.h"
#include "app/l10n/app_localizations.h"
#include "app/platform/capabilities.h"
#include "app/state/world.h"
#include "app/ui/feedback/feedback_page.h"
#include "app/ui/profile/profile_page.h"
#include "app/ui/shell/channel_ops.h"
#include "app/ui/shell/drawer_layout.h"
#include "app/ui/shell/shell_call.h"
#include "app/ui/shell/shell_voice.h"
#include "app/ui/shell/sidebar.h"
#include "app/ui/widgets/avatar.h"
#include "base/clock.h"

class QHBoxLayout;
class QVBoxLayout;

namespace tovrin::app {

class DetailedLogs;
class FeedbackBook;
class GlobalKeys;
class InviteBook;
class ProfileEditor;
class PeopleList;
class Sidebar;
class UiMetrics;
class UnreadModel;

struct ShellInputs {
  WorldPtr world = World::empty();
  std::shared_ptr<const AppLocalizations> texts;
  /// The texts of the language active now, for dialogs that outlive a rebuild.
  std::function<std::shared_ptr<const AppLocalizations>()> currentTexts;
  Capabilities capabilities;
  const UnreadModel* unread = nullptr;
  bool feedbackSeen = true;
  bool showActivity = true;
  UserStatus myStatus = UserStatus::online;
  bool dndElsewhere = false;
  std::optional<QString> myActivity;
  std::function<bool(qint64)> channelMuted;
  std::function<void(qint64, bool)> setChannelMuted;
  std::function<void()> markFeedbackSeen;
  std::function<void(qint64)> adminMute;
  std::function<void(qint64)> adminKick;
  std::function<void(bool)> setDnd;  // empty when the server relays no statuses
  /// Joins a voice channel; empty without a voice session.
  std::function<void(qint64)> joinVoice;
  ChannelOps ops;
  /// Makes the chat pane of a text channel; empty until the chat screens are there.
  std::function<QWidget*(const Channel&, std::function<void(qint64)> openProfile, QWidget* parent)> chatPane;
  /// Hands the shown chat pane the new world; it keeps its own state.
  std::function<void(QWidget* pane)> updateChatPane;
  /// True while a key or shortcut is being captured: Ctrl+K does nothing then.
  std::function<bool()> capturing;

  // The pages of the centre pane. A service left null takes the page's "none" case.
  const base::Clock* clock = nullptr;
  base::Timers* timers = nullptr;
  FeedbackBook* feedbackBook = nullptr;
  ProfileEditor* profileEditor = nullptr;
  DetailedLogs* detailedLogs = nullptr;
  FriendActions friendActions;
  std::function<void(qint64 userId, bool on)> setAdmin;
  PictureSource pictures;
  /// Handed to every avatar of the shell: the file addresses of uploaded pictures.
  AvatarFiles avatarFiles;
  /// Makes the settings page; empty until the settings screens are there.
  std::function<QWidget*(std::function<void()> onClose, bool showHeader, QWidget* parent)> settingsPage;
  /// A friend's link in my call, for the member rows' tooltip; empty without voice.
  std::function<std::optional<MemberLink>(qint64)> linkOf;
  /// The call and streams; none without a voice session.
  std::optional<ShellVoice> voice;
};

class Shell : public QWidget {
  Q_OBJECT

 public:
  /// Layouts from this many logical pixels on show the people list as a column.
  static constexpr int kWideFrom = 822;

  Shell(UiMetrics& metrics, GlobalKeys* keys, QWidget* parent = nullptr);
  ~Shell() override;

  void setInputs(ShellInputs inputs);
  /// The phone builds' one-column layout; without one the shell always shows its columns.
  void setDrawerLayout(std::unique_ptr<DrawerLayout> layout);
  /// The banner laid over the top edge; it takes no pointer input.
  void setBanner(QWidget* banner);

  // Navigation, as the sidebar, switcher and open requests use it.
  void select(qint64 channelId);
  void openSettings();
  void openFeedback();
  void openProfile(qint64 userId);
  void closePage();
  /// The call's video pane in the centre, and back to the chat.
  void showVideo();
  void hideVideo();
  /// The video pane is in the centre now: wanted and the call is not idle.
  bool videoShown() const;
  /// A channel id from a clicked desktop notice.
  void openRequested(qint64 channelId);
  void quickSwitch();
  /// Opens the problem report when the controller keeps detailed logs.
  void reportProblem();

  bool wide() const;
  /// The phone layout is in use (only where the platform has a drawer).
  bool drawerMode() const { return drawerMode_; }
  bool drawerOpen() const { return drawer_ && drawer_->isOpen(); }
  void openDrawer();
  void closeDrawer();
  std::optional<qint64> currentChannel() const;
  const std::optional<ChannelEdit>& edit() const { return edit_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuild();
  bool wantsDrawer() const;
  void placeLayout(bool drawer);
  void rebuildCentre();
  QWidget* makePage(const QString& key);
  std::function<void()> closeAction();
  FeedbackPageInputs feedbackInputs();
  ProfilePageInputs profileInputs();
  void updatePage(const QString& key);
  void submitEdit();
  QCoro::Task<void> sendEdit(ChannelSend send, int editGeneration);

  UiMetrics& metrics_;
  QPointer<GlobalKeys> keys_;
  void fitBanner();
  int keyHandler_ = 0;
  ShellInputs in_;
  Sidebar* sidebar_ = nullptr;
  QWidget* centre_ = nullptr;
  QVBoxLayout* centreLayout_ = nullptr;
  QWidget* pane_ = nullptr;
  // The pane again, typed, while it is one of these pages.
  FeedbackPage* feedbackPage_ = nullptr;
  ProfilePage* profilePage_ = nullptr;
  QString paneKey_;
  QWidget* peopleDivider_ = nullptr;
  PeopleList* people_ = nullptr;
  QPointer<QWidget> banner_;
  bool lastWide_ = true;
  bool switcherOpen_ = false;
  QWidget* sidebarDivider_ = nullptr;
  std::unique_ptr<DrawerLayout> drawer_;
  bool drawerMode_ = false;
  std::unique_ptr<ShellCall> call_;

  // Navigation state; nothing of it is stored.
  std::optional<qint64> channel_;
  bool settings_ = false;
  bool feedback_ = false;
  std::optional<qint64> profile_;
  std::optional<ChannelEdit> edit_;
  int editGeneration_ = 0;
};

}  // namespace tovrin::app
