/*
 * Builds the rows of a settings page from Qt widgets and turns their signals into plain callbacks.
 * SettingsRows makes styled labels and buttons, and SettingsCard stacks them in a column whose
 * gaps it adds itself. Stored values are put into a control before its signal is connected, so
 * building a page reports nothing back. The callbacks capture what they need and not the card,
 * which may go away once its rows exist; Qt's parent tree then holds the widgets. StrongStateLine
 * stands apart: it polls its state through a timer and has to cancel that timer when it ends.
 */
#include "app/ui/settings/settings_base.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLayout>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/ui/widgets/flow_row.h"
#include "app/ui/widgets/hover_row.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/info_tip.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_bits.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

namespace {
constexpr char32_t kChevronDown = 0xE06D;

// A switch whose text wraps under a narrow card instead of widening the card: a long line (the
// Ukrainian taskbar one) would otherwise push the whole section sideways.
class WrappingSwitch final : public QCheckBox {
 public:
  // Without the height-for-width flag in the size policy, a layout would not ask heightForWidth()
  // and wrapped lines would be cut off.
  explicit WrappingSwitch(const QString& text) : QCheckBox(text) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }

  // Asks for the width of the whole text on one line; a layout may give less, down to
  // minimumSizeHint().
  QSize sizeHint() const override {
    const QSize one = QCheckBox::sizeHint();
    return {one.width(), heightForWidth(one.width())};
  }
  // Lets the switch shrink to its indicator plus eight letters M, or to its one-line width when
  // that is smaller, so a short text does not claim more than it needs.
  QSize minimumSizeHint() const override {
    const QSize one = QCheckBox::sizeHint();
    const int word = fontMetrics().horizontalAdvance(QStringLiteral("MMMMMMMM"));
    return {std::min(one.width(), indicatorWidth() + word), QCheckBox::minimumSizeHint().height()};
  }
  bool hasHeightForWidth() const override { return true; }
  // Keeps the style's padding around the text, which is the one-line hint less the font height.
  // With a hint of 24 and a font height of 16, two lines of 32 need 32 + 24 - 16 = 40, and one
  // line comes back to 24.
  int heightForWidth(int width) const override {
    const QRect text = textRect(width);
    const int lines = fontMetrics().boundingRect(text, Qt::TextWordWrap, plainText()).height();
    return std::max(QCheckBox::sizeHint().height(), lines + QCheckBox::sizeHint().height() - fontMetrics().height());
  }

 protected:
  // The card's layout may have sized the row before the final font came: the row asks again
  // for the height its lines need at the width it got.
  void resizeEvent(QResizeEvent* event) override {
    QCheckBox::resizeEvent(event);
    const int wanted = heightForWidth(width());
    // Set only on a difference, since a new minimum height makes the layout run again. It goes
    // down too: a wider row that needs fewer lines gives the height back.
    if (minimumHeight() != wanted)
      setMinimumHeight(wanted);
  }
  // The style draws the indicator from an option whose text is cleared, and the text is then drawn
  // here with word wrap. Only the local option loses its text; the widget's own text() stays.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QStyleOptionButton opt;
    initStyleOption(&opt);
    const QString text = plainText();
    opt.text.clear();
    style()->drawControl(QStyle::CE_CheckBox, &opt, &p, this);
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    p.setFont(font());
    p.drawText(textRect(width()), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignVCenter, text);
  }

 private:
  // A button's text writes a literal ampersand as "&&". drawText without a mnemonic flag would
  // show both, so "Keys && mouse" is measured and drawn as "Keys & mouse".
  QString plainText() const { return text().replace(QStringLiteral("&&"), QStringLiteral("&")); }
  // Where the style starts the text beside the indicator. The rectangle is a fixed, roomy one, so
  // the answer does not depend on the widget's present size and the size hints can use it before
  // layout.
  int indicatorWidth() const {
    QStyleOptionButton opt;
    initStyleOption(&opt);
    opt.text.clear();
    opt.rect = QRect(0, 0, 1000, 100);
    return style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, this).left();
  }
  // At least 1 wide and one line high, so that measuring stays valid for a width smaller than the
  // indicator.
  QRect textRect(int width) const {
    const int left = indicatorWidth();
    return {left, 0, std::max(1, width - left), std::max(height(), fontMetrics().height())};
  }
};

}  // namespace

