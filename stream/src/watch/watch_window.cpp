/*
 * Draws the watched stream's newest picture with OpenGL, paints a text and button overlay over it,
 * and turns Qt events into calls on the WatchWindowState it owns. Control runs both ways: events
 * and messages change the state, and the state reaches back through the hooks that with_hooks
 * installs for fullscreen, placing and the cursor clip. Handlers that may change something shown
 * end in after(), which brings timers, cursor and keep-awake in line with the state and asks for a
 * repaint. The state learns of the window at the first expose, so moves, sizes and Show requests
 * before that go no further.
 */
#include "stream/src/watch/watch_window.h"

#include <xcb/xcb.h>

#include <QColorSpace>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>
#include <QPixmap>
#include <QScreen>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "stream/src/log.h"

namespace tovrin::stream {

namespace {

constexpr double kBarHeight = 44;
constexpr double kGap = 12;
constexpr double kSliderWidth = 120;
constexpr double kPercentWidth = 50;
constexpr int kSmallPx = 13;
constexpr int kButtonPx = 15;
constexpr int kBannerPx = 18;
constexpr int kStatusPx = 26;
// How long the window manager has to answer an activate request before the window counts as left behind.
constexpr int kActivateAnswerMs = 2000;

// The viewer has one look whatever the desktop's theme.
constexpr ViewerTheme kTheme = ViewerTheme::Dark;

QColor colour(const Rgba& c) {
  return QColor::fromRgbF(static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b),
                          static_cast<float>(c.a));
}

const QColor kGrey(170, 170, 170);
const QColor kRed(235, 64, 52);
const QColor kGreen(80, 200, 120);

QFont sized(int px, bool bold = false) {
  QFont font;
  font.setPixelSize(px);
  font.setBold(bold);
  return font;
}

// Measures with the same regular font that drawOverlay's text helper paints with, so a box sized
// here fits its text. Bold text would need its own measure.
double text_width(const QString& text, int px) {
  return QFontMetricsF(sized(px)).horizontalAdvance(text);
}

QString q(const char* text) {
  return QString::fromUtf8(text);
}

// Null when there is no application yet or Qt is not running on X11; the clip functions check for
// it.
xcb_connection_t* x_connection() {
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 != nullptr ? x11->connection() : nullptr;
}

/// The window's 64 x 64 icon: a red live dot on a dark tile.
QIcon window_icon() {
  QImage image(64, 64, QImage::Format_RGBA8888);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(30, 30, 36));
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
  p.setBrush(kRed);
  p.drawEllipse(QPointF(32, 32), 14, 14);
  p.end();
  return QIcon(QPixmap::fromImage(image));
}

/// `rect` moved, and shrunk down to the window's minimum when it must be, into the free area of
/// the screen it starts on: a remembered place only needs its corner on a screen, and a screen may
/// be smaller than the first size.
QRect keptInside(QRect rect, const QWindow* window) {
  // Looks up the screen one pixel inside the corner. A corner that lies on no screen falls back to
  // the screen the window is on now.
  QScreen* screen = QGuiApplication::screenAt(rect.topLeft() + QPoint(1, 1));
  if (screen == nullptr) {
    screen = window->screen();
  }
  if (screen == nullptr) {
    return rect;
  }
  const QRect free = screen->availableGeometry();
  const QSize least = window->minimumSize();
  // The minimum is applied last, so it wins over the free area: with 400 free and a minimum of 480
  // the width becomes 480.
  rect.setWidth(std::max(std::min(rect.width(), free.width()), least.width()));
  rect.setHeight(std::max(std::min(rect.height(), free.height()), least.height()));
  // QRect::right() is left + width - 1, hence the + 1. On a free area of 0..1919, a rect at 1900
  // that is 1120 wide moves to 1920 - 1120 = 800. The outer max runs last, so a window wider than
  // the area sticks out on the right and keeps its left edge visible.
  rect.moveLeft(std::max(std::min(rect.left(), free.right() + 1 - rect.width()), free.left()));
  rect.moveTop(std::max(std::min(rect.top(), free.bottom() + 1 - rect.height()), free.top()));
  return rect;
}

