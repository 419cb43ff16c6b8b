#include "stream/src/watch/watch_window.h"

#include <QColorSpace>
#include <QKeyEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>

#include <spdlog/spdlog.h>

#include "stream/src/log.h"

namespace tovrin::stream {

namespace {

struct StatusTexts {
  const char* connecting;
  const char* not_reaching;
  const char* cannot_play;
  const char* ended;
  const char* lost;
  const char* could_not_connect;
};

constexpr StatusTexts kEnglish{
    "Connecting…",     "The stream is not reaching you", "This PC cannot play this stream", "Stream ended",
    "Connection lost", "Could not connect to the stream"};
constexpr StatusTexts kUkrainian{"З’єднання…",
                                 "Трансляція до вас не доходить",
                                 "Цей ПК не може відтворити цю трансляцію",
                                 "Трансляцію завершено",
                                 "З’єднання втрачено",
                                 "Не вдалося під’єднатися до трансляції"};

}  // namespace

WatchWindow::WatchWindow(WatchWindowInputs inputs, std::string streamer, std::string title, bool show_stats,
                         UiLang lang)
    : state_(std::move(inputs)),
      streamer_(std::move(streamer)),
      awake_(std::make_unique<client::DisplayAwake>(os::awake::make_x11_awake_backend(), "while watching",
                                                    client::keep_display_awake(), logger(target::kWatchWindow))) {
  state_.set_show_stats(show_stats);
  state_.set_lang(lang);
  setTitle(QString::fromStdString(title));
  resize(1120, 700);
  setMinimumSize(QSize(480, 300));
  state_.on_close = [this] {
    // Leave the toolkit's loop after this message; the start-up runs the shutdown.
    QMetaObject::invokeMethod(
        this, [this] { emit closed(); }, Qt::QueuedConnection);
  };
  connect(&tick_, &QTimer::timeout, this, [this] {
    state_.tick();
    after();
  });
  tick_.start(100);
}

WatchWindow::~WatchWindow() {
  makeCurrent();
  renderer_.reset();
  doneCurrent();
}

void WatchWindow::input(const WatchInput& input) {
  if (std::holds_alternative<watch_input::Show>(input)) {
    requestActivate();
    raise();
    return;
  }
  state_.input(input);
  after();
}

void WatchWindow::sessionEvent(const SessionEvent& event) {
  state_.session_event(event);
  after();
}

void WatchWindow::decodeEvent(std::chrono::steady_clock::time_point stamp, const client::DecodeEvent& event) {
  state_.decode_event(stamp, event);
  after();
}

void WatchWindow::after() {
  awake_->set(state_.wants_awake());
  update();
}

void WatchWindow::initializeGL() {
  const bool srgb = format().colorSpace() == QColorSpace::SRgb;
  renderer_ = std::make_unique<VideoRenderer>(
      srgb, [] { return std::chrono::steady_clock::now(); }, logger(target::kWatchWindow));
  rendererOk_ = renderer_->create();
  if (!rendererOk_) {
    logger(target::kWatchWindow)->error("watch: the video renderer could not start");
  }
}

void WatchWindow::paintGL() {
  auto* gl = context()->functions();
  const qreal dpr = devicePixelRatio();
  const int w = static_cast<int>(width() * dpr);
  const int h = static_cast<int>(height() * dpr);
  gl->glViewport(0, 0, w, h);
  gl->glClearColor(0, 0, 0, 1);
  gl->glClear(GL_COLOR_BUFFER_BIT);
  if (const auto& frame = state_.current_frame(); frame && rendererOk_ && frame->width > 0 && frame->height > 0) {
    // The picture keeps its shape: bars at the sides or at top and bottom.
    const double scale = std::min(static_cast<double>(w) / frame->width, static_cast<double>(h) / frame->height);
    const int vw = static_cast<int>(frame->width * scale);
    const int vh = static_cast<int>(frame->height * scale);
    gl->glViewport((w - vw) / 2, (h - vh) / 2, vw, vh);
    renderer_->prepare(frame);
    renderer_->draw();
    gl->glViewport(0, 0, w, h);
  }
  const QString text = statusText();
  if (!text.isEmpty()) {
    QPainter painter(this);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPixelSize(20);
    painter.setFont(font);
    painter.drawText(QRect(0, 0, width(), height()), Qt::AlignCenter, text);
  }
}

QString WatchWindow::statusText() const {
  const auto& t = state_.lang() == UiLang::Uk ? kUkrainian : kEnglish;
  const auto& s = state_.status();
  switch (s.kind) {
    case WatchStatus::Kind::Waiting:
      return QString::fromUtf8(t.connecting);
    case WatchStatus::Kind::Showing:
      return {};
    case WatchStatus::Kind::NotReaching:
      return QString::fromUtf8(t.not_reaching);
    case WatchStatus::Kind::CannotPlay:
      return QString::fromUtf8(t.cannot_play);
    case WatchStatus::Kind::Over:
      switch (s.line) {
        case OverLine::StreamEnded:
          return QString::fromUtf8(t.ended);
        case OverLine::ConnectionLost:
          return QString::fromUtf8(t.lost);
        case OverLine::CouldNotConnect:
          return QString::fromUtf8(t.could_not_connect);
      }
  }
  return {};
}

bool WatchWindow::event(QEvent* event) {
  if (event->type() == QEvent::Close && !state_.closing()) {
    state_.stop_watching();
    event->ignore();  // the start-up ends the loop once the session is told
    return true;
  }
  return QOpenGLWindow::event(event);
}

void WatchWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && windowState() == Qt::WindowFullScreen) {
    showNormal();
  }
}

void WatchWindow::mouseDoubleClickEvent(QMouseEvent*) {
  if (state_.status().kind == WatchStatus::Kind::Over) {
    state_.stop_watching();
    return;
  }
  if (windowState() == Qt::WindowFullScreen) {
    showNormal();
  } else {
    showFullScreen();
  }
}

}  // namespace tovrin::stream