// At least one step, because valueAt() divides by the count; `max` must differ from `min`, because
// positionOf() divides by the span. The value is set before the signals are connected, so the
// start position is not reported.
StepSlider::StepSlider(double min, double max, int steps, double value, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), min_(min), max_(max), steps_(std::max(1, steps)) {
  setRange(0, steps_);
  setSingleStep(1);
  setPageStep(1);
  setValue(positionOf(value));
  connect(this, &QSlider::sliderMoved, this, [this](int position) {
    if (onDrag)
      onDrag(valueAt(position));
  });
  // The one commit of a drag, taken from the position where the handle was let go.
  connect(this, &QSlider::sliderReleased, this, [this] {
    if (onCommit)
      onCommit(valueAt(sliderPosition()));
  });
  // Keys and clicks on the groove move the value without a drag: those apply at once.
  connect(this, &QSlider::valueChanged, this, [this](int position) {
    // With tracking on, Qt's default, valueChanged also fires during a drag; returning here keeps
    // the commit for the release. A setValue() from code outside a drag does pass and runs both
    // callbacks.
    if (isSliderDown())
      return;
    if (onDrag)
      onDrag(valueAt(position));
    if (onCommit)
      onCommit(valueAt(position));
  });
}

// The last position returns `max_` itself, so the top end carries no rounding error. From 0 to 2
// in 8 steps, position 3 gives 2 * 3 / 8 = 0.75.
double StepSlider::valueAt(int position) const {
  const int p = std::clamp(position, 0, steps_);
  if (p == steps_)
    return max_;
  return min_ + (max_ - min_) * p / steps_;
}

int StepSlider::positionOf(double value) const {
  if (!std::isfinite(value))
    return 0;
  const double f = (value - min_) / (max_ - min_) * steps_;
  return std::clamp(static_cast<int>(std::lround(f)), 0, steps_);
}

// The first match wins, so keys should be unique within a menu.
int itemIndexByKey(const QComboBox& menu, const QString& key) {
  for (int i = 0; i < menu.count(); ++i) {
    if (menu.itemData(i, kItemKeyRole).toString() == key)
      return i;
  }
  return -1;
}

int SettingsRows::px(double logical) const {
  return metrics_.px(logical);
}

// Labels wrap by default; a caller that wants a single line turns that off afterwards, as
// sliderRow() does for its value.
QLabel* SettingsRows::text(const QString& text, double size, const QColor& color, const QString& key) const {
  auto* label = plainLabel(text);
  label->setWordWrap(true);
  applyStyle(label, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).sized(size).colored(color));
  if (!key.isEmpty())
    label->setObjectName(key);
  return label;
}

QPushButton* SettingsRows::button(const QString& kind, const QString& text, const QString& key) const {
  auto* b = new QPushButton(escapeMnemonic(text));
  b->setProperty("kind", kind);
  if (!key.isEmpty())
    b->setObjectName(key);
  return b;
}

void SettingsRows::touchStyle(QPushButton* button) const {
  if (touch_)
    button->setMinimumHeight(metrics_.px(48));
}

void SettingsRows::capturingStyle(QPushButton* button) const {
  button->setProperty("capturing", true);
  button->setStyleSheet(QStringLiteral("QPushButton { color: #34D399; border: 1px solid #34D399; }"));
}

// Not a widget itself: it fills `frame_` and never deletes it, so without a parent the frame
// belongs to the caller. `rows` is kept by reference and must outlive the card.
SettingsCard::SettingsCard(const SettingsRows& rows, QWidget* parent) : rows_(rows), frame_(new QFrame(parent)) {
  frame_->setProperty("settingsCard", true);
  frame_->setAttribute(Qt::WA_StyledBackground);
  column_ = new QVBoxLayout(frame_);
  const int m = rows_.px(16);
  column_->setContentsMargins(m, m, m, m);
  // No spacing from the layout, so the gap between rows is exactly the `spaceAbove` passed to
  // add() or addRow().
  column_->setSpacing(0);
  column_->setAlignment(Qt::AlignTop);
}

