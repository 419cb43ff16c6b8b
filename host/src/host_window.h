#pragma once

#include <QImage>
#include <QLibrary>
#include <QPoint>
#include <QSize>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "host/api/tovrin_engine.h"
#include "host/src/taskbar_overlay.h"

namespace tovrin::host {

class AudioRoleHook;
class ChannelEnd;
class HostEngine;
class SessionEvents;

/// How the end-of-session wait ended.
enum class EndSessionWait { NoChannel, Answered, GaveUp, Quit };

/// The main window. It hosts the module's views and is the host's end of "tovrin/session".
class HostWindow final : public QWidget {
 public:
  static constexpr int kEndSessionWaitMs = 4000;

  HostWindow(QStringList arguments, AudioRoleHook& audio_role);
  ~HostWindow() override;

  void SetStartHidden(bool hidden) { start_hidden_ = hidden; }
  /// Where the module is loaded from; by default data/libapp.so next to the program.
  void SetModulePath(QString path) { module_path_ = std::move(path); }
  void SetEndSessionWaitMs(int ms) { end_session_wait_ms_ = ms; }
  /// Lays the window out, opens the channel and runs the module's entry. False (with the reason on
  /// standard error) when the module cannot be loaded or its entry fails.
  bool Create(const QString& title, QPoint origin, QSize size);
  void SetQuitOnClose(bool quit) { quit_on_close_ = quit; }
  void SetQuittingCallback(std::function<void()> callback) { quitting_ = std::move(callback); }
  void SetReleaseCallback(std::function<void()> callback) { release_ = std::move(callback); }

  void HandleSessionCall(const QString& method, const QVariant& argument, engine::CallReply reply);
  void SetOverlay(const QVariant& arguments);
  void ApplyOverlay();
  /// Tells the module the screen was locked or unlocked.
  void NotifyScreenLock(bool locked);
  /// Tells the module the session ends and pumps events until it answers, the wait runs out or
  /// the program is told to quit.
  EndSessionWait NotifyEndSession(bool close_app);

  /// The module said its start failed ("startFailed"): the run ends with exit code 1.
  bool StartFailed() const { return start_failed_; }
  const QImage& overlayImage() const { return overlay_.image; }
  const QString& overlayLabel() const { return overlay_.label; }
  HostEngine* engine() const { return engine_.get(); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  /// The module's load, begun on a thread: no future when there is no file to load.
  std::future<bool> StartModuleLoad();
  /// Waits for that load and calls the module's entry; false, with the reason on stderr, when either fails.
  bool LoadModule(std::future<bool> mapping);
  void WatchSession();

  QStringList arguments_;
  std::vector<QByteArray> argument_bytes_;
  std::vector<char*> argv_;
  AudioRoleHook& audio_role_;
  QString module_path_;
  QLibrary module_;
  bool start_hidden_ = false;
  bool in_entry_ = false;
  bool view_in_ = false;
  bool quit_on_close_ = false;
  bool start_failed_ = false;
  int end_session_wait_ms_ = kEndSessionWaitMs;
  std::function<void()> quitting_;
  std::function<void()> release_;
  QWidget* root_ = nullptr;
  std::unique_ptr<HostEngine> engine_;
  ChannelEnd* channel_ = nullptr;
  SessionEvents* session_events_ = nullptr;
  OverlayBadge overlay_;
  QIcon base_icon_;  // the window's icon without a badge
  LauncherEntry launcher_;
};

}  // namespace tovrin::host
