#pragma once

// The setup check's floating card (title, findings, per-microphone levels, the result or the
// heard-nothing line, and the step's buttons), and the layer that lays it over the shell.

#include <QFrame>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/voice/health_finding.h"

namespace tovrin::app {

class AppController;
class SetupCheck;
class UiMetrics;

/// The check's step as the card shows it.
enum class SetupCardStep { windows, listening, heardNothing, result };

/// What the card shows of one open setup check; the check itself fills it.
struct SetupCardModel {
  struct Level {
    QString name;
    double levelDb = -120;
    std::int64_t voiceMs = 0;
  };
  SetupCardStep step = SetupCardStep::windows;
  std::vector<Level> levels;
  std::vector<HealthLineModel> items;
  std::optional<QString> result;
  bool hasHeadset = false;
  bool headsetTried = false;
};

/// The check's operations; the finding ones take the item's index in `items`.
struct SetupCardActions {
  std::function<void()> skip;
  std::function<void()> done;
  std::function<void()> retry;
  std::function<void()> tryHeadset;
  std::function<void(int)> fixItem;
  std::function<void(int)> dismissItem;
};

/// A level bar's fill: (dB + 60) / 60 within 0..1.
double setupLevelFill(double levelDb);

class SetupCheckCard : public QFrame {
  Q_OBJECT

 public:
  static constexpr int kMaxWidth = 440;

  SetupCheckCard(UiMetrics& metrics, QWidget* parent = nullptr);
  /// Rebuilds the card from the check's state; stateless otherwise.
  void setInputs(std::shared_ptr<const AppLocalizations> texts, const SetupCardModel& model, SetupCardActions actions);

 private:
  UiMetrics& metrics_;
  QWidget* body_ = nullptr;
};

/// The view under the card with the card over its bottom right corner while a check is open.
class SetupCheckLayer : public QWidget {
  Q_OBJECT

 public:
  SetupCheckLayer(UiMetrics& metrics, QWidget* child, QWidget* parent = nullptr);

  /// None: the child alone.
  void setCheck(std::shared_ptr<const AppLocalizations> texts, const std::optional<SetupCardModel>& model,
                SetupCardActions actions);
  SetupCheckCard* card() const { return card_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();

  UiMetrics& metrics_;
  QWidget* child_;
  SetupCheckCard* card_ = nullptr;
};

/// What the card shows of a running check, in the language of `texts`.
SetupCardModel setupCardModel(const SetupCheck& check, const AppLocalizations& texts);
/// The card's buttons on a running check; a finding's index is looked up when it is pressed.
SetupCardActions setupCardActions(SetupCheck& check);

/// Keeps the layer's card in step with the controller's setup check: the card comes when a check
/// opens, follows each of its changes and goes when the controller clears it.
class SetupCheckFollower : public QObject {
  Q_OBJECT

 public:
  SetupCheckFollower(SetupCheckLayer& layer, AppController& controller);

 private:
  void sync();
  void show();

  SetupCheckLayer& layer_;
  AppController& controller_;
  QPointer<SetupCheck> check_;
  QMetaObject::Connection checkChanged_;
};

}  // namespace tovrin::app
