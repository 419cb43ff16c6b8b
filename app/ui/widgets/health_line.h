#pragma once

// One audio-health finding as a line of text with the buttons that act on it. Its embedders (the
// voice panel, the setup-check card) turn their finding into these inputs and wire the actions.

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "app/l10n/app_localizations.h"

namespace tovrin::app {

class UiMetrics;

struct HealthLineInputs {
  std::shared_ptr<const AppLocalizations> texts;
  QString text;
  std::optional<QString> fixLabel;
  std::optional<QString> altLabel;
  bool canUndo = false;
  /// The line confirms a fix that was made: mint, no fix or alternative button.
  bool fixed = false;
  bool touch = false;
  std::function<void()> onFix;
  std::function<void()> onAlt;
  std::function<void()> onUndo;
  std::function<void()> onDismiss;
};

struct HealthLineModel;

/// The texts and buttons of a finding's line in the current language; the actions are left to
/// the embedder.
HealthLineInputs healthLineInputsOf(const HealthLineModel& line, std::shared_ptr<const AppLocalizations> texts);

class HealthLine : public QWidget {
  Q_OBJECT

 public:
  HealthLine(UiMetrics& metrics, HealthLineInputs inputs, QWidget* parent = nullptr);

 private:
  UiMetrics& metrics_;
  HealthLineInputs in_;
};

}  // namespace tovrin::app
