#pragma once

// How one kind of row of the chat list is laid out and drawn. Measuring fixes the row's height for
// a width, the boxes of its keyed pieces and the geometry painting reads; painting computes no
// place of its own. One layout object per row, made for its kind.

#include <memory>
#include <optional>

#include <QColor>
#include <QString>

#include "app/ui/chat/chat_list_row.h"
#include "app/ui/chat/chat_list_view.h"
#include "app/ui/chat/row_layout_host.h"
#include "app/ui/widgets/theme.h"

class QPainter;

namespace tovrin::app {

class RowLayout {
 public:
  virtual ~RowLayout() = default;
  /// Sets the row's height and hits for `c.width` (the row's hits are empty when called).
  virtual void measure(ChatListView::Row& row, const RowContext& c) = 0;
  /// Draws the row measured last, its top left at the origin.
  virtual void paint(QPainter& painter, const ChatListView::Row& row, const RowContext& c) const = 0;

  static std::unique_ptr<RowLayout> forKind(ChatListView::Row::Kind kind);
};

// What the layouts share: the columns of the rows and their colours.
namespace rowlook {

inline const QColor& kMint = palette::mint;
inline const QColor& kAmber = palette::amber;
inline const QColor& kRed = palette::error;
inline const QColor& kGrey = palette::dim;
inline const QColor kBright(0xE8, 0xEB, 0xF0);
inline const QColor& kSoft = palette::soft;
inline const QColor kPanel(0x1A, 0x1E, 0x24);
inline const QColor kLine(0x2A, 0x2F, 0x37);
inline const QColor& kDarkText = palette::page;

inline constexpr double kSide = 16;
inline constexpr double kLeftColumn = 36;
inline constexpr double kAvatar = 28;
inline constexpr double kLine1 = 20;
inline constexpr double kSmallLine = 18;

QString idKey(const char* prefix, qint64 id);
ChatListView::Hit hit(const QString& key, QRectF rect, std::optional<ListAction> action = std::nullopt,
                      bool barOnly = false, QString tip = {});
ListAction actionOf(ListAction::Kind kind, qint64 id);

}  // namespace rowlook

}  // namespace tovrin::app
