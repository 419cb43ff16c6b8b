#pragma once

// A message row of the chat list: its head, pin and quote lines, its text, its attachments, its
// reactions, the delete question and the hover bar.

#include <optional>

#include <QList>
#include <QRectF>

#include "app/ui/chat/row_layout.h"

namespace tovrin::app {

class MessageRowLayout : public RowLayout {
 public:
  void measure(ChatListView::Row& row, const RowContext& c) override;
  void paint(QPainter& painter, const ChatListView::Row& row, const RowContext& c) const override;

 private:
  struct Piece {
    enum class Kind { voiceElsewhere, voice, image, other };
    Kind kind = Kind::other;
    qsizetype attachment = 0;  // its index among the message's
    QRectF box;                // the line, the bubble or the tile
    QRectF button;             // a voice message's play button, waveform and time
    QRectF wave;
    QRectF time;
  };
  struct Chip {
    qsizetype reaction = 0;
    QRectF box;
  };
  struct BarButton {
    QRectF box;
    char32_t glyph = 0;
  };
  void paintPiece(QPainter& painter, const Piece& piece, const Message& m, const RowContext& c) const;

  bool marked_ = false;  // being edited or jumped to
  bool mentioned_ = false;
  QRectF head_;
  QRectF time_;
  std::optional<QRectF> pin_;
  std::optional<QRectF> quote_;
  QList<Piece> pieces_;
  QList<Chip> chips_;
  QRectF cancel_;
  QRectF confirm_;
  QRectF bar_;
  QList<BarButton> barButtons_;
};

}  // namespace tovrin::app