/// The toolkit side of the state's window and control hooks; the window outlives its state.
WatchWindowInputs with_hooks(WatchWindowInputs inputs, WatchWindow* window) {
  // This runs while state_ is being initialised, before the window's other members exist. The
  // hooks just capture the pointer here and must not be called until construction is done.
  inputs.window.set_fullscreen = [window](bool on) {
    if (on) {
      window->showFullScreen();
    } else {
      window->showNormal();
    }
  };
  inputs.window.place = [window](double x, double y, double w, double h) {
    window->setGeometry(keptInside(QRect(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)),
                                         static_cast<int>(std::lround(w)), static_cast<int>(std::lround(h))),
                                   window));
  };
  // The point is in physical pixels while Qt's geometry is in logical ones, so each screen's
  // rectangle is scaled by its own ratio first. A 1280 x 720 screen at ratio 1.5 covers 1920 x
  // 1080, and (1900, 1000) counts as on it.
  inputs.window.on_screen = [](std::int32_t x, std::int32_t y) {
    for (const QScreen* screen : QGuiApplication::screens()) {
      const QRect g = screen->geometry();
      const double s = screen->devicePixelRatio();
      const QRectF physical(g.x() * s, g.y() * s, g.width() * s, g.height() * s);
      if (physical.contains(x, y)) {
        return true;
      }
    }
    return false;
  };
  inputs.control.clip_cursor = [window] { return window->clipCursor(); };
  inputs.control.release_clip = [window] { window->releaseClip(); };
  inputs.control.raw_mouse_mode = [window](bool on) { window->rawMouseMode(on); };
  inputs.control.raw_absolute_moves = [window] { return window->rawAbsoluteMoves(); };
  return inputs;
}

}  // namespace

WatchWindow::WatchWindow(WatchWindowInputs inputs, std::string streamer, std::string title, bool show_stats,
                         UiLang lang, std::function<void(std::int16_t, std::int16_t)> look_moves)
    : state_(with_hooks(std::move(inputs), this)),
      streamer_(std::move(streamer)),
      awake_(std::make_unique<stream_media::DisplayAwake>(os::awake::make_x11_awake_backend(), "while watching",
                                                          stream_media::keep_display_awake(),
                                                          logger(target::kWatchWindow))),
      lookMoves_(std::move(look_moves)) {
  // A new picture is drawn on the loop's next pass: by default the toolkit waits an idle time of
  // its own (5 ms) before each update request. It reads this at the process's first request.
  if (!qEnvironmentVariableIsSet("QT_QPA_UPDATE_IDLE_TIME")) {
    // A value already present in the environment is left as it is.
    qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
  }
  state_.set_show_stats(show_stats);
  state_.set_lang(lang);
  // Reads the member, because the streamer parameter has been moved from by now.
  setTitle(QString::fromStdString(window_title(streamer_, title)));
  setIcon(window_icon());
  resize(1120, 700);
  setMinimumSize(QSize(480, 300));
  // The state calls this as the last step of its close(), which gets past its guard once, so
  // closed() is queued once. The cursor is freed at once, without waiting for the loop to come
  // round.
  state_.on_close = [this] {
    releaseClip();
    // Leave the toolkit's loop after this message; the start-up runs the shutdown.
    QMetaObject::invokeMethod(
        this, [this] { emit closed(); }, Qt::QueuedConnection);
  };
  connect(&tick_, &QTimer::timeout, this, [this] {
    state_.tick();
    after();
  });
  // Runs for the window's whole life. It drives the state's timeouts and status lines, and through
  // after() it repaints the badge's clock even when no pictures arrive.
  tick_.start(100);
  // Connected here but not started: after() starts and stops this timer as control begins and
  // ends.
  connect(&controlTick_, &QTimer::timeout, this, [this] {
    state_.control_input([](ControlMode& c) { c.tick(); });
    after();
  });
}

WatchWindow::~WatchWindow() {
  // Both releases are needed: the first lets the control state drop its clip, the second frees a
  // grab the window may still hold. The second does nothing when grabbed_ is already false.
  state_.control().release_clip();
  releaseClip();
  // The raw mouse reports from its own thread, so it goes while the rest of the window is still
  // whole.
  rawMouse_.reset();
  // The renderer's GL objects can be freed only with their context current, so it is destroyed
  // here and not left to the member destructors.
  makeCurrent();
  renderer_.reset();
  doneCurrent();
}