// The first row gets no gap, whatever it asks for: a label() that opens a card sits at the margin,
// not 16 below it. The gap is a layout item of its own and stays when the widget is hidden.
void SettingsCard::add(QWidget* widget, int spaceAbove) {
  if (spaceAbove > 0 && column_->count() > 0)
    column_->addSpacing(rows_.px(spaceAbove));
  column_->addWidget(widget);
}

void SettingsCard::addRow(QHBoxLayout* row, int spaceAbove) {
  if (spaceAbove > 0 && column_->count() > 0)
    column_->addSpacing(rows_.px(spaceAbove));
  column_->addLayout(row);
}

QLabel* SettingsCard::title(const QString& text, const QString& key) {
  auto* l = plainLabel(text);
  l->setWordWrap(true);
  applyStyle(l, rows_.metrics(), TovrinTextStyle::of(TextRole::bodyMedium).sized(13).strong().bright());
  if (!key.isEmpty())
    l->setObjectName(key);
  add(l);
  return l;
}

QLabel* SettingsCard::label(const QString& text, const QString& key) {
  auto* l = rows_.text(text, 13, palette::soft, key);
  add(l, 16);
  return l;
}

// The label's minimum width is its text width plus 2, capped at 320 logical pixels. At scale 1 a
// caption 120 wide gets 122 and stays on one line, while one 500 wide gets 320 and may wrap.
QWidget* SettingsCard::labelWithTip(const QString& text, const QString& tip, const QString& tipKey) {
  auto* row = new QWidget;
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(rows_.px(4));
  auto* l = rows_.text(text, 13, palette::soft);
  // A wrapping label beside a stretch asks for little width and wraps early: a short caption
  // keeps its one line, a long one still wraps in a narrow pane.
  l->setMinimumWidth(std::min(l->fontMetrics().horizontalAdvance(text) + 2, rows_.px(320)));
  h->addWidget(l);
  auto* info = new InfoTip(tip);
  if (!tipKey.isEmpty())
    info->setObjectName(tipKey);
  h->addWidget(info);
  h->addStretch(1);
  add(row, 16);
  return row;
}

QLabel* SettingsCard::hint(const QString& text, const QString& key) {
  auto* l = rows_.text(text, 12, palette::dim, key);
  add(l, 2);
  return l;
}

QLabel* SettingsCard::line(const QString& text, const QColor& color, const QString& key, double size) {
  auto* l = rows_.text(text, size, color, key);
  add(l, 4);
  return l;
}

QCheckBox* SettingsCard::switchRow(const QString& key, const QString& text, bool value,
                                   std::function<void(bool)> change) {
  auto* s = new WrappingSwitch(escapeMnemonic(text));
  s->setObjectName(key);
  s->setProperty("kind", QStringLiteral("switch"));
  // Before the connect below, so the stored value does not come back as a change.
  s->setChecked(value);
  s->setEnabled(static_cast<bool>(change));
  if (change) {
    QObject::connect(s, &QCheckBox::toggled, s, [change](bool on) { change(on); });
  }
  add(s, 8);
  return s;
}

StepSlider* SettingsCard::sliderRow(const QString& key, double min, double max, int steps, double value,
                                    const QString& valueKey, std::function<QString(double)> valueText,
                                    std::function<void(double)> commit, std::function<void(double)> drag) {
  auto* h = new QHBoxLayout;
  h->setSpacing(rows_.px(12));
  auto* slider = new StepSlider(min, max, steps, value);
  slider->setObjectName(key);
  slider->setMaximumWidth(rows_.px(320));
  slider->setMinimumWidth(rows_.px(160));
  // Shows the value of the slider's step, not the raw `value`: 0.6 on a range of 0 to 1 in 4 steps
  // reads as 0.5. `valueText` is called right here and must not be empty; `commit` and `drag` may
  // be.
  auto* text = rows_.text(valueText(slider->current()), 13, palette::soft, valueKey);
  text->setWordWrap(false);
  // StepSlider calls this for key and groove steps too, so the text follows those as well. The
  // label is captured as a plain pointer: it shares the slider's row and must live as long as the
  // slider.
  slider->onDrag = [text, valueText, drag](double v) {
    text->setText(valueText(v));
    if (drag)
      drag(v);
  };
  slider->onCommit = std::move(commit);
  h->addWidget(slider, 1);
  h->addWidget(text);
  h->addStretch(0);
  addRow(h, 6);
  return slider;
}

