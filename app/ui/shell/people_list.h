#pragma once

// The right-hand column: everyone the server knows, online then offline. The same rows follow
// the voice channels inside the sidebar when the column is not shown.

#include <QIcon>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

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

/// Online then offline people, each by display name.
std::pair<QList<qint64>, QList<qint64>> peopleByName(const World& w);
/// One person's row, keyed "online-ID" or "offline-ID".
QWidget* personRow(UiMetrics& metrics, const PeopleInputs& in, qint64 id, bool online, QWidget* parent);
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

class PeopleColumn;

class PeopleList : public QWidget {
 public:
  PeopleList(UiMetrics& metrics, QWidget* parent = nullptr);
  void setInputs(PeopleInputs inputs);

 private:
  void rebuild();

  UiMetrics& metrics_;
  PeopleInputs in_;
  QScrollArea* scroll_ = nullptr;
  PeopleColumn* column_ = nullptr;
};

}  // namespace tovrin::app
