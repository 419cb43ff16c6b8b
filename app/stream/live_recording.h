#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "app/copy/user_line.h"
#include "app/proto/client_msg.h"
#include "app/proto/helper_answers.h"
#include "app/proto/live_frames.h"
#include "app/proto/server_msg.h"
#include "app/settings/app_settings.h"
#include "app/state/world.h"
#include "app/stream/record_gate.h"
#include "base/clock.h"
#include "base/timer.h"

namespace tovrin::app {

/// What the recording side of a live stream is given by its live controller; every function
/// reads the controller's state at call time.
struct LiveRecordingDeps {
  std::function<bool(const ClientMsg&)> send;
  /// Whether the live helper's link is up, and a line to it.
  std::function<bool()> linked;
  std::function<void(const ToLive&)> toHelper;
  std::function<WorldPtr()> world;
  std::function<SettingsPtr()> settings;
  std::function<std::optional<QString>()> defaultRecordFolder;  // may be empty
  std::function<bool()> transmitting;                           // may be empty
  /// The controller is shut down; its stream is starting or live; a recording may start now.
  std::function<bool()> closed;
  std::function<bool()> running;
  std::function<bool()> offered;
  /// The shared source's title, for the file's name.
  std::function<QString()> title;
  /// Whether a recording is wanted may have changed: the codec may follow.
  std::function<void()> wantChanged;
  std::function<void()> changed;
  const base::Clock* clock = nullptr;
  base::Timers* timers = nullptr;
};

/// Recording the user's own live stream: the server's mark first, then the helper's file, and
/// the gate that says whether friends' voices and the microphone may be written. Event loop only.
class LiveRecording {
 public:
  static constexpr std::int64_t kEchoMs = 5000;

  enum class Rec { off, asking, on };

  explicit LiveRecording(LiveRecordingDeps deps);

  Rec rec() const { return rec_; }
  const std::optional<FromLiveRecording>& line() const { return recordLine_; }
  const std::optional<RecordSpec>& spec() const { return recordSpec_; }
  const std::optional<UserLine>& notice() const { return recordNotice_; }
  /// The folder of the last recording that wrote anything, until a new one starts or the user
  /// dismisses it; it outlives the stream, so the user learns where the file went.
  const std::optional<QString>& saved() const { return saved_; }
  const GateCheck& gateCheck() const { return gateCheck_; }
  /// The microphone is open and meant to be written, but the file has gone without it for 2 s.
  bool recordMicOff() const;
  /// Asked for with the stream, or by the user, and not given up since.
  bool wantsRecording() const { return wantRecording_; }
  /// A recording is wanted or runs: the codec must suit one.
  bool needsCodec() const { return wantRecording_ || rec_ != Rec::off; }

  /// A new stream: no notice, and whether it records from its start.
  void prepare(bool want);
  void toggle();
  void switchedOff();
  void dismissError();
  void dismissSaved();
  void startRecording();
  void recordOnServer(const ServerMsg& frame);
  void onRecordingLine(const FromLiveRecording& line);
  /// Ends the helper's file and forgets the recording; the server is not told.
  void stopFile();
  /// The stream ended: nothing recorded, nothing wanted, no notice.
  void streamEnded();
  void linkLost();
  void regate(bool ready);
  void cancelTimers();

 private:
  void askRecording(std::uint64_t seq);
  void armEcho(std::uint64_t seq);
  void echoed();
  void stopRecording();
  void recGone(std::optional<UserLine> notice);
  std::optional<qint64> myId() const;

  LiveRecordingDeps d_;
  bool wantRecording_ = false;
  Rec rec_ = Rec::off;
  std::uint64_t recordSeq_ = 0;
  base::Timer echoTimer_;
  std::optional<std::int64_t> askedAtMs_;
  std::optional<std::pair<QString, bool>> recordFolder_;
  std::optional<RecordSpec> recordSpec_;
  std::optional<FromLiveRecording> recordLine_;
  std::optional<UserLine> recordNotice_;
  std::optional<QString> saved_;
  // The recording stopped here whose closing line from the helper is still to come: a recording
  // stopped before its first progress line says only there whether it wrote a file.
  std::optional<std::pair<qint64, QString>> closing_;
  FriendsGate gate_;
  GateCheck gateCheck_;
  base::Timer gateTimer_;
  bool linkUp_ = true;
  bool micOpen_ = false;
  std::optional<std::int64_t> micOpenSinceMs_;
  std::optional<std::pair<bool, bool>> gateSent_;
};

}  // namespace tovrin::app
