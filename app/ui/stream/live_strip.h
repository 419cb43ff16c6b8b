#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

#include "app/l10n/app_localizations.h"
#include "app/proto/live_frames.h"
#include "app/state/world.h"

class QLabel;
class QVBoxLayout;

namespace tovrin::app {

class LiveController;

QString watchersLine(const AppLocalizations& texts, const QStringList& names);
QString liveQualityLine(const AppLocalizations& texts, const FromLiveStats& stats);
QString liveStatsLine(const FromLiveStats& stats);
/// "1.0 GB" from 2^30 bytes up (the language's decimal separator), else whole MB.
QString recordSize(const AppLocalizations& texts, std::int64_t bytes);
/// "59:59" under an hour, "1:00:00" from an hour.
QString recordElapsed(std::int64_t ms);

/// The LIVE chip keyed "live-<user>", with the title as its tooltip when there is one.
QWidget* liveChipFor(const AppLocalizations& texts, qint64 user, const QString& title, QWidget* parent = nullptr);
QWidget* recChip(const AppLocalizations& texts, QWidget* parent = nullptr);
/// The green Watch button; disabled without an action.
QWidget* watchButton(const AppLocalizations& texts, const QString& title, std::function<void()> onWatch, bool large,
                     bool inApp, QWidget* parent = nullptr);

/// The streamer's own strip while the stream starts and runs; follows every change of the
/// controller. Keyed "live-strip".
class LiveStrip : public QWidget {
  Q_OBJECT
 public:
  LiveStrip(LiveController& live, std::function<WorldPtr()> world, std::function<const AppLocalizations&()> texts,
            QWidget* parent = nullptr);

  void rebuild();

 private:
  QString shape(const AppLocalizations& t, const World* world) const;
  void setNumbers(const AppLocalizations& t);
  bool voicesOff() const;
  void addViewerRows(QVBoxLayout* layout, const World& world);
  void addRecRows(QVBoxLayout* layout);

  LiveController& live_;
  std::function<WorldPtr()> world_;
  std::function<const AppLocalizations&()> texts_;
  QWidget* body_ = nullptr;
  QString shape_;
  QLabel* stats_ = nullptr;
  QLabel* recLine_ = nullptr;
};

}  // namespace tovrin::app
