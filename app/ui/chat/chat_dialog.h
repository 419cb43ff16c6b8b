#pragma once

// A dialog over the whole window with a dimmed barrier around its card: a press outside the
// card or Escape closes it without a result. Opened with open(); the result comes by finished().

#include <QDialog>
#include <QPixmap>
#include <QRect>

class QFrame;

namespace tovrin::app {

class ChatDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ChatDialog(QWidget* parent);

  QFrame* card() const { return card_; }
  /// Takes the picture of the window below again (it changed while the dialog is open).
  void refreshBackdrop();

 protected:
  /// The card's rectangle in an area of `area` (the window's size).
  virtual QRect placeCard(QSize area) const = 0;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  /// Places the card again (its content changed its height).
  void relayout();

 private:
  QFrame* card_;
  // The window below as it was when the dialog opened (or was last resized).
  QPixmap backdrop_;
};

/// The card's height for its content at `width`, within `most` and the area less 16 pixels each side.
int cardHeight(const QWidget& card, int width, int most, int areaHeight);

}  // namespace tovrin::app
