/*
 * Keeps the set of secrets in use and finds or blanks them in text, together with whatever the
 * token matcher recognises. One mutex guards the set; scrubbing works on a copy, so the lock is
 * not held while text is rewritten.
 */
#include "app/diag/secret_scrubber.h"

#include "app/diag/app_log.h"

namespace tovrin::app {

namespace {

const QString kHidden = QStringLiteral("\u2026");

}  // namespace

void SecretScrubber::hold(const QString& secret) {
  if (secret.size() < kMinSecretLength) {
    return;
  }
  std::lock_guard lock(mutex_);
  secrets_.insert(secret);
}

// The set keeps no count: one release drops a secret however often it was held.
void SecretScrubber::release(const QString& secret) {
  std::lock_guard lock(mutex_);
  secrets_.remove(secret);
}

bool SecretScrubber::carriesSecret(const QString& text) const {
  if (hasTokenStart(text)) {
    return true;
  }
  std::lock_guard lock(mutex_);
  for (const QString& s : secrets_) {
    if (text.contains(s)) {
      return true;
    }
  }
  return false;
}

QString SecretScrubber::scrub(QString text) const {
  return scrubWith(snapshot(), std::move(text));
}

QStringList SecretScrubber::snapshot() const {
  std::lock_guard lock(mutex_);
  QStringList out;
  for (const QString& s : secrets_) {
    // Built from pointer and length because a plain QString copy would share its buffer with the
    // set.
    out.append(QString(s.constData(), s.size()));
  }
  return out;
}

QString SecretScrubber::scrubWith(const QStringList& secrets, QString text) {
  for (const QString& s : secrets) {
    text.replace(s, kHidden);
  }
  return replaceTokens(text, kHidden);
}

}  // namespace tovrin::app
