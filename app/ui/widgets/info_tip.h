#pragma once

// A small grey information icon whose tooltip shows `message`; a tap opens it too.

#include <QString>
#include <QWidget>

namespace tovrin::app {

class InfoTip : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kIconPx = 14;
  static constexpr int kSpacePx = 4;

  explicit InfoTip(QString message, QWidget* parent = nullptr);

  const QString& message() const { return message_; }
  void setMessage(QString message);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QString message_;
};

}  // namespace tovrin::app
