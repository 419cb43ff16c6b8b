#pragma once

// Before Qt: its keyword macros (emit, slots) clash with names in these.
#include "stream/src/watch/raw_mouse.h"
#include "stream/src/watch/watch_view.h"
#include "stream/src/watch/watch_window_state.h"

#include <QOpenGLWindow>
#include <QRectF>
#include <QTimer>

#include <memory>
#include <string>

#include "stream/media/decode/display_awake.h"
#include "stream/src/watch/video_renderer.h"

namespace tovrin::stream {

/// The viewer window: the newest picture through the renderer, the view's overlay over it, and
/// the viewer's input in control mode.
class WatchWindow : public QOpenGLWindow {
  Q_OBJECT
 public:
  /// `look_moves` gets the raw mouse's motion (from its own thread).
  WatchWindow(WatchWindowInputs inputs, std::string streamer, std::string title, bool show_stats, UiLang lang,
              std::function<void(std::int16_t, std::int16_t)> look_moves = {});
  ~WatchWindow() override;

  WatchWindowState& state() { return state_; }
  /// Each message, on the window's thread; the picture is redrawn after it.
  void input(const WatchInput& input);
  void sessionEvent(const SessionEvent& event);
  void decodeEvent(std::chrono::steady_clock::time_point stamp, const stream_media::DecodeEvent& event);
  void lookMove(std::int16_t dx, std::int16_t dy);

  /// The control state's hooks: the cursor clip and the raw mouse's switch.
  ClipResult clipCursor();
  void releaseClip();
  void rawMouseMode(bool controlling);
  std::uint64_t rawAbsoluteMoves() const;

 signals:
  void closed();

 protected:
  void initializeGL() override;
  void paintGL() override;
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void exposeEvent(QExposeEvent* event) override;

 private:
  /// Where the bottom bar's controls are, for drawing and for presses.
  struct Controls {
    bool bar = false;
    QRectF mute;
    QRectF slider;
    QRectF take;
    QRectF fullscreen;
    QRectF stop;
    QRectF barArea;
    double noticeWidth = 0;
    double soundX = 0;
  };
  Controls controls() const;
  void after();
  /// The app's Show: brought forward and asked to be the active window; the log tells whether it is.
  void raiseOnShow();
  void drawOverlay(QPainter& painter, const Controls& c);
  void setVolumeFromSlider(double x, const QRectF& slider);

  WatchWindowState state_;
  std::string streamer_;
  std::unique_ptr<stream_media::DisplayAwake> awake_;
  std::unique_ptr<VideoRenderer> renderer_;
  std::function<void(std::int16_t, std::int16_t)> lookMoves_;
  std::unique_ptr<RawMouse> rawMouse_;
  bool rendererOk_ = false;
  bool known_ = false;
  bool dragging_ = false;
  bool grabbed_ = false;
  QTimer tick_;
  QTimer controlTick_;
};

/// Loads and rasterises the overlay's fonts into an image, off the window's thread: left to the
/// window's first paint, it holds that thread, and a first picture behind it, for about 0.1 s.
void warm_overlay_fonts();

}  // namespace tovrin::stream
