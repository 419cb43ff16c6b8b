#pragma once

// The right-hand column: everyone the server knows, online then offline. The same rows follow
// the voice channels inside the sidebar when the column is not shown.

#include <QIcon>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/state/world.h"
#include "app/ui/widgets/avatar.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace tovrin::app {

class UiMetrics;

struct PeopleInputs {
  WorldPtr world = World::empty();
  std::shared_ptr<const AppLocalizations> texts;
  bool showActivity = true;
  bool touch = false;
  std::function<void(qint64)> onOpenProfile;
  /// Both empty without a stream session.
  std::function<bool(qint64)> canWatch;
  std::function<void(qint64)> onWatch;
  bool watchInApp = false;
  /// The file addresses of uploaded pictures; without them the avatars show initials.
  AvatarFiles avatarFiles;
};

/// Keys of the chips of a live person.
struct StreamChipKeys {
  QString line;
  QString live;
  QString rec;
  QString watch;
  /// Inside `watch`, when set.
  QString watchInner;
};

/// The chips of a live person: LIVE (with the title), REC while recorded, and Watch when
/// `onWatch` is given.
QWidget* streamChips(const UiMetrics& metrics, const AppLocalizations& texts, qint64 streamer,
                     const LiveStreamInfo& stream, const StreamChipKeys& keys, std::function<void()> onWatch,
                     bool touch, bool watchInApp, QWidget* parent);

/// One header or person of both sections, top to bottom: its key, what it shows (the same
/// facts make the same widget) and how to make it.
struct PeopleEntry {
  QString key;
  QString facts;
  std::function<QWidget*()> make;
};
std::vector<PeopleEntry> peopleEntries(UiMetrics& metrics, const PeopleInputs& in);
/// "Playing <name>" in small dim type, elided.
QLabel* playingLine(const UiMetrics& metrics, const AppLocalizations& texts, const QString& name, const QString& key);
/// A section title: upper-cased, small dim letters.
QLabel* sectionHeader(const UiMetrics& metrics, const QString& text);
/// The person's avatar at `size` logical pixels, with the profile's accent and uploaded picture.
QWidget* personAvatar(const UiMetrics& metrics, const AvatarFiles& files, const QString& accountName, double size,
                      const std::optional<Profile>& profile, bool speaking, bool dimmed, QWidget* parent = nullptr);
/// The status colour: amber away, red do not disturb, mint otherwise.
QColor statusColor(UserStatus status);
QIcon statusDotIcon(UserStatus status, int edge);

class PeopleList : public QWidget {
 public:
  PeopleList(UiMetrics& metrics, QWidget* parent = nullptr);
  ~PeopleList() override;
  void setInputs(PeopleInputs inputs);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // What a person's row shows; a row whose facts did not change is kept as it is.
  struct RowFacts {
    bool online = false;
    QString display;
    std::optional<Profile> profile;
    UserStatus status = UserStatus::online;
    QStringList watching;
    std::optional<QString> activity;
    std::optional<LiveStreamInfo> stream;
    bool canWatch = false;
    bool operator==(const RowFacts&) const = default;
  };
  // Every person has a small entry; only the entries near the view have a widget and the facts
  // it was made from, so a server of thousands costs a screenful of widgets and facts.
  struct Row {
    qint64 id = 0;
    std::unique_ptr<const RowFacts> facts;  // with the widget only
    QWidget* widget = nullptr;
    int height = -1;  // measured on its widget; -1 until then
    int top = 0;
    int shape = 0;
    bool online = false;
  };
  void rebuild();
  RowFacts factsOf(qint64 id, bool online) const;
  QWidget* made(const Row& row);
  int shapeOf(qint64 id, bool online) const;
  int heightOf(const Row& row) const;
  int measured(QWidget* widget) const;
  void place();
  void fill();

  UiMetrics& metrics_;
  PeopleInputs in_;
  QScrollArea* scroll_ = nullptr;
  QWidget* list_ = nullptr;
  QList<QLabel*> headers_;
  std::vector<Row> rows_;
  // The last ordering and the names it was made from: a frame that changes no name keeps it.
  struct Order {
    PersistentMap<qint64, User> users;
    PersistentMap<qint64, QString> nicknames;
    PersistentSet<qint64> online;
    QList<qint64> onlineIds;
    QList<qint64> offlineIds;
  };
  std::optional<Order> order_;
  size_t firstOffline_ = 0;
  // Heights of rows of each shape already measured, for the rows not made yet.
  std::map<int, int> shapeHeights_;
  int width_ = -1;
  bool filling_ = false;
  std::optional<std::tuple<AppLanguage, double, bool, bool, bool>> look_;
};

}  // namespace tovrin::app
