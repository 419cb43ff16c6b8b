/*
 * Builds the menus and the bitrate slider with which a user picks stream quality. Each builder
 * fills its control, selects the stored value and only then connects its signal, so building a
 * control never reports a change. The menus report through `activated`, which fires for a user's
 * pick but not for a selection set in code. The slider counts in tenths of Mbit/s, and two small
 * functions convert between its positions and kbit/s.
 */
#include "app/ui/stream/quality_controls.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QStandardItemModel>

#include <algorithm>
#include <cmath>

namespace tovrin::app {

namespace {

QComboBox* menu(const QString& key, QWidget* parent) {
  auto* box = new QComboBox(parent);
  box->setObjectName(key);
  return box;
}

// The value goes into the default user role, which `findData()` and `itemData()` read back, and
// the key into a role of its own. The key starts with the box's object name, so the name has to be
// set first: a box named "fps" and the word "30" give "fps-option-30".
void addOption(QComboBox* box, const QString& text, const QVariant& value, const QString& word) {
  box->addItem(text, value);
  box->setItemData(box->count() - 1, box->objectName() + QStringLiteral("-option-") + word, kOptionKeyRole);
}

// A value that no entry carries gives -1 and falls back to the first entry, so the order of the
// options also decides the default: a stored 45 fps shows as 60.
void selectValue(QComboBox* box, const QVariant& value) {
  const int i = box->findData(value);
  box->setCurrentIndex(i >= 0 ? i : 0);
}

}  // namespace

QComboBox* sizeMenu(const AppLocalizations& texts, const QString& key, std::optional<std::int64_t> height,
                    std::function<void(std::optional<std::int64_t>)> onChange, QWidget* parent) {
  QComboBox* box = menu(key, parent);
  // Native carries an invalid variant, which the handler below turns back into `nullopt`.
  addOption(box, texts.text(TextKey::streamNativeOption), QVariant(), QStringLiteral("native"));
  for (const int h : {1440, 1080, 720})
    addOption(box, QStringLiteral("%1p").arg(h), QVariant(qint64{h}), QString::number(h));
  // A height outside the list, such as 900, shows as native. `onChange` is not called for that, so
  // the caller's stored height stays as it was until the user picks.
  selectValue(box, height ? QVariant(qint64{*height}) : QVariant());
  // The box is also the context object, so the connection ends with it and the captured pointer
  // can't outlive it. Picking the entry already shown reports it again.
  QObject::connect(box, &QComboBox::activated, box, [box, onChange](int i) {
    const QVariant v = box->itemData(i);
    onChange(v.isValid() ? std::optional<std::int64_t>(v.toLongLong()) : std::nullopt);
  });
  return box;
}

QComboBox* fpsMenu(const AppLocalizations& texts, const QString& key, std::int64_t fps,
                   std::function<void(std::int64_t)> onChange, QWidget* parent) {
  QComboBox* box = menu(key, parent);
  for (const int r : {60, 30})
    addOption(box, texts.text(TextKey::streamFpsOption, QString::number(r)), QVariant(qint64{r}), QString::number(r));
  selectValue(box, QVariant(qint64{fps}));
  QObject::connect(box, &QComboBox::activated, box, [box, onChange](int i) {
    const QVariant v = box->itemData(i);
    if (v.isValid())
      onChange(v.toLongLong());
  });
  return box;
}

QComboBox* encoderMenu(const AppLocalizations& texts, const QString& key, StreamEncoder current,
                       std::function<void(StreamEncoder)> onChange, bool x264Available, QWidget* parent,
                       std::optional<bool> hardware) {
  QComboBox* box = menu(key, parent);
  // Without a hardware encoder the automatic choice is the processor: only that is offered.
  const bool gpu = hardware.value_or(true);
  // No probe result counts as having the hardware, so both choices are offered until a probe says
  // otherwise.
  if (gpu) {
    addOption(box, texts.text(TextKey::streamGpuOption), QVariant(int(StreamEncoder::auto_)), QStringLiteral("auto"));
  }
  addOption(box, texts.text(TextKey::streamCpuOption), QVariant(int(StreamEncoder::x264)), QStringLiteral("x264"));
  if (!x264Available) {
    // The row is found as the last one, so this has to follow directly after the processor option
    // is added.
    if (auto* model = qobject_cast<QStandardItemModel*>(box->model()))
      model->item(box->count() - 1)->setEnabled(false);
  }
  // The whole `||` expression is the condition. With a graphics card, a stored x264 shows as x264
  // only while it is available, and other values show as auto; without one, x264 is the only entry
  // there is to select.
  const StreamEncoder shown =
      !gpu || (current == StreamEncoder::x264 && x264Available) ? StreamEncoder::x264 : StreamEncoder::auto_;
  selectValue(box, QVariant(int(shown)));
  QObject::connect(box, &QComboBox::activated, box, [box, onChange](int i) {
    const QVariant v = box->itemData(i);
    if (v.isValid())
      onChange(static_cast<StreamEncoder>(v.toInt()));
  });
  return box;
}

QComboBox* decoderMenu(const AppLocalizations& texts, StreamDecoder current,
                       std::function<void(StreamDecoder)> onChange, QWidget* parent, std::optional<bool> hardware) {
  QComboBox* box = menu(QStringLiteral("stream-decoder"), parent);
  box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // As with the encoder: without graphics-card decoding the processor is all there is to choose.
  const bool gpu = hardware.value_or(true);
  if (gpu) {
    addOption(box, texts.text(TextKey::streamGpuOption), QVariant(int(StreamDecoder::auto_)), QStringLiteral("auto"));
  }
  addOption(box, texts.text(TextKey::streamCpuOption), QVariant(int(StreamDecoder::cpu)), QStringLiteral("cpu"));
  // Without graphics-card decoding a stored auto is shown as the processor, since the auto entry
  // was not added.
  selectValue(box, QVariant(int(!gpu || current == StreamDecoder::cpu ? StreamDecoder::cpu : StreamDecoder::auto_)));
  QObject::connect(box, &QComboBox::activated, box, [box, onChange](int i) {
    const QVariant v = box->itemData(i);
    if (v.isValid())
      onChange(static_cast<StreamDecoder>(v.toInt()));
  });
  return box;
}

QString mbpsLabel(const AppLocalizations& texts, std::int64_t kbps) {
  return texts.text(TextKey::streamMbpsLabel, QString::number(std::llround(static_cast<double>(kbps) / 1000.0)));
}

// Division drops what is below 100 kbit/s, so 16550 sits at 165. The clamp runs before the cast,
// so a huge rate can't overflow the int: 1500 gives 20 and 45000 gives 300.
int kbpsSliderPosition(std::int64_t kbps) {
  return static_cast<int>(std::clamp<std::int64_t>(kbps / 100, 20, 300));
}

// Reports whole Mbit/s, halves rounded up: position 165 is 16.5 and gives 17000, 164 gives 16000.
// A rate of 16500 therefore doesn't survive the trip to the slider and back.
std::int64_t kbpsOfSliderPosition(int position) {
  return std::clamp<std::int64_t>(std::lround(position / 10.0) * 1000, 2000, 30000);
}

QWidget* kbpsSlider(const AppLocalizations& texts, const QString& key, std::int64_t kbps,
                    std::function<void(std::int64_t)> onChange, const std::optional<QString>& caption,
                    std::function<void(std::int64_t)> onChangeEnd, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  if (caption)
    layout->addWidget(new QLabel(*caption, row));
  auto* slider = new QSlider(Qt::Horizontal, row);
  slider->setObjectName(key);
  slider->setAccessibleName(caption.value_or(texts.text(TextKey::qualityUploadLabel)));
  // 320 wide where there is room; narrower in a narrow pane rather than pushing it sideways.
  slider->setMinimumWidth(120);
  slider->setMaximumWidth(320);
  slider->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Has to match the clamp in `kbpsSliderPosition()`. A step of 10 is 1 Mbit/s, so a key press
  // always moves the rounded rate unless it meets an end.
  slider->setRange(20, 300);
  slider->setSingleStep(10);
  slider->setPageStep(10);
  slider->setValue(kbpsSliderPosition(kbps));
  auto* label = new QLabel(mbpsLabel(texts, kbps), row);
  label->setObjectName(key + QStringLiteral("-label"));
  layout->addWidget(slider, 1);
  layout->addWidget(label);
  layout->addStretch(0);
  // Only the address is kept for later label updates, so `texts` has to outlive the slider.
  const AppLocalizations* t = &texts;
  // Fires throughout a drag, and neighbouring positions can report the same rate: 166 and 167 both
  // give 17000.
  QObject::connect(slider, &QSlider::valueChanged, slider, [t, slider, label, onChange, onChangeEnd](int v) {
    const std::int64_t k = kbpsOfSliderPosition(v);
    label->setText(mbpsLabel(*t, k));
    onChange(k);
    // A key or a click on the groove is a whole move: it ends at once.
    if (onChangeEnd && !slider->isSliderDown())
      onChangeEnd(k);
  });
  // During a drag the handler above holds back `onChangeEnd`; the release reports the final rate
  // once.
  if (onChangeEnd) {
    QObject::connect(slider, &QSlider::sliderReleased, slider,
                     [slider, onChangeEnd] { onChangeEnd(kbpsOfSliderPosition(slider->value())); });
  }
  return row;
}

}  // namespace tovrin::app