// Asks the X server for the grab and waits for its answer. NoWindow means there was nothing to ask
// with or for; Refused means the server said no, for instance because another client holds the
// pointer.
ClipResult WatchWindow::clipCursor() {
  xcb_connection_t* c = x_connection();
  if (c == nullptr || handle() == nullptr) {
    return ClipResult::NoWindow;
  }
  // The id goes in twice below: as the window that owns the grab and as the one the pointer is
  // confined to. The 1 is owner_events, so events for this client's windows are still delivered as
  // usual.
  const auto id = static_cast<xcb_window_t>(winId());
  // A pointer grab confined to the window keeps the cursor inside it.
  const auto cookie = xcb_grab_pointer(
      c, 1, id, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION,
      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, id, XCB_NONE, XCB_CURRENT_TIME);
  // This is a round trip to the server. A null reply means an error and counts as refused;
  // otherwise the reply is allocated for the caller, who must free it.
  xcb_grab_pointer_reply_t* reply = xcb_grab_pointer_reply(c, cookie, nullptr);
  const bool ok = reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS;
  std::free(reply);
  // A refused repeat must not clear the flag: the earlier grab may still be in force, and
  // releaseClip() would then skip the ungrab.
  grabbed_ = grabbed_ || ok;
  return ok ? ClipResult::Clipped : ClipResult::Refused;
}

void WatchWindow::releaseClip() {
  if (!grabbed_) {
    return;
  }
  grabbed_ = false;
  if (xcb_connection_t* c = x_connection()) {
    xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    // An ungrab has no reply to wait for, so without the flush it could sit in xcb's buffer and
    // leave the cursor held.
    xcb_flush(c);
  }
}

// The raw mouse exists from the first expose on. A switch asked for earlier is dropped here, and
// exposeEvent() sets the current mode itself when it creates the object.
void WatchWindow::rawMouseMode(bool controlling) {
  if (rawMouse_) {
    rawMouse_->set_on(controlling);
  }
}

std::uint64_t WatchWindow::rawAbsoluteMoves() const {
  return rawMouse_ ? rawMouse_->absolute_moves() : 0;
}

// Show concerns the window alone and is answered here, so it never reaches the state. Other
// messages go to the state and are followed by after().
void WatchWindow::input(const WatchInput& input) {
  if (std::holds_alternative<watch_input::Show>(input)) {
    auto log = logger(target::kWatchWindow);
    if (!known_) {
      log->info("watch: Show before the window exists; ignored");
      return;
    }
    raiseOnShow();
    return;
  }
  state_.input(input);
  after();
}

void WatchWindow::raiseOnShow() {
  // The flag is shared because `raised` is copied into both the signal handler and the timer
  // below, and whichever answers first must silence the other.
  auto done = std::make_shared<bool>(false);
  auto raised = [done](bool front) {
    if (!*done) {
      *done = true;  // each Show is answered once
      logger(target::kWatchWindow)->info("watch: raised on the app's Show front={}", front);
    }
  };
  if (!isVisible() || handle() == nullptr) {
    raised(false);  // hidden or gone: nothing to bring forward
    return;
  }
  // A minimised window is restored before it is raised, as raising alone does not bring it back
  // from the taskbar.
  if (windowState() & Qt::WindowMinimized) {
    showNormal();
  }
  raise();
  if (isActive()) {
    raised(true);
    return;
  }
  // The window manager answers the activate request by giving the window the focus, or not at all.
  requestActivate();
  // The handler has to drop its own connection, but connect() returns that connection after the
  // handler has been made. A shared holder, filled in afterwards, lets both the handler and the
  // timer reach it.
  auto answer = std::make_shared<QMetaObject::Connection>();
  *answer = connect(this, &QWindow::activeChanged, this, [this, raised, answer] {
    if (isActive()) {
      disconnect(*answer);
      raised(true);
    }
  });
  // The timer also fires after a successful answer; the disconnect then finds nothing to drop and
  // the shared flag keeps the second answer out of the log. With `this` as context it is cancelled
  // if the window goes first.
  QTimer::singleShot(kActivateAnswerMs, this, [this, raised, answer] {
    disconnect(*answer);
    raised(false);
  });
}

void WatchWindow::sessionEvent(const SessionEvent& event) {
  state_.session_event(event);
  after();
}

void WatchWindow::decodeEvent(std::chrono::steady_clock::time_point stamp, const stream_media::DecodeEvent& event) {
  state_.decode_event(stamp, event);
  after();
}

