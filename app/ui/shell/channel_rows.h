#pragma once

// A run of channel rows of the sidebar, painted by one widget: a community of hundreds of
// channels costs one widget, not a few widgets per row. Each row and each piece of it (name,
// pills, marks) is found by the key the row's widgets carried; a screen reader gets one list item
// per row with the row's text, pressable as a click and with the row's menu.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/state/world.h"

class QMenu;

namespace tovrin::app {

class UiMetrics;

/// What one channel row shows.
struct ChannelRow {
  qint64 id = 0;
  ChannelKind kind = ChannelKind::text;
  QString name;
  qint64 unread = 0;
  qint64 mentions = 0;
  bool muted = false;
  /// A text channel: the open one; a voice channel: the one of my call.
  bool current = false;
  int live = 0;  // streams live in a voice channel
  bool operator==(const ChannelRow&) const = default;
};

/// The row's key: "channel-ID" for a text channel, "voice-ID" for a voice channel.
QString channelRowKey(const ChannelRow& row);

class ChannelRows : public QWidget {
  Q_OBJECT

 public:
  ChannelRows(UiMetrics& metrics, bool touch, QWidget* parent = nullptr);
  ~ChannelRows() override;

  void setRows(std::vector<ChannelRow> rows, std::shared_ptr<const AppLocalizations> texts);
  const std::vector<ChannelRow>& rows() const { return rows_; }
  const AppLocalizations& texts() const { return *texts_; }

  std::function<void(const ChannelRow&)> onClick;
  /// Opens the row's menu at `global`; the row's mark stays shown while the menu is open.
  std::function<QMenu*(const ChannelRow&, QPoint global)> onMenu;

  /// The index of the row with `rowKey`.
  std::optional<int> indexOf(const QString& rowKey) const;
  QRect rowRect(int index) const;
  /// The box of a keyed piece in this widget: a row ("channel-ID", "voice-ID", and the row with its
  /// menu mark "text-menu-row-ID", "voice-menu-row-ID"), "channel-name-ID", "channel-muted-ID",
  /// "mention-ID", "unread-ID", "live-count-ID", and the menu mark "channel-menu-ID" or
  /// "voice-menu-ID" while it shows.
  std::optional<QRect> keyRect(const QString& key) const;
  /// The text a keyed piece shows (a name as elided, a pill, the live count).
  QString keyText(const QString& key) const;
  /// The tooltip at `pos`: the whole name over a text channel's name, the mark's tip over it.
  QString tipAt(QPoint pos) const;
  /// What a screen reader reads for a row: its name and its marks.
  QString rowText(int index) const;
  /// The style of the row's name, as painted.
  struct NameLook {
    bool strong = false;
    QColor color;
  };
  NameLook nameLook(int index) const;
  /// The ground of a row's unread pill.
  QColor unreadGround(int index) const;
  /// Presses a keyed piece as a left click would (a row or its menu mark).
  bool press(const QString& key);
  /// Opens the row's menu as a right click at its middle would.
  QMenu* openMenu(int index);
  /// The keyboard's row: the arrows move it, Return and Space press it.
  int current() const { return current_; }
  std::optional<int> hovered() const { return hovered_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool event(QEvent* event) override;

 private:
  struct Pieces;
  Pieces piecesOf(int index) const;
  int rowHeight() const;
  std::optional<int> rowAt(QPoint pos) const;
  bool markShown(int index) const;
  void setHovered(std::optional<int> index);
  void activate(int index);
  QMenu* menuAt(int index, QPoint global);

  UiMetrics& metrics_;
  bool touch_;
  std::shared_ptr<const AppLocalizations> texts_;
  std::vector<ChannelRow> rows_;
  std::optional<int> hovered_;
  bool overMark_ = false;
  int current_ = 0;
  bool keyFocus_ = false;
  QPointer<QMenu> menu_;
  QString menuKey_;  // the row whose menu is open
};

}  // namespace tovrin::app
