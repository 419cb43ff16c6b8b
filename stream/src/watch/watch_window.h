#pragma once

// Before Qt: its keyword macros (emit, slots) clash with names in these.
#include "stream/src/watch/watch_window_state.h"

#include <QOpenGLWindow>
#include <QTimer>

#include <memory>
#include <string>

#include "stream/src/watch/video_renderer.h"
#include "tovrin-client/src/viewer/display_awake.h"

namespace tovrin::stream {

/// The viewer window: the newest picture through the renderer, the status text over it.
class WatchWindow : public QOpenGLWindow {
  Q_OBJECT
 public:
  WatchWindow(WatchWindowInputs inputs, std::string streamer, std::string title, bool show_stats, UiLang lang);
  ~WatchWindow() override;

  WatchWindowState& state() { return state_; }
  /// Each message, on the window's thread; the picture is redrawn after it.
  void input(const WatchInput& input);
  void sessionEvent(const SessionEvent& event);
  void decodeEvent(std::chrono::steady_clock::time_point stamp, const client::DecodeEvent& event);

 signals:
  void closed();

 protected:
  void initializeGL() override;
  void paintGL() override;
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void after();
  QString statusText() const;

  WatchWindowState state_;
  std::string streamer_;
  std::unique_ptr<client::DisplayAwake> awake_;
  std::unique_ptr<VideoRenderer> renderer_;
  bool rendererOk_ = false;
  QTimer tick_;
};

}  // namespace tovrin::stream