// Leaves out after(), unlike the handlers above, so raw motion, which can arrive very often, does
// not ask for a repaint by itself.
void WatchWindow::lookMove(std::int16_t dx, std::int16_t dy) {
  state_.look_move(dx, dy);
}

// Makes the window match the state and can be called at any time, since repeating it with nothing
// changed just asks for another repaint. A new handler that changes the state should end with it,
// or the cursor, the control timer and the picture lag until the next tick.
void WatchWindow::after() {
  awake_->set(state_.wants_awake());
  const auto& control = state_.control();
  // The timer is touched only on a change. Calling start() on a running timer begins its 20 ms
  // anew, so frequent events would keep pushing the tick back.
  if (control.controlling() != controlTick_.isActive()) {
    if (control.controlling()) {
      controlTick_.start(20);
    } else {
      controlTick_.stop();
    }
  }
  if (control.look_on()) {
    setCursor(Qt::BlankCursor);
  } else {
    unsetCursor();
  }
  update();
}

// Qt calls this with the context current, which creating the renderer relies on. The colour space
// is read from the format the surface really has and passed on to the renderer.
void WatchWindow::initializeGL() {
  const bool srgb = format().colorSpace() == QColorSpace::SRgb;
  renderer_ = std::make_unique<VideoRenderer>(
      srgb, [] { return std::chrono::steady_clock::now(); }, logger(target::kWatchWindow));
  // A failure is not fatal: paintGL() then treats every frame as no picture and still draws the
  // overlay.
  rendererOk_ = renderer_->create();
  if (!rendererOk_) {
    logger(target::kWatchWindow)->error("watch: the video renderer could not start");
  }
}

// Lays out the bar in logical pixels from the present size, language and state. Painting and mouse
// handling both call it afresh, so a press is tested against the same rectangles that are drawn.
// Buttons are placed from the right edge inwards; the sound part and the notice share what is
// left.
WatchWindow::Controls WatchWindow::controls() const {
  Controls c;
  const auto& control = state_.control();
  c.bar = !control.look_on();
  // In look mode the bar is hidden and all rectangles stay null, so nothing in it can be drawn or
  // hit.
  if (!c.bar) {
    return c;
  }
  const auto& t = watch_texts(state_.lang());
  const double w = width();
  const double top = height() - kBarHeight;
  c.barArea = QRectF(0, top, w, kBarHeight);
  const double by = top + 8;
  const double bh = kBarHeight - 16;
  double right = w - kGap;
  // Each call takes a button's width and one gap off `right`. In a 1120 wide window `right` starts
  // at 1108; a label 60 wide makes an 80 wide button from 1028 to 1108, and the next one ends at
  // 1016.
  auto place_right = [&](const QString& label) {
    const double bw = text_width(label, kButtonPx) + 20;
    right -= bw;
    QRectF r(right, by, bw, bh);
    right -= kGap;
    return r;
  };
  c.stop = place_right(q(t.stop));
  c.fullscreen = place_right(q(state_.fullscreen() ? t.leave_fullscreen : t.fullscreen));
  // Outside the Granted state this rectangle stays null, which is how drawing and presses know
  // that there is no such button.
  if (control.state() == ControlState::Granted) {
    c.take = place_right(q(t.take_control));
  }
  // The notice gives way (elided) so that the sound controls and the buttons keep their room.
  const bool controls = state_.has_sound() && state_.output_state() != OutputState::NoOutput;
  const QString mute = q(state_.muted() ? t.unmute : t.mute);
  const double mw = text_width(mute, kButtonPx) + 20;
  const double sound_w = controls ? mw + kGap + kSliderWidth + 8 + kPercentWidth
                                  : text_width(q(state_.has_sound() ? t.no_speaker : t.no_sound), kSmallPx) + 2;
  // Takes off the left margin and the double gap after the notice. With `right` at 400 and sound_w
  // 260, room is 400 - 12 - 24 - 260 = 104; a longer notice is cut to 104, the sound part starts
  // at 12 + 104 + 24 = 140 and ends exactly at 400.
  const double room = right - kGap - 2 * kGap - sound_w;
  c.noticeWidth = std::clamp(room, 0.0, text_width(q(t.voice_call), kSmallPx) + 2);
  c.soundX = kGap + c.noticeWidth + 2 * kGap;
  // Without usable sound the two rectangles stay null and drawOverlay() writes a message at soundX
  // instead.
  if (controls) {
    c.mute = QRectF(c.soundX, by, mw, bh);
    c.slider = QRectF(c.soundX + mw + kGap, by, kSliderWidth, bh);
  }
  return c;
}

