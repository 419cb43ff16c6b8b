#pragma once

#include <QByteArray>
#include <QDialog>
#include <QList>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>

#include "app/l10n/app_localizations.h"
#include "app/proto/helper_answers.h"
#include "app/settings/stream_settings.h"

class QPushButton;
class QVBoxLayout;

namespace tovrin::app {

class LiveController;

/// The first detected source; else the last streamed executable; else the last title; else 0.
int preselectSource(const QList<SourceInfo>& sources, const StreamSettings& settings);

/// Decodes thumbnails once per source; text that is not base64 counts as none, also cached.
class ThumbnailCache {
 public:
  std::optional<QByteArray> bytes(const SourceInfo& source);
  int decodes() const { return decodes_; }

 private:
  std::map<QString, QByteArray> cache_;  // by the thumbnail text
  int decodes_ = 0;
};

/// Where the user picks what to share and how, then goes live. Keyed "go-live-dialog".
class GoLiveDialog : public QDialog {
  Q_OBJECT
 public:
  GoLiveDialog(LiveController& live, const StreamSettings& settings, std::function<void(const StreamSettings&)> save,
               QStringList others, QString channel, const AppLocalizations& texts, bool inAppLive,
               QWidget* parent = nullptr);

  /// The list from the helper (also called by the loader).
  void setSources(QList<SourceInfo> sources);
  void confirm();

 private:
  void rebuild();
  QWidget* sourceRow(int index, const SourceInfo& s);

  LiveController& live_;
  StreamSettings settings_;
  std::function<void(const StreamSettings&)> save_;
  QStringList others_;
  QString channel_;
  const AppLocalizations& texts_;
  bool inAppLive_;
  std::optional<QList<SourceInfo>> sources_;
  int selected_ = 0;
  std::optional<std::int64_t> height_;
  std::int64_t fps_;
  std::int64_t kbps_;
  bool gameAudio_;
  StreamEncoder encoder_;
  ThumbnailCache thumbs_;
  QWidget* body_ = nullptr;
};

/// Opens the dialog, loads the sources and completes when it closes.
void showGoLiveDialog(QWidget* context, LiveController& live, std::function<void(const StreamSettings&)> save,
                      QStringList others, QString channel, const StreamSettings& settings,
                      const AppLocalizations& texts, bool inAppLive);

}  // namespace tovrin::app
