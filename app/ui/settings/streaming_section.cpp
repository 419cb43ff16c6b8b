// The Streaming section: the own stream, watching, recording, and behind "Advanced" the stream
// quality. Each change copies the current stream settings with one field changed.

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/controller/app_controller.h"
#include "app/controller/controller_preferences.h"
#include "app/controller/session_services.h"
#include "app/l10n/formatting.h"
#include "app/platform/record_folders.h"
#include "app/state/world_model.h"
#include "app/stream/live.h"
#include "app/ui/settings/settings_section.h"
#include "app/ui/stream/quality_controls.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

namespace {

// Builds the streaming settings as a column of cards, filled from one copy of the stored stream
// settings taken when the section is built. A changed control makes a copy with its own field
// replaced and hands it to the controller's preferences. Slider values still being dragged wait in
// the settings context, so a page rebuilt during a drag can show them before they are stored. The
// callbacks run long after the build, so they hold the controller through a QPointer, and the
// folder picker's answer also checks that the page is alive before it touches the context.
const std::int64_t kCaps[] = {10, 25, 50, 100, 250, 0};

// Without a folder service, done runs at once with no folder. The caller reads an empty answer as
// "change nothing", so it needs no separate case for a missing picker.
void pickFolder(SettingsContext& ctx, const QString& initial, std::function<void(std::optional<QString>)> done) {
  if (ctx.in.recordFolders) {
    ctx.in.recordFolders->pick(initial, std::move(done));
  } else {
    done(std::nullopt);
  }
}

// Takes the settings copy and the setter from streamingSection, so its switches store through the
// same path as the other cards. The folder choice is the exception and reads the settings afresh
// when the picker answers.
void recording(SettingsContext& ctx, QVBoxLayout* column, const StreamSettings& s,
               const std::function<void(StreamSettings)>& set) {
  auto& c = ctx.controller();
  const auto& t = ctx.t();
  const bool supported = c.world()->recordingSupported;
  // The flag, not the folder, records that the lookup was done: the lookup may yield nothing, and
  // testing the folder would then ask again on each rebuild.
  if (!ctx.defaultFolderLooked && ctx.in.recordFolders) {
    ctx.defaultFolderLooked = true;
    ctx.defaultFolder = ctx.in.recordFolders->defaultFolder();
  }
  // A folder the user picked wins over the default. With neither, the path line is empty and the
  // open button is disabled.
  const std::optional<QString> folder = s.recordFolder ? s.recordFolder : ctx.defaultFolder;

  SettingsCard card(ctx.rows, nullptr);
  card.title(t.text(TextKey::streamRecording));
  // Stays empty where recording is unsupported, so the switch gets no handler that could store a
  // change. It then shows off even if the stored value is on, and that value is kept.
  std::function<void(bool)> onRecord;
  if (supported)
    onRecord = [s, set](bool on) { set(s.copyWith({.record = on})); };
  card.switchRow(QStringLiteral("stream-record"), t.text(TextKey::streamRecordSwitch), supported && s.record, onRecord);
  if (!supported)
    card.hint(t.text(TextKey::streamRecordUnsupported), QStringLiteral("stream-record-unsupported"));
  card.label(t.text(TextKey::streamFolder));
  auto* path = ctx.rows.text(folder.value_or(QString()), 13, palette::soft, QStringLiteral("stream-record-folder"));
  // No wrapping, and a horizontal policy that ignores the text's own width: a long path would
  // otherwise grow in height or push the whole card wider.
  path->setWordWrap(false);
  path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  card.add(path, 4);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(ctx.rows.px(8));
  auto* change = ctx.rows.button(QStringLiteral("outlined"), t.text(TextKey::streamFolderChange),
                                 QStringLiteral("stream-record-folder-change"));
  auto* open = ctx.rows.button(QStringLiteral("outlined"), t.text(TextKey::streamFolderOpen),
                               QStringLiteral("stream-record-folder-open"));
  ctx.rows.touchStyle(change);
  ctx.rows.touchStyle(open);
  open->setEnabled(folder.has_value());
  SettingsContext* state = &ctx;
  QPointer<AppController> controller(&c);
  QObject::connect(change, &QPushButton::clicked, change, [state, folder, controller] {
    // Copied out before the picker opens, because the context may be gone when the answer arrives.
    // The answer must call alive first and only then read through state.
    auto alive = state->alive;
    pickFolder(*state, folder.value_or(QString()), [state, alive, controller](std::optional<QString> chosen) {
      if (!chosen || !alive() || !controller)
        return;
      // The settings as they are now: a change made while the picker was open stays.
      const auto now = controller->settings()->streaming;
      // Picking the default folder stores null instead of its path. The setting then goes on
      // following the default, and the open button goes on treating the folder as not custom.
      const bool isDefault = state->defaultFolder && *chosen == *state->defaultFolder;
      controller->prefs().setStreamSettings(
          now.copyWith({.recordFolder = isDefault ? Nullable<QString>(std::nullopt) : Nullable<QString>(*chosen)}));
    });
  });
  // The click handler gets copies of the folder and the custom flag as they were at build time, so
  // it opens the path that this card displays.
  RecordFolders* folders = ctx.in.recordFolders;
  const bool custom = s.recordFolder.has_value();
  QObject::connect(open, &QPushButton::clicked, open, [folders, folder, custom] {
    // The default folder may not exist yet; a folder the user picked is never made.
    if (folders && folder)
      folders->open(*folder, !custom);
  });
  buttons->addWidget(change);
  buttons->addWidget(open);
  buttons->addStretch(1);
  card.addRow(buttons, 8);

  card.switchRow(QStringLiteral("stream-record-voices"), t.text(TextKey::streamRecordVoices), s.recordVoices,
                 [s, set](bool on) { set(s.copyWith({.recordVoices = on})); });
  card.switchRow(QStringLiteral("stream-record-mic"), t.text(TextKey::streamRecordMic), s.recordMic,
                 [s, set](bool on) { set(s.copyWith({.recordMic = on})); });
  card.label(t.text(TextKey::streamKeepAtMost));
  std::vector<std::pair<QString, QString>> caps;
  // Index 2, the 50 GB entry, is shown when the stored cap matches nothing in the table. A stored
  // 100 selects index 3, and a stored 0, the entry without a limit, selects index 5.
  int current = 2;
  // The 6 here and in the handler below is the length of kCaps. Adding or removing a cap means
  // changing both.
  for (int i = 0; i < 6; ++i) {
    const auto gb = kCaps[i];
    caps.emplace_back(gb == 0 ? t.text(TextKey::streamCapNone) : t.text(TextKey::streamCapGb, QString::number(gb)),
                      QStringLiteral("stream-record-cap-option-") + QString::number(gb));
    if (gb == s.recordCapGb)
      current = i;
  }
  // The menu's index is the index into kCaps, so both must keep the same order. An index outside
  // the table, such as -1 for no selection, is dropped before it is used to read the array.
  card.menuBox(QStringLiteral("stream-record-cap"), caps, current, [s, set](int i) {
    if (i >= 0 && i < 6)
      set(s.copyWith({.recordCapGb = kCaps[i]}));
  });
  card.hint(t.text(TextKey::streamRecordHint));
  if (s.recordVoices)
    card.hint(t.text(TextKey::streamRecordVoicesHint));
  column->addWidget(card.frame());
}

}  // namespace