// Paints in a fixed order: clear, picture, overlay. GL works in device pixels, so the size is
// multiplied by the pixel ratio; the painter and controls() work in logical pixels.
void WatchWindow::paintGL() {
  auto* gl = context()->functions();
  const qreal dpr = devicePixelRatio();
  const int w = static_cast<int>(width() * dpr);
  const int h = static_cast<int>(height() * dpr);
  gl->glViewport(0, 0, w, h);
  const auto& frame = state_.current_frame();
  const bool picture = frame && rendererOk_ && frame->width > 0 && frame->height > 0;
  // With a picture its container covers the window: black around it. Without, the window's own.
  const auto back = (picture ? picture_style(kTheme) : window_style(kTheme)).background.value_or(Rgba{0, 0, 0, 1});
  gl->glClearColor(static_cast<float>(back.r), static_cast<float>(back.g), static_cast<float>(back.b), 1.0f);
  gl->glClear(GL_COLOR_BUFFER_BIT);
  if (picture) {
    // The viewport is narrowed to the picture's area, and what lies outside it keeps the clear
    // colour.
    const ViewRect area = picture_area(w, h, frame->width, frame->height);
    gl->glViewport(static_cast<int>(std::lround(area.x)), static_cast<int>(std::lround(area.y)),
                   static_cast<int>(std::lround(area.width)), static_cast<int>(std::lround(area.height)));
    renderer_->prepare(frame);
    renderer_->draw();
    // Back to the whole window before the overlay is painted, which is not confined to the
    // picture.
    gl->glViewport(0, 0, w, h);
  }
  QPainter painter(this);
  drawOverlay(painter, controls());
}

