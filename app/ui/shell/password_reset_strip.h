#pragma once

// The admins' strip of open password-reset requests, each shown until it expires.

#include <QWidget>

#include <functional>
#include <memory>

#include "app/l10n/app_localizations.h"
#include "app/state/world.h"
#include "base/clock.h"

class QVBoxLayout;

namespace tovrin::app {

class UiMetrics;

/// The requests to show: the world's list for an admin, none for anyone else.
QList<PasswordResetInfo> resetStripRequests(const World& world);
/// The requests whose expiry is later than `nowMs`, in list order.
QList<PasswordResetInfo> liveResets(const QList<PasswordResetInfo>& requests, qint64 nowMs);

class PasswordResetStrip : public QWidget {
  Q_OBJECT

 public:
  /// The longest single wait of the expiry timer; a later expiry re-arms it.
  static constexpr qint64 kMaxArmMs = 60 * 60 * 1000;

  using Decide = std::function<void(const PasswordResetInfo&, bool approve)>;

  PasswordResetStrip(UiMetrics& metrics, const base::Clock& clock, base::Timers& timers, QWidget* parent = nullptr);
  ~PasswordResetStrip() override;

  void setInputs(std::shared_ptr<const AppLocalizations> texts, QList<PasswordResetInfo> requests, Decide decide);
  /// Whether a timer is armed (for tests of its re-arming).
  bool armed() const { return timer_ != 0; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();
  void arm();

  UiMetrics& metrics_;
  const base::Clock& clock_;
  base::Timers& timers_;
  std::shared_ptr<const AppLocalizations> texts_;
  QList<PasswordResetInfo> requests_;
  Decide decide_;
  QVBoxLayout* column_ = nullptr;
  base::TimerId timer_ = 0;
  bool narrow_ = false;
};

}  // namespace tovrin::app
