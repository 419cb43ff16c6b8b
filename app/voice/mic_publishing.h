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

#include "app/proto/proto_error.h"
#include "app/voice/chain_clients.h"
#include "base/completion.h"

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

}  // namespace tovrin::app
