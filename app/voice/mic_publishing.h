#pragma once

// The own microphone and the routing of audio in the voice room: one queue for every
// microphone job, the deferred restart, the note of the output selection at connect time and
// the decisions of the mix limiter.

#include <QString>
#include <QVariant>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "app/diag/logger.h"
#include "app/proto/proto_error.h"
#include "app/voice/chain_clients.h"
#include "app/voice/voice_room_link.h"
#include "base/clock.h"
#include "base/completion.h"
#include "base/timer.h"

namespace tovrin::app {

/// Runs microphone jobs one after another, and applies only the newest wanted on/off state.
/// Jobs keep the serializer alive, so dropping the room's reference lets queued jobs finish.
class MicSerializer : public std::enable_shared_from_this<MicSerializer> {
 public:
  using Apply = std::function<QCoro::Task<void>(bool on)>;
  explicit MicSerializer(Apply apply) : apply_(std::move(apply)) {}

  /// Runs the job after every job queued before it; its failure reaches only this caller.
  QCoro::Task<void> exclusive(std::function<QCoro::Task<void>()> job);
  /// Queues one apply of the latest requested state.
  QCoro::Task<void> request(bool on);

  std::optional<bool> requested() const { return requested_; }
  std::optional<bool> applied() const { return applied_; }

 private:
  Apply apply_;
  std::optional<bool> requested_;
  std::optional<bool> applied_;
  static base::Completion<> doneCompletion();

  // Done when the last queued job has ended; each job waits for the one before it.
  base::Completion<> last_ = doneCompletion();
};

/// A restart of the microphone owed since a capture option changed while it was muted.
class PendingRestart {
 public:
  void set() { pending_ = true; }
  bool pending() const { return pending_; }
  /// Runs the action when a restart is owed; a failing action leaves it owed.
  QCoro::Task<void> run(std::function<QCoro::Task<void>()> action);

 private:
  bool pending_ = false;
};

/// How the output device was selected at connect time.
struct OutputSelectionNote {
  QString when;    // "before", "after"
  QString result;  // "ok", "fallback", "default", "failed"
  std::optional<std::int64_t> index;
  std::optional<std::int64_t> moduleCount;
  std::optional<std::int64_t> com;
  std::optional<QString> error;
  bool operator==(const OutputSelectionNote&) const = default;
};

/// The note as its map: "when", "result", "index", "moduleCount", "com", "error", in this order.
Json outputSelectionJson(const OutputSelectionNote& note);

/// The note a selection's reply (or failure) gives, and the line to log for it (none for "ok").
/// `errorText` is the failure's type name, a blank and its text.
struct NotedSelection {
  OutputSelectionNote note;
  std::optional<QString> infoLine;
  std::optional<QString> warningLine;
};
NotedSelection noteOutputSelection(const QString& when, const QVariant& reply, const std::optional<QString>& errorText);

/// "0x" and the low 32 bits in eight lower-case hexadecimal digits.
QString comHex(std::int64_t value);

/// The mix limiter's wanted state after one reading of the render hook.
bool mixWanted(bool boostNow, const std::optional<RenderChainState>& state,
               const std::optional<RenderChainState>& previous);

/// The make-up gain the limiter adds while it is on.
inline constexpr double kMixBoostDb = 18.0;

/// What the microphone side reads of the voice room.
struct MicPublishingInputs {
  bool captureChainOpen = false;
  /// Whether the capture chain's hook is installed; a missing one counts as installed.
  std::function<bool()> captureHookInstalled;
  /// Whether the room is still the voice room's current one.
  std::function<bool(const std::shared_ptr<VoiceRoomLink>&)> isCurrent;
};

/// The own microphone in the voice room and the choice of devices: one queue of microphone jobs
/// a room, a restart owed since a capture option changed while muted, and the note of the output
/// selection. Event-loop thread.
class MicPublishing {
 public:
  using LinkPtr = std::shared_ptr<VoiceRoomLink>;

  explicit MicPublishing(MicPublishingInputs inputs) : in_(std::move(inputs)) {}
  ~MicPublishing() { alive_.reset(); }
  MicPublishing(const MicPublishing&) = delete;
  MicPublishing& operator=(const MicPublishing&) = delete;

  /// The capture options of the microphone on `deviceId`.
  MicCapture captureOptions(std::optional<QString> deviceId) const;
  /// A new room connected with that input: its own job queue.
  void attach(const LinkPtr& room, std::optional<QString> input);
  void drop() { mic_.reset(); }
  /// Publishes the microphone muted, after the jobs queued before it.
  QCoro::Task<void> publish(LinkPtr room);

  QCoro::Task<void> setMicEnabled(LinkPtr room, bool on);
  QCoro::Task<void> setEchoCancellation(LinkPtr room, bool on);
  QCoro::Task<void> setInputDevice(LinkPtr room, std::optional<QString> deviceId);
  QCoro::Task<void> setOutputDevice(LinkPtr room, std::optional<QString> deviceId);
  /// Keeps how the output device was selected ("before" or "after" connecting).
  void noteSelection(const QString& when, const QVariant& reply, const std::optional<QString>& error);
  std::optional<Json> lastOutputSelection() const;

 private:
  bool chainActive() const;
  QCoro::Task<void> applyMic(LinkPtr room, bool on);
  QCoro::Task<void> publishMuted(LinkPtr room);
  QCoro::Task<std::optional<LinkDevice>> device(LinkPtr room, QString kind, std::optional<QString> id);

  MicPublishingInputs in_;
  Logger log_{"voice.lk"};
  std::shared_ptr<MicSerializer> mic_;
  std::optional<QString> roomInput_;  // the input device the room was connected with
  // These survive rooms.
  PendingRestart pendingRestart_;
  bool echoCancellation_ = true;
  std::optional<OutputSelectionNote> outputNote_;
  // Lets jobs that outlive the microphone side see that it is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

/// The mix limiter: while the friends' voices together would clip, the render hook limits the
/// sum and adds back a make-up gain the voices' volumes give up first.
class MixLimiter {
 public:
  /// `applyVolumes` sets every voice's volume again; `chain` may be null (no limiter).
  MixLimiter(std::shared_ptr<RenderChain> chain, base::Timers& timers, std::function<void()> applyVolumes)
      : chain_(std::move(chain)), applyVolumes_(std::move(applyVolumes)), timer_(timers) {}
  MixLimiter(const MixLimiter&) = delete;
  MixLimiter& operator=(const MixLimiter&) = delete;

  void start();
  /// One reading of the render hook.
  void check();
  void stop();
  /// The make-up gain while the limiter is on.
  std::optional<double> boostDb() const { return boostDb_; }

 private:
  std::shared_ptr<RenderChain> chain_;
  std::function<void()> applyVolumes_;
  Logger log_{"voice.lk"};
  std::optional<double> boostDb_;
  std::optional<RenderChainState> previous_;
  base::Timer timer_;
};

}  // namespace tovrin::app
