#pragma once

// The left column of the signed-in window: channels with their marks, voice members, the
// Feedback row and the footer. Stateless: the shell hands in every input and action, and the
// view is rebuilt from them on each change; only the open name field survives a rebuild, so
// the text being typed and its focus stay.

#include <QColor>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "app/controller/channel_edit.h"
#include "app/l10n/app_localizations.h"
#include "app/state/world.h"
#include "app/ui/shell/channel_rows.h"
#include "app/ui/widgets/avatar.h"

class QLineEdit;
class QMenu;
class QScrollArea;
class QWidgetAction;
class QVBoxLayout;

namespace tovrin::app {

class UiMetrics;

/// The shell's channel-editing callbacks.
struct ChannelEditActions {
  std::function<void(ChannelKind)> startCreate;
  std::function<void(const Channel&)> startRename;
  std::function<void(const QString&)> changed;
  std::function<void()> submit;
  std::function<void()> cancel;
};

/// A friend's connection as the member row's tooltip shows it.
struct MemberLink {
  QColor grade;  // poor red, fair amber, good mint
  QString words;
  QString numbers;
};

struct SidebarInputs {
  WorldPtr world = World::empty();
  /// The file addresses of uploaded pictures, for the member rows, the people rows and the footer.
  AvatarFiles avatarFiles;
  std::shared_ptr<const AppLocalizations> texts;
  std::optional<qint64> selectedChannel;
  std::optional<qint64> callChannel;
  const ChannelEdit* edit = nullptr;
  ChannelEditActions editActions;
  bool touch = false;
  bool showPeople = false;
  bool showActivity = true;
  bool feedbackUnseen = false;
  QSet<qint64> speaking;
  std::function<qint64(qint64)> unreadCount;
  std::function<qint64(qint64)> mentionCount;
  std::function<bool(qint64)> channelMuted;
  std::function<void(qint64, bool)> setChannelMuted;
  std::function<void(qint64)> onSelect;
  std::function<void(qint64)> onJoinVoice;
  std::function<void()> onOpenSettings;
  std::function<void()> onOpenFeedback;
  std::function<void(qint64)> onOpenProfile;
  std::function<void(qint64)> onAdminMute;
  std::function<void(qint64)> onAdminKick;
  std::function<bool(qint64)> linkTrouble;  // empty while no call runs
  /// The friend volume; both empty without voice.
  std::function<double(qint64)> volumeOf;
  std::function<void(qint64, double)> setVolume;
  double maxVolume = 2.0;
  /// The friend's link in my call; empty without voice, none for a friend without numbers.
  std::function<std::optional<MemberLink>(qint64)> linkOf;
  UserStatus myStatus = UserStatus::online;
  bool dndElsewhere = false;
  std::function<void(bool)> onSetDnd;  // empty when the server relays no statuses
  std::optional<QString> myActivity;
  /// Under the channel list (the voice panel), when there is one.
  QPointer<QWidget> voicePanel;
  /// Both empty without a stream session.
  std::function<bool(qint64)> canWatch;
  std::function<void(qint64)> onWatch;
  bool watchInApp = false;
};

/// The account name: the known user name, else "user <id>".
QString accountName(const World& world, qint64 userId);
bool amAdmin(const World& world);

class PeopleColumn;

class Sidebar : public QWidget {
  Q_OBJECT

 public:
  Sidebar(UiMetrics& metrics, QWidget* parent = nullptr);

  void setInputs(SidebarInputs inputs);
  const SidebarInputs& inputs() const { return in_; }
  /// The painted rows that hold the row keyed `rowKey` ("channel-ID", "voice-ID").
  ChannelRows* channelRowsWith(const QString& rowKey) const;

 private:
  void rebuild();
  QWidget* header(ChannelKind kind);
  // One row of the channel list: made by `make` when it is new or its facts changed; rows
  // without facts are always made anew. An entry with `channels` is a run of painted channel
  // rows, one widget that is kept and given its new rows.
  struct Entry {
    QString key;
    std::optional<QString> facts;
    std::function<QWidget*()> make;
    std::vector<ChannelRow> channels = {};
  };
  struct Row {
    std::optional<QString> facts;
    QWidget* widget = nullptr;
    ChannelRows* channels = nullptr;  // the widget again, for a run of channel rows
  };
  ChannelRow textRow(const Channel& c) const;
  ChannelRow voiceRow(const Channel& c) const;
  static void addChannel(std::vector<Entry>& entries, ChannelRow row);
  ChannelRows* channelRows();
  void channelMenuItems(const ChannelRow& row, QMenu* menu);
  QString memberFacts(const Channel& c, qint64 u) const;
  QString bottomFacts() const;
  void placeBottom();
  void memberEntries(const Channel& c, QSet<qint64>& shown, std::vector<Entry>& entries);
  QWidget* memberRow(const Channel& c, qint64 u);
  void place(const std::vector<Entry>& entries);
  QWidget* nameField();
  QWidget* feedbackRow();
  QWidget* footer();
  QMenu* openMenu(QPoint global, const std::function<void(QMenu*)>& items);
  void showMemberMenu(qint64 channelId, qint64 userId, QPoint global);
  QWidgetAction* volumeEntry(QMenu* menu, qint64 userId, const QString& name);

  UiMetrics& metrics_;
  SidebarInputs in_;
  QScrollArea* scroll_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* listLayout_ = nullptr;
  QVBoxLayout* bottom_ = nullptr;
  std::map<QString, Row> rows_;
  QStringList order_;
  std::optional<std::tuple<AppLanguage, double, bool>> look_;
  std::optional<QString> bottomFacts_;
  QPointer<QWidget> bottomPanel_;
  QPointer<PeopleColumn> people_;
  // The open name field lives across rebuilds while the same edit is open.
  QPointer<QWidget> field_;
  QPointer<QLineEdit> fieldEdit_;
  QString fieldKey_;
  // Moving the field into the new list takes its focus for a moment; that is no cancel.
  bool rebuilding_ = false;
};

}  // namespace tovrin::app