// The controls come from the caller, while the texts are built anew from the state on each paint.
// The top position moves down as rows are added.
void WatchWindow::drawOverlay(QPainter& painter, const Controls& c) {
  const auto& t = watch_texts(state_.lang());
  const auto now = std::chrono::steady_clock::now();
  const double w = width();
  painter.setRenderHint(QPainter::Antialiasing);
  const auto style = panel_style(kTheme);
  const QColor fill = colour(style.background.value_or(Rgba{}));
  const double radius = style.border.radius[0];
  auto panel = [&painter, fill, radius](const QRectF& r) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(r, radius, radius);
  };
  // Sets font and pen on each call, because the panel and button helpers leave the painter with no
  // pen and text drawn then would be invisible.
  auto text = [&painter](const QRectF& r, const QString& s, int px, const QColor& colour, int flags) {
    painter.setFont(sized(px));
    painter.setPen(colour);
    painter.drawText(r, flags, s);
  };

  // Top: the banner, then the badge and the statistics.
  double top = kGap;
  const auto& control = state_.control();
  std::optional<std::chrono::steady_clock::duration> since_back;
  if (control.taken_back_at()) {
    since_back = now - *control.taken_back_at();
  }
  if (const auto banner = banner_text(control.state(), since_back, streamer_, t)) {
    const QString s = QString::fromStdString(*banner);
    const double bw = text_width(s, kBannerPx) + 32;
    const QRectF r((w - bw) / 2, top, bw, 34);
    panel(r);
    text(r, s, kBannerPx, Qt::white, Qt::AlignCenter);
    // Moves the badge and the statistics below the banner: from 12 to 12 + 34 + 8 = 54. Without a
    // banner they stay at 12.
    top += 34 + 8;
  }
  const QString live = q(t.live);
  const QString time = QString::fromStdString(badge_time(now - state_.opened_at()));
  const double dot = text_width(q("●"), kSmallPx - 3);
  // The sum must match the steps of x below. With a dot of 8, a label of 30 and a time of 28 it is
  // 12 + 8 + 6 + 30 + 8 + 28 + 12 = 104. A change to one spacing has to be made in both places.
  const double badge_w = 12 + dot + 6 + text_width(live, kSmallPx) + 8 + text_width(time, kSmallPx) + 12;
  const QRectF badge(kGap, top, badge_w, 26);
  panel(badge);
  double x = badge.x() + 12;
  text(QRectF(x, top, dot, 26), q("●"), kSmallPx - 3, kRed, Qt::AlignVCenter | Qt::AlignLeft);
  x += dot + 6;
  text(QRectF(x, top, text_width(live, kSmallPx), 26), live, kSmallPx, kRed, Qt::AlignVCenter | Qt::AlignLeft);
  x += text_width(live, kSmallPx) + 8;
  text(QRectF(x, top, text_width(time, kSmallPx) + 2, 26), time, kSmallPx, kGrey, Qt::AlignVCenter | Qt::AlignLeft);
  if (state_.show_stats()) {
    const auto& frame = state_.current_frame();
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    if (frame) {
      size = std::pair{frame->width, frame->height};
    }
    const QString s =
        QString::fromStdString(stats_line(size, state_.fps(), state_.kbps(), state_.codec(), state_.software()));
    const double sw = text_width(s, kSmallPx) + 24;
    const QRectF r(w - kGap - sw, top, sw, 26);
    panel(r);
    text(r, s, kSmallPx, kGrey, Qt::AlignCenter);
  }

  // Middle: the status text.
  if (const auto status = status_text(state_.status(), t)) {
    text(QRectF(0, 0, w, height()), QString::fromStdString(*status), kStatusPx, Qt::white, Qt::AlignCenter);
  }

  if (!c.bar) {
    return;
  }
  panel(c.barArea);
  const double bar_top = c.barArea.y();
  // Takes back the 2 pixels of slack that controls() adds; the max covers a notice squeezed down
  // to no width.
  const QString notice =
      QFontMetricsF(sized(kSmallPx)).elidedText(q(t.voice_call), Qt::ElideRight, std::max(c.noticeWidth - 2, 0.0));
  text(QRectF(kGap, bar_top, c.noticeWidth, kBarHeight), notice, kSmallPx, kGrey, Qt::AlignVCenter | Qt::AlignLeft);
  const double sound_x = c.soundX;
  auto button = [&](const QRectF& r, const QString& label, const QColor& colour) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 40));
    painter.drawRoundedRect(r, 5, 5);
    text(r, label, kButtonPx, colour, Qt::AlignCenter);
  };
  // These cases must agree with the condition in controls(): the mute and slider rectangles are
  // set just when the last branch is taken.
  if (!state_.has_sound()) {
    text(QRectF(sound_x, bar_top, 300, kBarHeight), q(t.no_sound), kSmallPx, kGrey, Qt::AlignVCenter | Qt::AlignLeft);
  } else if (state_.output_state() == OutputState::NoOutput) {
    text(QRectF(sound_x, bar_top, 300, kBarHeight), q(t.no_speaker), kSmallPx, kRed, Qt::AlignVCenter | Qt::AlignLeft);
  } else {
    const bool muted = state_.muted();
    button(c.mute, q(muted ? t.unmute : t.mute), muted ? kRed : Qt::white);
    const int v = volume_percent(state_.volume());
    const double mid = c.slider.center().y();
    painter.setPen(QPen(kGrey, 3));
    painter.drawLine(QPointF(c.slider.left(), mid), QPointF(c.slider.right(), mid));
    // The track spans 0 to 200 percent, so normal volume sits in the middle: at 100 the knob is
    // 120 * 100 / 200 = 60 pixels from the left.
    const double knob = c.slider.left() + c.slider.width() * v / 200.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(QPointF(knob, mid), 6, 6);
    text(QRectF(c.slider.right() + 8, bar_top, kPercentWidth, kBarHeight), QString::number(v) + q(" %"), kSmallPx,
         kGrey, Qt::AlignVCenter | Qt::AlignLeft);
  }
  if (!c.take.isNull()) {
    button(c.take, q(t.take_control), kGreen);
  }
  button(c.fullscreen, q(state_.fullscreen() ? t.leave_fullscreen : t.fullscreen), Qt::white);
  button(c.stop, q(t.stop), Qt::white);
}

// Maps a position on the track to 0..200 percent in steps of 5. On the 120 wide track, 47 pixels
// in is 78.3 percent and gives 80, while 46 pixels is 76.7 and gives 75. A drag past either end is
// clamped, and the max avoids dividing by the zero width of a null slider.
void WatchWindow::setVolumeFromSlider(double x, const QRectF& slider) {
  const double share = std::clamp((x - slider.left()) / std::max(slider.width(), 1.0), 0.0, 1.0);
  const double percent = std::round(share * 200.0 / 5.0) * 5.0;  // steps of 5
  state_.set_volume_percent(static_cast<float>(percent));
}