QComboBox* SettingsCard::menuBox(const QString& key, const std::vector<std::pair<QString, QString>>& entries,
                                 int current, std::function<void(int)> chosen) {
  auto* menu = new QComboBox;
  menu->setObjectName(key);
  for (const auto& [text, itemKey] : entries) {
    menu->addItem(text);
    menu->setItemData(menu->count() - 1, itemKey, kItemKeyRole);
  }
  menu->setCurrentIndex(current);
  // `activated` fires for the user's choice and not for setCurrentIndex(), so showing the stored
  // entry reports nothing. Picking the entry already shown is reported again.
  QObject::connect(menu, &QComboBox::activated, menu, [chosen](int index) {
    if (chosen)
      chosen(index);
  });
  addMenu(menu);
  return menu;
}

void SettingsCard::addMenu(QComboBox* menu) {
  // 420 wide where the pane has the room, narrower beside the people column: a fixed width
  // would push the card past the pane's edge. Long entries end in an ellipsis.
  menu->setMaximumWidth(rows_.px(420));
  menu->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The size hint comes from 12 characters instead of the longest entry, so a long device name
  // does not widen the card.
  menu->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  menu->setMinimumContentsLength(12);
  menu->setFont(styleFont(rows_.metrics(), TovrinTextStyle::of(TextRole::bodyMedium).sized(14).soft()));
  add(menu, 6);
}

// `entries` and `values` grow in step, so a menu index finds its device id; index 0 is the system
// default and reports no id. With devices A and B and B selected, `current` is 2. If C is selected
// and has a missing label, it is added at index 3 and reports its own id. A selected id that is
// not listed and has no missing label shows the default.
QComboBox* SettingsCard::devices(const AppLocalizations& texts, const QString& key, const DeviceDropDown& model,
                                 std::function<void(std::optional<QString>)> change) {
  std::vector<std::pair<QString, QString>> entries;
  std::vector<std::optional<QString>> values;
  entries.emplace_back(texts.text(TextKey::settingsSystemDefault), key + QStringLiteral("-option-default"));
  values.emplace_back(std::nullopt);
  int current = 0;
  for (const auto& d : model.devices) {
    entries.emplace_back(d.label.isEmpty() ? d.id : d.label, key + QStringLiteral("-option-") + d.id);
    values.emplace_back(d.id);
    if (model.selected == d.id)
      current = static_cast<int>(values.size()) - 1;
  }
  if (model.missingLabel && model.selected) {
    entries.emplace_back(*model.missingLabel, key + QStringLiteral("-option-missing"));
    values.emplace_back(model.selected);
    current = static_cast<int>(values.size()) - 1;
  }
  // Captures a copy of `values`, since the local vector is gone by the time the user picks.
  auto* menu = menuBox(key, entries, current, [values, change](int index) {
    if (change && index >= 0 && index < static_cast<int>(values.size()))
      change(values[static_cast<std::size_t>(index)]);
  });
  return menu;
}

