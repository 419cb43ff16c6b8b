#pragma once

// The settings screen of the signed-in window: decides which sections exist, lays them out as a
// side navigation (wide) or a drill-down list (narrow), keeps the open section and routes Esc.
// Every control acts at once through the controller or the voice session; there is no Save.

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

#include "app/ui/settings/settings_section.h"
#include "base/clock.h"

class QScrollArea;
class QVBoxLayout;

namespace tovrin::app {

class MicMeter;
class UiMetrics;

class SettingsPage : public QWidget {
  Q_OBJECT

 public:
  /// Pages this many logical pixels wide and wider show the navigation column.
  static constexpr int kWideFrom = 600;
  static constexpr int kNavWidth = 200;
  static constexpr int kContentWidth = 560;
  /// Esc stays inert this long after a capture ended, so the Esc that ended it does not close.
  static constexpr int kEscGuardMs = 500;

  SettingsPage(SettingsPageInputs inputs, UiMetrics& metrics, base::Timers& timers, QWidget* parent = nullptr);
  ~SettingsPage() override;

  /// New inputs from the shell; a different voice session is listened to from now on.
  void setInputs(SettingsPageInputs inputs);

  std::optional<SettingsSection> shown() const { return current_; }
  std::optional<SettingsSection> selected() const { return selected_; }
  std::vector<SettingsSection> sections() const;
  bool wide() const;

  void select(SettingsSection section);
  void back();
  /// Builds now instead of after the current event.
  void buildNow();
  /// The microphone check's meter; none without a clock.
  MicMeter* meter() const { return meter_.get(); }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void queueBuild();
  void build();
  void listen();
  void onVoice();
  QWidget* header();
  QWidget* content(SettingsSection section, bool withTitle);
  /// Puts the new content back at the old place and brings a row just made to appear into view.
  void settleScroll(QScrollArea* area, int keep, bool last);
  QWidget* nav(const std::vector<SettingsSection>& list);
  QWidget* list(const std::vector<SettingsSection>& list);
  QWidget* subPage(SettingsSection section);
  void startMeter();
  void stopMeter();
  bool micSourceExists() const;
  std::optional<QString> inputDevice() const;
  BackRoute* backRoute() const;
  void addPageBack();
  void queueBackSync();

  UiMetrics& metrics_;
  base::Timers& timers_;
  std::unique_ptr<SettingsContext> ctx_;
  QVBoxLayout* root_ = nullptr;
  QWidget* body_ = nullptr;
  QPointer<QScrollArea> scroll_;
  QPointer<QScrollArea> settled_;  // the content whose place was set since it was built
  std::optional<SettingsSection> scrollSection_;
  int scrollValue_ = 0;
  std::optional<SettingsSection> selected_;
  std::optional<SettingsSection> current_;
  std::optional<bool> lastWide_;
  bool wasCapturing_ = false;
  base::TimerId escGuard_ = 0;
  bool buildQueued_ = false;
  QPointer<SettingsVoice> listened_;
  QMetaObject::Connection voiceConnection_;
  QMetaObject::Connection controllerConnection_;
  std::unique_ptr<MicMeter> meter_;
  std::optional<bool> meterInCall_;
  std::optional<QString> meterDevice_;
  bool meterSyncQueued_ = false;
  QPointer<BackRoute> route_;
  BackRoute::Step pageBack_ = 0;
  BackRoute::Step subBack_ = 0;
  bool wantSubBack_ = false;
  bool backSyncQueued_ = false;
  bool pageBackQueued_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovrin::app
