#pragma once

// The phone layout's top bar: the drawer button with the unread badge, the page title, the
// call's room chip, the page's close button and the call's mute and deafen buttons.

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "app/l10n/app_localizations.h"

namespace tovrin::app {

class UiMetrics;

/// The call as the bar shows it; none: no call or no voice session.
struct BarCall {
  std::optional<qint64> channelId;
  QString roomName;  // the channel's name, or the "voice" word when unknown
  bool connected = false;
  bool muted = false;
  bool deafened = false;
  std::function<void()> toggleMute;
  std::function<void()> toggleDeafen;
};

struct PhoneTopBarInputs {
  std::shared_ptr<const AppLocalizations> texts;
  QString title;
  /// "settings-close", "feedback-close" or "profile-close" while a page is open; empty otherwise.
  QString closeKey;
  std::function<void()> close;
  QString badge;  // empty: no badge
  std::optional<BarCall> call;
  std::function<void()> openDrawer;
};

class PhoneTopBar : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kHeight = 48;

  PhoneTopBar(UiMetrics& metrics, QWidget* parent = nullptr);
  void setInputs(PhoneTopBarInputs inputs);

 private:
  UiMetrics& metrics_;
  PhoneTopBarInputs in_;
};

}  // namespace tovrin::app
