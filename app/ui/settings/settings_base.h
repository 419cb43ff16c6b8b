#pragma once

// The building blocks every settings section is made of: cards with their titles, labels and
// hints, switch, slider and menu rows, choice chips, the "Advanced" expander and the strong
// filter's line. Sizes are logical pixels, scaled through UiMetrics.

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

#include <functional>
#include <optional>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/settings/strong_state.h"
#include "app/ui/settings/settings_voice.h"
#include "app/ui/stream/quality_controls.h"
#include "base/clock.h"

class QVBoxLayout;
class QHBoxLayout;

namespace tovrin::app {

class UiMetrics;

/// A slider over `steps` equal steps of a range. A drag only reports its pending value; the value
/// is committed once when the drag ends, and at once for a keyboard or page step.
class StepSlider : public QSlider {
  Q_OBJECT

 public:
  StepSlider(double min, double max, int steps, double value, QWidget* parent = nullptr);

  double valueAt(int position) const;
  int positionOf(double value) const;
  double current() const { return valueAt(value()); }

  std::function<void(double)> onDrag;
  std::function<void(double)> onCommit;

 private:
  double min_;
  double max_;
  int steps_;
};

/// Item data role holding a menu entry's key ("stream-size-option-720"), the same role the
/// stream quality menus key their entries with.
inline constexpr int kItemKeyRole = kOptionKeyRole;

/// The index of the entry with that key, or -1.
int itemIndexByKey(const QComboBox& menu, const QString& key);

class SettingsRows {
 public:
  SettingsRows(UiMetrics& metrics, bool touch) : metrics_(metrics), touch_(touch) {}

  UiMetrics& metrics() const { return metrics_; }
  bool touch() const { return touch_; }
  int px(double logical) const;

  QLabel* text(const QString& text, double size, const QColor& color, const QString& key = {}) const;
  QPushButton* button(const QString& kind, const QString& text, const QString& key) const;
  /// On touch platforms buttons are at least 48 high.
  void touchStyle(QPushButton* button) const;
  /// Mint text and border: the button whose capture runs.
  void capturingStyle(QPushButton* button) const;

 private:
  UiMetrics& metrics_;
  bool touch_;
};

/// One card of a section: a rounded panel whose rows are added in order.
class SettingsCard {
 public:
  SettingsCard(const SettingsRows& rows, QWidget* parent);

  QFrame* frame() const { return frame_; }
  QVBoxLayout* column() const { return column_; }

  /// The card's title: strong, white, no space above.
  QLabel* title(const QString& text, const QString& key = {});
  /// A grey sub-label, 16 below the row before it.
  QLabel* label(const QString& text, const QString& key = {});
  QWidget* labelWithTip(const QString& text, const QString& tip, const QString& tipKey = {});
  /// A dim 12 px line, 2 below the row before it.
  QLabel* hint(const QString& text, const QString& key = {});
  QLabel* line(const QString& text, const QColor& color, const QString& key = {}, double size = 12);
  /// A missing change action shows the switch disabled.
  QCheckBox* switchRow(const QString& key, const QString& text, bool value, std::function<void(bool)> change);
  /// The slider (at most 320 wide) and its value text, which follows a drag.
  StepSlider* sliderRow(const QString& key, double min, double max, int steps, double value, const QString& valueKey,
                        std::function<QString(double)> valueText, std::function<void(double)> commit,
                        std::function<void(double)> drag = {});
  /// A drop-down 420 wide; `entries` are (text, key) pairs, `current` the index shown.
  QComboBox* menuBox(const QString& key, const std::vector<std::pair<QString, QString>>& entries, int current,
                     std::function<void(int)> chosen);
  /// The device drop-down: "System default", the devices, then the missing device when there is one.
  QComboBox* devices(const AppLocalizations& texts, const QString& key, const DeviceDropDown& menu,
                     std::function<void(std::optional<QString>)> change);
  /// Selectable chips in a row; the chosen one is reported, the stored value selects.
  QWidget* chips(const QString& rowKey, const std::vector<std::pair<QString, QString>>& chips, int selected,
                 std::function<void(int)> chosen);
  /// A drop-down made elsewhere, placed and sized like `menuBox`'s.
  void addMenu(QComboBox* menu);
  void add(QWidget* widget, int spaceAbove = 0);
  void addRow(QHBoxLayout* row, int spaceAbove = 0);

 private:
  const SettingsRows& rows_;
  QFrame* frame_;
  QVBoxLayout* column_;
};

/// The "Advanced" expander of a section: a chevron, the word and, while closed with changed
/// settings, their count.
QFrame* advancedRow(const SettingsRows& rows, const AppLocalizations& texts, const QString& id, bool open, int changed,
                    std::function<void()> onTap, QWidget* parent);

/// The strong filter's line: reads the state at start and once a second, and redraws only when
/// it changed. Takes no space without a text.
class StrongStateLine : public QLabel {
  Q_OBJECT

 public:
  StrongStateLine(const SettingsRows& rows, std::shared_ptr<const AppLocalizations> texts, NoiseFilter filter,
                  std::function<std::optional<StrongState>()> readState, base::Timers& timers,
                  QWidget* parent = nullptr);
  ~StrongStateLine() override;

  static constexpr int kPollMs = 1000;

 private:
  void read(bool force);
  void show();

  SettingsRows rows_;
  std::shared_ptr<const AppLocalizations> texts_;
  NoiseFilter filter_;
  std::function<std::optional<StrongState>()> readState_;
  base::Timers& timers_;
  base::TimerId poll_ = 0;
  std::optional<StrongState> state_;
};

}  // namespace tovrin::app