bool WatchWindow::event(QEvent* event) {
  // The first close request is turned into an orderly stop: stop_watching() tells the session and
  // ends in the queued closed() signal. Once the state is closing, the event goes to the base
  // class as usual.
  if (event->type() == QEvent::Close && !state_.closing()) {
    releaseClip();
    state_.stop_watching();
    event->ignore();  // the start-up ends the loop once the session is told
    return true;
  }
  if (event->type() == QEvent::WindowStateChange) {
    // The window manager can change fullscreen without being asked by this code, so the state
    // takes over what really happened. The button's label and the remembered place depend on it.
    state_.fullscreen_changed((windowState() & Qt::WindowFullScreen) != 0);
  }
  return QOpenGLWindow::event(event);
}

void WatchWindow::keyPressEvent(QKeyEvent* event) {
  // A held key produces repeated events; they are dropped so that one press gives one key down.
  if (event->isAutoRepeat()) {
    return;
  }
  // While the flag is set each key goes to control mode, Escape included, so Escape leaves
  // fullscreen only when the viewer is not controlling.
  if (state_.control().control_flag()->load()) {
    // The native scan code is the X keycode of the physical key, so the viewer's keyboard layout
    // plays no part.
    const auto code = control_code_for_x_keycode(event->nativeScanCode());
    state_.control_input([code](ControlMode& c) { c.key(code, true); });
  } else if (event->key() == Qt::Key_Escape) {
    state_.escape_pressed();
  }
  after();
}

void WatchWindow::keyReleaseEvent(QKeyEvent* event) {
  if (event->isAutoRepeat() || !state_.control().control_flag()->load()) {
    return;
  }
  const auto code = control_code_for_x_keycode(event->nativeScanCode());
  state_.control_input([code](ControlMode& c) { c.key(code, false); });
  after();
}

namespace {

// These numbers differ from X's own, where the middle button is 2 and the right one 3. Other
// buttons give no code and are not sent.
std::optional<std::uint16_t> button_code(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton:
      return 1;
    case Qt::RightButton:
      return 2;
    case Qt::MiddleButton:
      return 3;
    default:
      return std::nullopt;
  }
}

}  // namespace

void WatchWindow::mousePressEvent(QMouseEvent* event) {
  const QPointF p = event->position();
  const Controls c = controls();
  // The bar comes before control mode, so its buttons work while the viewer is controlling.
  if (c.bar && event->button() == Qt::LeftButton) {
    if (c.stop.contains(p)) {
      state_.stop_watching();
    } else if (c.fullscreen.contains(p)) {
      state_.toggle_fullscreen();
    } else if (!c.take.isNull() && c.take.contains(p)) {
      state_.take_control();
    } else if (!c.mute.isNull() && c.mute.contains(p)) {
      state_.toggle_mute();
    } else if (!c.slider.isNull() && c.slider.contains(p)) {
      // From here until the left button is released, moves set the volume, even outside the
      // slider.
      dragging_ = true;
      setVolumeFromSlider(p.x(), c.slider);
    }
    // Left presses between the bar's buttons are swallowed too, so they neither reach the remote
    // side nor count towards a double press. Other mouse buttons over the bar go on to the branch
    // below.
    if (c.barArea.contains(p)) {
      after();
      return;  // the bar took it
    }
  }
  if (state_.control().control_flag()->load()) {
    if (const auto code = button_code(event->button())) {
      const auto point = state_.picture_point(p.x(), p.y());
      state_.control_input([point, code](ControlMode& m) {
        m.pointer(point);
        m.button(*code, true);
      });
    }
  } else if (event->button() == Qt::LeftButton) {
    state_.pressed();
  }
  after();
}

void WatchWindow::mouseReleaseEvent(QMouseEvent* event) {
  // The end of a slider drag comes first, so it is not also sent as a button release. The volume
  // is reported here once, not at each step of the drag.
  if (dragging_ && event->button() == Qt::LeftButton) {
    dragging_ = false;
    state_.volume_released();
    after();
    return;
  }
  // Unlike a press, a release is not tested against the bar: a button pressed on the picture and
  // let go over the bar is still sent as up.
  if (state_.control().control_flag()->load()) {
    if (const auto code = button_code(event->button())) {
      const auto point = state_.picture_point(event->position().x(), event->position().y());
      state_.control_input([point, code](ControlMode& m) {
        m.pointer(point);
        m.button(*code, false);
      });
      after();
    }
  }
}

