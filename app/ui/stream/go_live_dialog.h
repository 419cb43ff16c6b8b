#pragma once

#include <QAbstractScrollArea>
#include <QByteArray>
#include <QDialog>
#include <QHash>
#include <QList>
#include <QPixmap>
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

/// The sources to pick from, painted: a row is drawn, and its thumbnail decoded, only while it is
/// in view, so a long list costs its data, not a widget per row. Keyed "go-live-sources"; each row
/// is an accessible child named by what it shows. Up and Down move the choice.
class SourceListView : public QAbstractScrollArea {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 70;

  SourceListView(const AppLocalizations& texts, ThumbnailCache& thumbs, std::function<void(int)> onSelect,
                 QWidget* parent = nullptr);

  void setSources(const QList<SourceInfo>& sources, int selected);
  void setSelected(int index);
  int selected() const { return selected_; }
  int count() const { return int(sources_.size()); }
  /// The row's box in viewport coordinates.
  QRect rowRect(int index) const;
  /// What the row shows: its title and its details line.
  QString rowText(int index) const;
  /// Whether the row shows the source's picture (else the kind's glyph), once it was in view.
  bool showsPicture(int index) const;
  /// Rows drawn since the sources were set (tests and benchmarks).
  int drawnRows() const { return int(pictures_.size()); }
  /// Scrolls the row into view.
  void reveal(int index);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString titleOf(const SourceInfo& s) const;
  QString detailsOf(const SourceInfo& s) const;
  const QPixmap& pictureOf(int index);
  void syncScrollBar();

  const AppLocalizations& texts_;
  ThumbnailCache& thumbs_;
  std::function<void(int)> onSelect_;
  QList<SourceInfo> sources_;
  QHash<int, QPixmap> pictures_;  // by row, made when first drawn; null: the glyph shows
  int selected_ = 0;
};

/// Where the user picks what to share and how, then goes live. Keyed "go-live-dialog".
class GoLiveDialog : public QDialog {
  Q_OBJECT
 public:
  GoLiveDialog(LiveController& live, const StreamSettings& settings, std::function<void(const StreamSettings&)> save,
               QStringList others, QString channel, const AppLocalizations& texts, bool inAppLive,
               QWidget* parent = nullptr);

  /// The list from the helper (also called by the loader).
  /// `unread`: the helper gave no list it could read (said on screen when the list is empty).
  void setSources(QList<SourceInfo> sources, bool unread = false);
  void confirm();

  /// More sources than any desktop has windows are cut to this many.
  static constexpr int kMostSources = 1000;

 private:
  void rebuild();

  LiveController& live_;
  StreamSettings settings_;
  std::function<void(const StreamSettings&)> save_;
  QStringList others_;
  QString channel_;
  const AppLocalizations& texts_;
  bool inAppLive_;
  std::optional<QList<SourceInfo>> sources_;
  bool sourcesUnread_ = false;
  int selected_ = 0;
  std::optional<std::int64_t> height_;
  std::int64_t fps_;
  std::int64_t kbps_;
  bool gameAudio_;
  StreamEncoder encoder_;
  ThumbnailCache thumbs_;
  QWidget* body_ = nullptr;
  SourceListView* list_ = nullptr;
};

/// Opens the dialog, loads the sources and completes when it closes.
void showGoLiveDialog(QWidget* context, LiveController& live, std::function<void(const StreamSettings&)> save,
                      QStringList others, QString channel, const StreamSettings& settings,
                      const AppLocalizations& texts, bool inAppLive);

}  // namespace tovrin::app
