#pragma once

// The composer's text field: a plain text edit whose hint (shown while it is empty) is laid out
// once and kept, so the caret's blink repaints only the caret and never shapes the hint again.

#include <QColor>
#include <QPlainTextEdit>
#include <QString>
#include <QTextLayout>

#include <memory>
#include <optional>

namespace tovrin::app {

class ComposerField : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit ComposerField(QWidget* parent = nullptr);
  ~ComposerField() override;

  /// The text shown in the empty field, where the caret stands.
  void setHint(const QString& hint);
  const QString& hint() const { return hint_; }
  /// The solid ground the field stands on, painted by the field itself so that its repaints (the
  /// caret's blink) stop at the field; none: it shows what is behind it.
  void setGround(const std::optional<QColor>& ground);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void drawHint(const QRect& exposed);
  void dropHintLayout();

  QString hint_;
  std::optional<QColor> ground_;
  // Laid out for the font and the box it was made for; dropped when the font changes.
  std::unique_ptr<QTextLayout> hintLayout_;
  QSizeF hintBox_;
  QRectF hintRect_;
  bool hintClipped_ = false;
};

}  // namespace tovrin::app