void WatchWindow::mouseMoveEvent(QMouseEvent* event) {
  if (dragging_) {
    setVolumeFromSlider(event->position().x(), controls().slider);
    after();
    return;
  }
  // Sends the position without after(), so the pointer's motion alone causes no repaint.
  if (state_.control().control_flag()->load()) {
    const auto point = state_.picture_point(event->position().x(), event->position().y());
    state_.control_input([point](ControlMode& m) { m.pointer(point); });
  }
}

void WatchWindow::wheelEvent(QWheelEvent* event) {
  if (!state_.control().control_flag()->load()) {
    return;
  }
  const Controls c = controls();
  if (c.bar && c.barArea.contains(event->position())) {
    return;  // over a control
  }
  // Qt counts 120 per wheel notch, so 240 becomes 2 lines and -120 becomes -1. With no vertical
  // angle the pixel delta is used and flagged as such.
  const QPoint lines = event->angleDelta();
  const bool in_pixels = lines.y() == 0;
  const double vertical = in_pixels ? event->pixelDelta().y() : lines.y() / 120.0;
  state_.control_input([vertical, in_pixels](ControlMode& m) { m.wheel(vertical, in_pixels); });
}

void WatchWindow::focusInEvent(QFocusEvent*) {
  state_.focus(true);
  after();
}

void WatchWindow::focusOutEvent(QFocusEvent*) {
  state_.focus(false);
  after();
}

void WatchWindow::moveEvent(QMoveEvent* event) {
  QOpenGLWindow::moveEvent(event);
  // Moves before the first expose are the window's first placing and not a change the state should
  // write down.
  if (known_) {
    state_.moved(x(), y());
  }
}

void WatchWindow::resizeEvent(QResizeEvent* event) {
  QOpenGLWindow::resizeEvent(event);
  if (known_) {
    state_.resized(width(), height());
  }
}

void WatchWindow::exposeEvent(QExposeEvent* event) {
  QOpenGLWindow::exposeEvent(event);
  if (known_ || !isExposed()) {
    return;
  }
  // Set before anything below, since those calls can move or resize the window and bring the
  // handlers back in. It also makes the rest of this function run once.
  known_ = true;
  if (const QRect inside = keptInside(geometry(), this); inside != geometry()) {
    setGeometry(inside);
  }
  // The order matters: opened() supplies position and size, then window_known() may place the
  // window or make it fullscreen through the hooks.
  state_.opened(std::pair<double, double>{x(), y()}, width(), height());
  state_.window_known(static_cast<float>(devicePixelRatio()));
  const auto id = static_cast<std::uint64_t>(winId());
  // The callbacks hold copies of the function and of the window id, so the raw mouse's thread
  // touches no member of the window through them.
  rawMouse_ = std::make_unique<RawMouse>(
      [moves = lookMoves_](std::int16_t dx, std::int16_t dy) {
        if (moves) {
          moves(dx, dy);
        }
      },
      [id](std::uint64_t active) { return active == id; }, state_.control().look_flag());
  // Catches up with a mode set before the raw mouse existed, which rawMouseMode() had to drop.
  rawMouse_->set_on(state_.control().controlling());
  after();
}

// Draws into an image of its own and touches no window, which is what lets it run on another
// thread.
void warm_overlay_fonts() {
  QImage image(64, 32, QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // These are the sizes drawOverlay() uses, the dot's 10 included. A size added there and not here
  // would be loaded in the first paint.
  for (const int px : {kSmallPx - 3, kSmallPx, kButtonPx, kBannerPx, kStatusPx}) {
    for (const bool bold : {false, true}) {
      const QFont font = sized(px, bold);
      painter.setFont(font);
      for (const UiLang lang : {UiLang::Uk, UiLang::En}) {
        const QString sample = q(watch_texts(lang).live) + q(" 0:00 ●");
        painter.drawText(QRectF(0, 0, 64, 32), Qt::AlignCenter, sample);
        (void)QFontMetricsF(font).horizontalAdvance(sample);
      }
    }
  }
}

}  // namespace tovrin::stream
