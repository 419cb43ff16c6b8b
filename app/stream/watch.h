/*
 * Declares the controller that runs stream watches, the small state it publishes per watch, and
 * the bundle of callbacks and services it works through. Server frames, tokens and refusals come
 * in through the on... methods, while requests go out through the functions in WatchDeps. The
 * changed() signal carries no data, so a listener reads the new state back from watching() and
 * notice(). Each watch is a shared record that timers, coroutines and viewer callbacks can refer
 * to while the controller keeps its own list.
 */
#pragma once

#include <QList>
#include <QMap>
#include <QObject>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/controller/session_services.h"
#include "app/copy/user_line.h"
#include "app/proto/client_msg.h"
#include "app/proto/server_msg.h"
#include "app/proto/watch_frames.h"
#include "app/settings/app_settings.h"
#include "app/state/world.h"
#include "app/stream/asks.h"
#include "app/stream/watch_report.h"
#include "app/stream/watch_view.h"
#include "base/clock.h"

namespace tovrin::app {

enum class WatchPhase { pending, open, closed };

struct WatchState {
  WatchPhase phase = WatchPhase::pending;
  ControlState control = ControlState::off;
  // Compares phase and control together, so two snapshots from watching() can be compared as whole
  // maps.
  bool operator==(const WatchState&) const = default;
};

struct WatchDeps {
  WatchOpener opener;  // none: no watching
  std::function<std::optional<QList<VideoCodec>>()> decoders;
  std::optional<int> limit;
  bool helperWatch = false;
  StreamAsks* asks = nullptr;
  std::function<bool(const ClientMsg&)> send;
  std::function<WorldPtr()> world;
  /// The voice channel of my call while it is connected or resuming.
  std::function<std::optional<qint64>()> callChannel;
  std::function<std::optional<QString>()> livekitUrl;
  std::function<SettingsPtr()> settings;
  std::function<void(SettingsPtr)> updateSettings;
  std::function<UiLang()> lang;
  std::function<void(const WatchReport&)> sendWatchReport;
  std::function<bool()> serverRestarted;
  // The raw pointers in this struct carry no ownership; what they point to has to outlive the
  // controller that uses them.
  const base::Clock* clock = nullptr;
  base::Timers* timers = nullptr;
};

/// The user's watches of friends' streams, one per streamer: the ask for a viewer token, the
/// viewer, its settings and control grant, its trail, and every way a watch ends. Held over a
/// server restart for 30 s. Event loop only.
class WatchController : public QObject {
  Q_OBJECT
 public:
  static constexpr std::int64_t kClosingMs = 5000;
  static constexpr std::int64_t kEndedMs = 10000;
  static constexpr std::int64_t kHoldMs = 30000;

  explicit WatchController(WatchDeps deps, QObject* parent = nullptr);
  ~WatchController() override;

  bool canWatch(qint64 streamer) const;
  void watch(qint64 streamer);
  void close(qint64 streamer);
  void closeAll();
  void show(qint64 streamer);
  // Builds a snapshot by value, ordered by streamer id because it is a QMap, and not by age as
  // watches_ is.
  QMap<qint64, WatchState> watching() const;
  // Returns a reference to the member, so copy the value if it must survive a later change of the
  // notice.
  const std::optional<UserLine>& notice() const { return notice_; }
  void dismissNotice();

  void onServer(const ServerMsg& frame);
  void onToken(const ServerStreamToken& token);
  void onRefused(qint64 streamer, const QString& code);
  void onControlToken(const ServerStreamControlToken& token);
  void onAskExpired(qint64 streamer, bool socketReplaced);
  void onCallToken();
  void prefsChanged();
  QCoro::Task<void> shutdown();
  void notifyListeners() { notify(); }

 signals:
  void changed();

 private:
  struct Watch {
    qint64 streamer = 0;
    WatchPhase phase = WatchPhase::pending;
    WatchViewPtr viewer;
    bool opening = false;
    bool ended = false;
    bool held = false;
    bool askedAgain = false;
    // There is room for one timer id per watch, so a second wait cannot be tracked beside the
    // first.
    std::optional<base::TimerId> timer;
    std::unique_ptr<WatchTrail> trail;
    bool controlling = false;
    std::optional<ServerStreamControlToken> keptControl;
    ControlState control = ControlState::off;
  };
  using WatchPtr = std::shared_ptr<Watch>;

  void notify();
  WatchPtr find(qint64 streamer) const;
  void setTimer(const WatchPtr& w, std::int64_t ms, std::function<void()> fire);
  void stopTimer(const WatchPtr& w);
  bool controlAsked() const;
  void askWatch(qint64 streamer);
  // The parameters are taken by value because a coroutine can outlive its caller's arguments:
  // references could dangle after the first suspension, while the shared pointer keeps the record
  // alive.
  QCoro::Task<void> openViewer(WatchPtr w, QString url, QString token);
  // Takes a weak pointer so that a callback does not itself keep the watch alive; lock it first,
  // as it gives null once the record is gone.
  void onViewerLine(const std::weak_ptr<Watch>& weak, const FromWatch& line);
  void onViewerGone(const std::weak_ptr<Watch>& weak);
  void drop(const WatchPtr& w, bool sendLeave, std::optional<UserLine> notice, std::optional<QString> reason);
  void closeViewer(WatchViewPtr viewer);
  void streamEnded(qint64 streamer);
  void hold(const WatchPtr& w);
  void askAgain(const WatchPtr& w);
  void holdFailed(const WatchPtr& w, const QString& cause);
  void controlNow(qint64 streamer, std::optional<qint64> controller);
  void rateTo(const WatchPtr& w);
  WatchTrail& trailOf(const WatchPtr& w);
  std::optional<qint64> myId() const;
  void storeStreaming(const StreamSettings& st);

  WatchDeps d_;
  // A weak pointer taken from this expires with the controller as long as nobody holds a strong
  // copy, which lets late callbacks test for that before touching members.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<WatchPtr> watches_;  // oldest first
  bool shutDown_ = false;
  bool callToken_ = false;
  std::optional<UserLine> notice_;
};

}  // namespace tovrin::app