// The order of the blocks is the order of the cards on the page, since each one appends to the
// column. The quality card comes last because the function returns before it when "Advanced" is
// closed.
void streamingSection(SettingsContext& ctx, QVBoxLayout* column) {
  auto& c = ctx.controller();
  const auto& t = ctx.t();
  const StreamSettings s = c.settings()->streaming;
  QPointer<AppController> controller(&c);
  // Shared by the plain switches and menus. It takes a whole settings record, not a single field,
  // and does nothing once the controller is gone.
  const std::function<void(StreamSettings)> set = [controller](StreamSettings next) {
    if (controller)
      controller->prefs().setStreamSettings(next);
  };
  const auto placeMenu = [](SettingsCard& card, QComboBox* menu) { card.addMenu(menu); };
  {
    SettingsCard card(ctx.rows, nullptr);
    card.title(t.text(TextKey::streamYourStream));
    card.label(t.text(TextKey::streamResolution));
    // Native resolution is a real choice that has no height, so it is passed as an explicit null
    // inside Nullable instead of leaving the field out of the change.
    placeMenu(card, sizeMenu(t, QStringLiteral("stream-size"), s.maxHeight, [s, set](std::optional<std::int64_t> h) {
                set(s.copyWith({.maxHeight = h ? Nullable<std::int64_t>(*h) : Nullable<std::int64_t>(std::nullopt)}));
              }));
    card.hint(t.text(TextKey::streamResolutionHint));
    card.label(t.text(TextKey::streamFrameRate));
    placeMenu(card, fpsMenu(t, QStringLiteral("stream-fps"), s.fps,
                            [s, set](std::int64_t fps) { set(s.copyWith({.fps = fps})); }));
    card.switchRow(QStringLiteral("stream-game-audio"), t.text(TextKey::streamGameAudio), s.gameAudio,
                   [s, set](bool on) { set(s.copyWith({.gameAudio = on})); });
    card.hint(t.text(TextKey::streamGameAudioHint));
    column->addWidget(card.frame());
  }
  {
    SettingsCard card(ctx.rows, nullptr);
    card.title(t.text(TextKey::streamWatching));
    card.switchRow(QStringLiteral("watch-fullscreen"), t.text(TextKey::streamFullscreen), s.watchFullscreen,
                   [s, set](bool on) { set(s.copyWith({.watchFullscreen = on})); });
    card.label(t.text(TextKey::streamViewerVolume));
    auto texts = ctx.texts;
    SettingsContext* state = &ctx;
    // The range 0 to 2 in 40 steps gives 0.05 a step, so 1.0 reads as 100 percent. The first
    // callback ends the drag and stores the value, the second only remembers it. The end callback
    // clears the remembered value first, so a later build shows the stored volume again.
    card.sliderRow(
        QStringLiteral("watch-volume"), 0, 2, 40, ctx.viewerVolumeDrag.value_or(s.watchVolume),
        QStringLiteral("watch-volume-label"), [texts](double v) { return percent(*texts, v); },
        [state, controller](double v) {
          state->viewerVolumeDrag.reset();
          if (controller)
            controller->prefs().setStreamSettings(controller->settings()->streaming.copyWith({.watchVolume = v}));
        },
        [state](double v) { state->viewerVolumeDrag = v; });
    card.hint(t.text(TextKey::streamViewerHint));
    column->addWidget(card.frame());
  }
  recording(ctx, column, s, set);

  // Whether the section is open is kept by the controller, not by the widget, so it survives a
  // rebuild. The click stores the opposite of the state this row was built with.
  const bool open = c.advancedSections().contains(QStringLiteral("streaming"));
  column->addWidget(advancedRow(
      ctx.rows, t, QStringLiteral("streaming"), open, streamingAdvancedChanged(s),
      [controller, open] {
        if (controller)
          controller->prefs().setAdvancedOpen(QStringLiteral("streaming"), !open);
      },
      nullptr));
  if (!open)
    return;
  SettingsCard card(ctx.rows, nullptr);
  card.title(t.text(TextKey::streamQuality));
  card.labelWithTip(t.text(TextKey::streamEncodeWith), t.text(TextKey::streamEncoderTip),
                    QStringLiteral("stream-encoder-info"));
  // Both stay empty without a stream session, so the menus can tell "not known" from "no hardware
  // support".
  std::optional<bool> hardware;
  std::optional<bool> hardwareDecoder;
  if (SessionStreams* streams = controller ? controller->streamSession() : nullptr) {
    hardware = streams->live().hardwareEncoder();
    hardwareDecoder = streams->live().hardwareDecoder();
  }
  placeMenu(card, encoderMenu(
                      t, QStringLiteral("stream-encoder"), s.encoder,
                      [s, set](StreamEncoder e) { set(s.copyWith({.encoder = e})); }, true, nullptr, hardware));
  card.hint(t.text(TextKey::streamEncoderHint));
  card.labelWithTip(t.text(TextKey::streamPlayWith), t.text(TextKey::streamDecoderTip),
                    QStringLiteral("stream-decoder-info"));
  placeMenu(card, decoderMenu(
                      t, s.decoder, [s, set](StreamDecoder d) { set(s.copyWith({.decoder = d})); }, nullptr,
                      hardwareDecoder));
  card.hint(t.text(TextKey::streamDecoderHint));
  card.label(t.text(TextKey::streamUpload));
  SettingsContext* state = &ctx;
  // A drag only shows its rate; its end (or a key step) stores it, so one drag writes once.
  QWidget* upload = kbpsSlider(
      t, QStringLiteral("stream-kbps"), ctx.uploadDrag.value_or(s.maxKbps),
      [state](std::int64_t kbps) { state->uploadDrag = kbps; }, std::nullopt,
      [state, controller](std::int64_t kbps) {
        state->uploadDrag.reset();
        if (controller)
          controller->prefs().setStreamSettings(controller->settings()->streaming.copyWith({.maxKbps = kbps}));
      });
  // The slider makes its own label, which is found here by object name to give it this page's text
  // style. If that name changes, the lookup yields null and the label just keeps its own style.
  if (auto* label = upload->findChild<QLabel*>(QStringLiteral("stream-kbps-label")))
    applyStyle(label, ctx.rows.metrics(), TovrinTextStyle::of(TextRole::bodyMedium).sized(13).colored(palette::soft));
  card.add(upload, 6);
  card.hint(t.text(TextKey::streamUploadHint));
  card.switchRow(QStringLiteral("watch-stats"), t.text(TextKey::streamShowStats), s.showStats,
                 [s, set](bool on) { set(s.copyWith({.showStats = on})); });
  column->addWidget(card.frame());
}

}  // namespace tovrin::app
