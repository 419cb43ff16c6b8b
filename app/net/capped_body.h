#pragma once

#include <QByteArray>
#include <QObject>

class QNetworkReply;

namespace tovrin::app {

/// Takes a reply's body in as it arrives and aborts the reply once the body, or the length its
/// headers announce, passes a cap. Qt's network thread reads a socket only as far as a small
/// window ahead of what was taken here, so a busy event loop holds the download back at the
/// socket instead of the body piling up in the loop's queue past the cap. Lives as the reply's
/// child; the reply's thread only.
class CappedBody : public QObject {
 public:
  static constexpr qint64 kWindowBytes = 256 * 1024;

  CappedBody(QNetworkReply& reply, qint64 maxBytes);

  bool tooLarge() const { return tooLarge_; }
  /// What came, with the rest the reply still holds; empty once it was too large.
  QByteArray take();

 private:
  void readIn();
  void check(qint64 size);

  QNetworkReply& reply_;
  qint64 maxBytes_;
  QByteArray body_;
  bool tooLarge_ = false;
};

}  // namespace tovrin::app
