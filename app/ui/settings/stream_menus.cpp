/*
 * Makes the drop-downs and the bitrate slider for the stream settings. Each menu goes through
 * menuOf, which ties labels to typed values by index and hands the picked value to the caller's
 * callback. The slider converts between kbps and positions in thousands of kbps. Nothing is stored
 * here: the caller passes the current value in, receives changes through callbacks, and places the
 * menus, which are created without a parent.
 */
#include "app/ui/settings/stream_menus.h"

#include "app/ui/stream/quality_controls.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/ui/settings/settings_base.h"

namespace tovrin::app {

namespace {

// The items and values are parallel lists, and values must be at least as long, since it is read
// at each item's index unchecked. A current value that is not listed shows the first entry without
// calling change.
template <typename T>
QComboBox* menuOf(const QString& key, const std::vector<std::pair<QString, QString>>& items,
                  const std::vector<T>& values, const T& current, std::function<void(T)> change) {
  auto* menu = new QComboBox;
  menu->setObjectName(key);
  int index = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    menu->addItem(items[i].first);
    // Each entry gets its own key built from the menu's, for example "stream-decoder-option-cpu".
    menu->setItemData(static_cast<int>(i), key + QStringLiteral("-option-") + items[i].second, kItemKeyRole);
    if (values[i] == current)
      index = static_cast<int>(i);
  }
  menu->setCurrentIndex(index);
  // The activated signal comes from a user's pick and not from setCurrentIndex, so showing the
  // stored value never reports a change. The list and callback are captured by copy because the
  // menu outlives this call.
  QObject::connect(menu, &QComboBox::activated, menu, [values, change](int i) {
    if (change && i >= 0 && i < static_cast<int>(values.size()))
      change(values[static_cast<std::size_t>(i)]);
  });
  return menu;
}

}  // namespace

QComboBox* sizeMenu(const AppLocalizations& t, const QString& key, std::optional<std::int64_t> maxHeight,
                    std::function<void(std::optional<std::int64_t>)> change) {
  const std::vector<std::int64_t> values = {0, 1440, 1080, 720};
  std::vector<std::pair<QString, QString>> items = {{t.text(TextKey::menuNativeSize), QStringLiteral("native")}};
  // Starts at 1 because the native size at index 0 already has its own label. A stored height
  // outside the list, such as 900, shows as native until the user picks an entry.
  for (std::size_t i = 1; i < values.size(); ++i)
    items.emplace_back(t.text(TextKey::menuHeight, QString::number(values[i])), QString::number(values[i]));
  // The menu works on integers; 0 stands for the native size and is passed on as null.
  return menuOf<std::int64_t>(key, items, values, maxHeight.value_or(0), [change](std::int64_t v) {
    if (change)
      change(v == 0 ? std::nullopt : std::optional<std::int64_t>(v));
  });
}

QComboBox* fpsMenu(const AppLocalizations& t, const QString& key, std::int64_t fps,
                   std::function<void(std::int64_t)> change) {
  // With 60 first, an unlisted rate such as 24 is shown as 60.
  const std::vector<std::int64_t> values = {60, 30};
  std::vector<std::pair<QString, QString>> items;
  for (auto v : values)
    items.emplace_back(t.text(TextKey::menuFps, QString::number(v)), QString::number(v));
  return menuOf<std::int64_t>(key, items, values, fps, std::move(change));
}

QComboBox* encoderMenu(const AppLocalizations& t, const QString& key, StreamEncoder encoder,
                       std::function<void(StreamEncoder)> change, bool processorAvailable) {
  const std::vector<StreamEncoder> values = {StreamEncoder::auto_, StreamEncoder::x264};
  // Without the processor encoder the menu shows the graphics card even if x264 is stored; the
  // stored choice stays as it is, since change runs only on a pick.
  auto* menu = menuOf<StreamEncoder>(key,
                                     {{t.text(TextKey::menuGraphicsCard), QStringLiteral("auto")},
                                      {t.text(TextKey::menuProcessor), QStringLiteral("x264")}},
                                     values, processorAvailable ? encoder : StreamEncoder::auto_, std::move(change));
  // Row 1 is the processor entry, so it has to stay second in both lists above.
  if (!processorAvailable)
    menu->setItemData(1, 0, Qt::UserRole - 1);  // the item's flags: disabled
  return menu;
}

QComboBox* decoderMenu(const AppLocalizations& t, StreamDecoder decoder, std::function<void(StreamDecoder)> change) {
  const std::vector<StreamDecoder> values = {StreamDecoder::auto_, StreamDecoder::cpu};
  return menuOf<StreamDecoder>(QStringLiteral("stream-decoder"),
                               {{t.text(TextKey::menuGraphicsCard), QStringLiteral("auto")},
                                {t.text(TextKey::menuProcessor), QStringLiteral("cpu")}},
                               values, decoder, std::move(change));
}

StepSlider* kbpsSlider(SettingsCard& card, std::shared_ptr<const AppLocalizations> texts, const QString& key,
                       std::int64_t kbps, std::function<void(std::int64_t)> change,
                       std::function<void(std::int64_t)> dragEnd) {
  // Rounds to whole thousands, then clamps: position 12.5 gives 13000, and nothing outside 2000 to
  // 30000 reaches the callbacks.
  const auto toKbps = [](double position) {
    return std::clamp<std::int64_t>(std::llround(position) * 1000, 2000, 30000);
  };
  // A stored value beyond the range is shown at the nearest end, so 50000 sits at 30. The 28 steps
  // from 2 to 30 are 1000 kbps each.
  const double position = std::clamp(static_cast<double>(kbps) / 1000.0, 2.0, 30.0);
  return card.sliderRow(
      key, 2, 30, 28, position, key + QStringLiteral("-label"),
      [texts, toKbps](double v) { return mbpsLabel(*texts, toKbps(v)); },
      [dragEnd, toKbps](double v) {
        if (dragEnd)
          dragEnd(toKbps(v));
      },
      [change, toKbps](double v) {
        if (change)
          change(toKbps(v));
      });
}

}  // namespace tovrin::app
