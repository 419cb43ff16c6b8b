#pragma once

// The composer's text field: a plain text edit whose hint (shown while it is empty) is laid out
// once and kept, so the caret's blink repaints only the caret and never shapes the hint again.

#include <QPlainTextEdit>
#include <QString>
#include <QTextLayout>

#include <memory>

namespace tovrin::app {

class ComposerField : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit ComposerField(QWidget* parent = nullptr);
  ~ComposerField() override;

  /// The text shown in the empty field, where the caret stands.
  void setHint(const QString& hint);
  const QString& hint() const { return hint_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void drawHint(const QRect& exposed);
  void dropHintLayout();

  QString hint_;
  // Laid out for the font and the box it was made for; dropped when the font changes.
  std::unique_ptr<QTextLayout> hintLayout_;
  QSizeF hintBox_;
  QRectF hintRect_;
  bool hintClipped_ = false;
};

}  // namespace tovrin::app