QWidget* SettingsCard::chips(const QString& rowKey, const std::vector<std::pair<QString, QString>>& chips, int selected,
                             std::function<void(int)> chosen) {
  auto* row = new QWidget;
  if (!rowKey.isEmpty())
    row->setObjectName(rowKey);
  auto* h = new FlowRow(row, rows_.px(8));
  for (int i = 0; i < static_cast<int>(chips.size()); ++i) {
    auto* chip = rows_.button(QStringLiteral("chip"), chips[static_cast<std::size_t>(i)].first,
                              chips[static_cast<std::size_t>(i)].second);
    chip->setCheckable(true);
    chip->setChecked(i == selected);
    rows_.touchStyle(chip);
    // A click toggles the chip, and so does a screen reader's only action on it: both choose. The
    // page rebuilds from the stored value; until then the chip keeps its old state.
    QObject::connect(chip, &QPushButton::toggled, chip, [chip, i, selected, chosen] {
      {
        // Without the blocker, putting the state back would emit toggled again and `chosen` would
        // run twice. The inner scope ends the block before `chosen` runs, so the blocker no longer
        // touches the chip if that call rebuilds the page. With chip 0 selected, a click on chip 2
        // unchecks it again and reports 2; a click on chip 0 checks it again and reports 0.
        const QSignalBlocker quiet(chip);
        chip->setChecked(i == selected);
      }
      if (chosen)
        chosen(i);
    });
    h->addWidget(chip);
  }
  add(row, 8);
  return row;
}

// Draws the `open` it is given and does not flip it on a tap: `onTap` has to change the stored
// state and have the row built again.
QFrame* advancedRow(const SettingsRows& rows, const AppLocalizations& texts, const QString& id, bool open, int changed,
                    std::function<void()> onTap, QWidget* parent) {
  auto* row = new HoverRow(parent);
  row->setObjectName(QStringLiteral("settings-advanced-") + id);
  row->setAccessibleName(texts.text(TextKey::settingsAdvanced));
  row->setProperty("expanded", open);
  row->setMinimumHeight(rows.px(rows.touch() ? 48 : 36));
  row->setCursor(Qt::PointingHandCursor);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(rows.px(4), 0, rows.px(4), 0);
  h->setSpacing(rows.px(6));
  h->addWidget(iconLabel(rows.metrics(), open ? kChevronDown : icon::chevronRight, 16, palette::soft));
  h->addWidget(rows.text(texts.text(TextKey::settingsAdvanced), 13, palette::soft));
  if (!open && changed > 0) {
    auto* count = rows.text(texts.settingsAdvancedChanged(changed), 13, palette::dim,
                            QStringLiteral("settings-advanced-") + id + QStringLiteral("-changed"));
    count->setWordWrap(false);
    h->addWidget(count);
  }
  h->addStretch(1);
  row->onTap = std::move(onTap);
  return row;
}

// `rows` is copied and the texts are shared, but `timers` is kept by reference and must outlive
// this label.
StrongStateLine::StrongStateLine(const SettingsRows& rows, std::shared_ptr<const AppLocalizations> texts,
                                 NoiseFilter filter, std::function<std::optional<StrongState>()> readState,
                                 base::Timers& timers, QWidget* parent)
    : QLabel(parent),
      rows_(rows),
      texts_(std::move(texts)),
      filter_(filter),
      readState_(std::move(readState)),
      timers_(timers) {
  setObjectName(QStringLiteral("strong-state"));
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  // Forced, because `state_` starts empty: a first reading that is also empty would count as
  // unchanged, and show() would not get to hide the label.
  read(true);
  poll_ = timers_.start_repeating(kPollMs, [this] { read(false); });
}

// The repeating timer's callback holds `this`, so it must not run after the label is gone.
StrongStateLine::~StrongStateLine() {
  timers_.cancel(poll_);
}

// A missing reader counts as an empty state. The new state is stored before show(), which draws
// from `state_`.
void StrongStateLine::read(bool force) {
  const auto state = readState_ ? readState_() : std::nullopt;
  if (!force && state == state_)
    return;
  state_ = state;
  show();
}

// Hides QWidget::show() by name, so visibility goes through setVisible() here. Without a line the
// label is hidden and keeps its old text and style until the next line replaces them.
void StrongStateLine::show() {
  const auto line = strongLine(*texts_, filter_, state_);
  setVisible(line.has_value());
  if (!line)
    return;
  setText(line->text);
  applyStyle(
      this, rows_.metrics(),
      TovrinTextStyle::of(TextRole::bodyMedium).sized(12).colored(line->warning ? palette::amber : palette::dim));
}

}  // namespace tovrin::app
