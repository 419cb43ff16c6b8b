#include "app/ui/stream/go_live_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include "app/copy/lines.h"
#include "app/stream/live.h"
#include "app/ui/stream/quality_controls.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/info_tip.h"
#include "app/ui/widgets/theme.h"

namespace tovrin::app {

namespace {

class ClickRow : public QWidget {
 public:
  ClickRow(std::function<void()> onClick, QWidget* parent) : QWidget(parent), onClick_(std::move(onClick)) {}

 protected:
  void mouseReleaseEvent(QMouseEvent*) override { onClick_(); }

 private:
  std::function<void()> onClick_;
};

QString kindWord(const AppLocalizations& t, SourceKind kind) {
  switch (kind) {
    case SourceKind::window:
      return t.text(TextKey::sourceWindowWord);
    case SourceKind::monitor:
      return t.text(TextKey::sourceMonitorWord);
    case SourceKind::testPattern:
      return t.text(TextKey::sourceTestPatternWord);
    default:
      break;
  }
  return t.text(TextKey::sourceOtherWord);
}

}  // namespace

int preselectSource(const QList<SourceInfo>& sources, const StreamSettings& settings) {
  for (int i = 0; i < sources.size(); ++i) {
    if (sources[i].detected)
      return i;
  }
  if (settings.lastSourceExe) {
    for (int i = 0; i < sources.size(); ++i) {
      if (sources[i].exe == settings.lastSourceExe)
        return i;
    }
  }
  if (settings.lastSourceTitle) {
    for (int i = 0; i < sources.size(); ++i) {
      if (sources[i].title == *settings.lastSourceTitle)
        return i;
    }
  }
  return 0;
}

std::optional<QByteArray> ThumbnailCache::bytes(const SourceInfo& source) {
  if (!source.thumbnail || source.thumbnail->isEmpty())
    return std::nullopt;
  auto it = cache_.find(*source.thumbnail);
  if (it == cache_.end()) {
    ++decodes_;
    const auto decoded =
        QByteArray::fromBase64Encoding(source.thumbnail->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    it = cache_.emplace(*source.thumbnail, decoded ? *decoded : QByteArray()).first;
  }
  if (it->second.isEmpty())
    return std::nullopt;
  return it->second;
}

GoLiveDialog::GoLiveDialog(LiveController& live, const StreamSettings& settings,
                           std::function<void(const StreamSettings&)> save, QStringList others, QString channel,
                           const AppLocalizations& texts, bool inAppLive, QWidget* parent)
    : QDialog(parent),
      live_(live),
      settings_(settings),
      save_(std::move(save)),
      others_(std::move(others)),
      channel_(std::move(channel)),
      texts_(texts),
      inAppLive_(inAppLive),
      height_(settings.maxHeight),
      fps_(settings.fps),
      kbps_(settings.maxKbps),
      gameAudio_(settings.gameAudio),
      encoder_(live.x264Available() && !inAppLive ? settings.encoder : StreamEncoder::auto_) {
  setObjectName(QStringLiteral("go-live-dialog"));
  setMaximumWidth(560);
  setWindowTitle(texts.text(TextKey::goLiveTitle));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(16, 16, 16, 16);
  rebuild();
}

void GoLiveDialog::setSources(QList<SourceInfo> sources) {
  selected_ = preselectSource(sources, settings_);
  sources_ = std::move(sources);
  rebuild();
}

QWidget* GoLiveDialog::sourceRow(int index, const SourceInfo& s) {
  const AppLocalizations& t = texts_;
  auto* row = new ClickRow(
      [this, index] {
        selected_ = index;
        rebuild();
      },
      body_);
  row->setObjectName(QStringLiteral("source-%1").arg(index));
  row->setAttribute(Qt::WA_StyledBackground);
  // Selected by the row's own name, so its labels keep a clear background.
  if (index == selected_)
    row->setStyleSheet(QStringLiteral("QWidget#%1 { background: %2; border-radius: 8px; }")
                           .arg(row->objectName(), palette::focusHighlight.name(QColor::HexArgb)));
  auto* h = new QHBoxLayout(row);
  auto* box = new QLabel(row);
  box->setObjectName(QStringLiteral("source-thumb-%1").arg(index));
  box->setFixedSize(96, 54);
  box->setAlignment(Qt::AlignCenter);
  QPixmap pix;
  const auto bytes = thumbs_.bytes(s);
  if (bytes && pix.loadFromData(*bytes)) {
    auto* image = new QLabel(box);
    image->setObjectName(QStringLiteral("source-thumb-image-%1").arg(index));
    image->setFixedSize(96, 54);
    image->setAlignment(Qt::AlignCenter);
    image->setPixmap(pix.scaled(96, 54, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  } else {
    auto* glyph = new QLabel(box);
    glyph->setPixmap(
        glyphIconPx(s.kind == SourceKind::monitor ? icon::monitor : icon::appWindow, 28, palette::dim).pixmap(28, 28));
    glyph->setObjectName(QStringLiteral("source-thumb-none-%1").arg(index));
    glyph->setFixedSize(96, 54);
    glyph->setAlignment(Qt::AlignCenter);
  }
  h->addWidget(box);
  auto* text = new QVBoxLayout();
  const QString title = s.id == QLatin1String("screen") && s.title == QLatin1String("Headset screen")
                            ? t.text(TextKey::goLiveHeadsetScreen)
                            : s.title;
  auto* titleLabel = new QLabel(title, row);
  titleLabel->setStyleSheet(QStringLiteral("color: %1;").arg(palette::bright.name()));
  text->addWidget(titleLabel);
  QStringList parts;
  if (s.detected)
    parts << t.text(TextKey::sourceRunningNowText);
  if (s.exe && !s.exe->isEmpty())
    parts << *s.exe;
  parts << QStringLiteral("%1×%2").arg(s.width).arg(s.height);
  parts << kindWord(t, s.kind);
  auto* sub = new QLabel(parts.join(QStringLiteral(" · ")), row);
  sub->setStyleSheet(QStringLiteral("color: %1;").arg(palette::dim.name()));
  text->addWidget(sub);
  h->addLayout(text, 1);
  if (s.detected) {
    auto* badge = new QLabel(t.text(TextKey::sourceDetectedBadge), row);
    badge->setStyleSheet(QStringLiteral("color: %1;").arg(palette::mint.name()));
    h->addWidget(badge);
  }
  return row;
}

void GoLiveDialog::rebuild() {
  delete body_;
  body_ = new QWidget(this);
  layout()->addWidget(body_);
  auto* v = new QVBoxLayout(body_);
  v->setContentsMargins(0, 0, 0, 0);
  const AppLocalizations& t = texts_;

  auto* headingRow = new QHBoxLayout;
  headingRow->setSpacing(8);
  auto* screen = new QLabel(body_);
  screen->setPixmap(glyphIconPx(icon::monitor, 18, palette::bright).pixmap(18, 18));
  headingRow->addWidget(screen);
  auto* heading = new QLabel(t.text(TextKey::goLiveTitle), body_);
  heading->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(palette::bright.name()));
  headingRow->addWidget(heading, 1);
  v->addLayout(headingRow);
  const QString watchers = others_.isEmpty() ? t.text(TextKey::goLiveNobodyText)
                                             : t.text(TextKey::goLiveWatchersText, others_.join(QStringLiteral(", ")));
  auto* subtitle = new QLabel(body_);
  subtitle->setText(
      subtitle->fontMetrics().elidedText(t.text(TextKey::goLiveSubtitle, channel_, watchers), Qt::ElideRight, 520));
  subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(palette::dim.name()));
  v->addWidget(subtitle);

  v->addWidget(new QLabel(t.text(TextKey::goLiveWhatHeading).toUpper(), body_));
  auto* scroll = new QScrollArea(body_);
  scroll->setWidgetResizable(true);
  auto* list = new QWidget(scroll);
  auto* lv = new QVBoxLayout(list);
  if (!sources_) {
    lv->addWidget(new QLabel(t.text(TextKey::goLiveLookingText), list));
  } else if (sources_->isEmpty()) {
    lv->addWidget(new QLabel(nothingToShareLabel().render(t), list));
  } else {
    for (int i = 0; i < sources_->size(); ++i) {
      QWidget* r = sourceRow(i, (*sources_)[i]);
      r->setParent(list);
      lv->addWidget(r);
    }
  }
  lv->addStretch(1);
  scroll->setWidget(list);
  // Room for about three sources before the list scrolls, so the dialog never squeezes it shut.
  scroll->setMinimumHeight(std::min(list->sizeHint().height() + 2 * scroll->frameWidth(), 260));
  v->addWidget(scroll, 1);

  auto* grid = new QVBoxLayout();
  auto addRow = [&](const QString& caption, QWidget* control) {
    auto* r = new QHBoxLayout();
    r->addWidget(new QLabel(caption, body_));
    r->addWidget(control, 1);
    grid->addLayout(r);
  };
  addRow(t.text(TextKey::qualityResolutionLabel), sizeMenu(
                                                      t, QStringLiteral("quality-size"), height_,
                                                      [this](std::optional<std::int64_t> h) { height_ = h; }, body_));
  if (inAppLive_) {
    auto* fixed = new QLabel(t.text(TextKey::qualityHeadsetFps), body_);
    fixed->setObjectName(QStringLiteral("quality-fps-headset"));
    addRow(t.text(TextKey::qualityFrameRateLabel), fixed);
  } else {
    addRow(t.text(TextKey::qualityFrameRateLabel),
           fpsMenu(
               t, QStringLiteral("quality-fps"), fps_, [this](std::int64_t f) { fps_ = f; }, body_));
    auto* enc = new QWidget(body_);
    auto* eh = new QHBoxLayout(enc);
    eh->setContentsMargins(0, 0, 0, 0);
    eh->addWidget(encoderMenu(
                      t, QStringLiteral("quality-encoder"), encoder_, [this](StreamEncoder e) { encoder_ = e; },
                      live_.x264Available(), enc, live_.hardwareEncoder()),
                  1);
    auto* info = new InfoTip(t.text(TextKey::qualityEncoderInfoTip), enc);
    info->setObjectName(QStringLiteral("quality-encoder-info"));
    eh->addWidget(info);
    addRow(t.text(TextKey::qualityEncodeWithLabel), enc);
    if (!live_.x264Available()) {
      auto* hint = new QLabel(t.text(TextKey::qualityEncoderHint), body_);
      hint->setObjectName(QStringLiteral("quality-encoder-hint"));
      hint->setStyleSheet(QStringLiteral("color: %1;").arg(palette::dim.name()));
      grid->addWidget(hint);
    }
  }
  auto* audio = new QCheckBox(t.text(TextKey::qualityGameAudioLabel), body_);
  audio->setObjectName(QStringLiteral("game-audio"));
  audio->setChecked(gameAudio_);
  connect(audio, &QCheckBox::toggled, this, [this](bool on) { gameAudio_ = on; });
  grid->addWidget(audio);
  grid->addWidget(kbpsSlider(
      t, QStringLiteral("quality-kbps"), kbps_, [this](std::int64_t k) { kbps_ = k; },
      t.text(TextKey::qualityUploadLabel), nullptr, body_));
  v->addLayout(grid);

  auto* footer = new QHBoxLayout();
  auto* note = new QLabel(t.text(TextKey::goLiveNoteText, channel_), body_);
  note->setWordWrap(true);
  note->setMaximumHeight(note->fontMetrics().lineSpacing() * 2 + 2);
  note->setStyleSheet(QStringLiteral("color: %1;").arg(palette::dim.name()));
  footer->addWidget(note, 1);
  auto* cancel = new QPushButton(t.text(TextKey::goLiveCancelLabel), body_);
  cancel->setObjectName(QStringLiteral("go-live-cancel"));
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  footer->addWidget(cancel);
  auto* go = new QPushButton(t.text(TextKey::goLiveTitle), body_);
  go->setObjectName(QStringLiteral("go-live-confirm"));
  go->setEnabled(sources_ && !sources_->isEmpty());
  connect(go, &QPushButton::clicked, this, &GoLiveDialog::confirm);
  footer->addWidget(go);
  v->addLayout(footer);
}

void GoLiveDialog::confirm() {
  if (!sources_ || sources_->isEmpty())
    return;
  StreamSettings saved = settings_;
  saved.maxHeight = height_;
  saved.fps = fps_;
  saved.maxKbps = kbps_;
  saved.gameAudio = gameAudio_;
  saved.encoder = encoder_;
  save_(saved);
  const SourceInfo source = (*sources_)[std::clamp<int>(selected_, 0, sources_->size() - 1)];
  live_.goLive(source, saved.quality(), encoder_, gameAudio_);
  accept();
}

void showGoLiveDialog(QWidget* context, LiveController& live, std::function<void(const StreamSettings&)> save,
                      QStringList others, QString channel, const StreamSettings& settings,
                      const AppLocalizations& texts, bool inAppLive) {
  auto* dialog = new GoLiveDialog(live, settings, std::move(save), std::move(others), std::move(channel), texts,
                                  inAppLive, context);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<GoLiveDialog> guard(dialog);
  // The session that owns the controller may end while the dialog is open: the dialog goes too.
  QObject::connect(&live, &QObject::destroyed, dialog, [guard] {
    if (guard) {
      guard->hide();
      guard->deleteLater();
    }
  });
  [](LiveController* l, QPointer<GoLiveDialog> g) -> QCoro::Task<void> {
    auto loading = l->sources();
    QList<SourceInfo> list = co_await std::move(loading);
    if (g)
      g->setSources(std::move(list));
  }(&live, guard);
  dialog->open();
}

}  // namespace tovrin::app
