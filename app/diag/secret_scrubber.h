#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <mutex>

namespace tovrin::app {

/// Knows what a log must never carry: anything shaped like a login token, and the secrets held
/// right now (session and room tokens, TURN credentials, passwords) that have no such shape.
/// Any thread may ask; the holder of a secret adds it when it gets it and drops it after.
class SecretScrubber {
 public:
  /// Shorter texts are not held: they would hide ordinary words.
  static constexpr qsizetype kMinSecretLength = 6;

  void hold(const QString& secret);
  void release(const QString& secret);

  /// Whether the text carries a token shape or a held secret (such a record is not kept).
  bool carriesSecret(const QString& text) const;
  /// The text with every token shape and held secret replaced by "…".
  QString scrub(QString text) const;

  /// The secrets held now, copied deep so a worker can scrub with them on its own.
  QStringList snapshot() const;
  static QString scrubWith(const QStringList& secrets, QString text);

 private:
  mutable std::mutex mutex_;
  QSet<QString> secrets_;
};

}  // namespace tovrin::app
