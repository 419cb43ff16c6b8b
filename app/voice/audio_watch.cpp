/*
 * Polls the mixer snapshot source on a timer and reports when another program's sound stops after
 * it had been playing. Each tick of AudioWatchLoop reads a snapshot, feeds it to AudioWatch,
 * passes it to the onMixer callback and then logs. AudioWatch folds the sessions into one loud or
 * quiet mark per endpoint and process, and counts runs of such marks to decide. Reads are
 * coroutines, so after each wait they check a shared alive flag before touching the loop again.
 */
#include "app/voice/audio_watch.h"

#include <set>

#include "app/diag/logger.h"
#include "app/net/error_detail.h"
#include "app/net/task_spawn.h"
#include "app/net/task_tools.h"
#include "app/platform/audio_health_io.h"
#include "app/voice/describe_mixer.h"

namespace tovrin::app {

namespace {

constexpr double kLoudPeak = 0.005;
// Runs are counted in ticks, not in time. At the default interval of 1000 ms, three ticks in a row
// have to agree before a program counts as playing or as gone quiet.
constexpr int kRunTicks = 3;
// Applies only to programs missing from the snapshot: one that had played is dropped on its 31st
// quiet tick in a row.
constexpr int kForgetQuietTicks = 30;

const Logger& log() {
  static const Logger logger("audio.watch");
  return logger;
}

}  // namespace

// The division drops the remainder, so 4999 ms prints as 4 s. Name and endpoint come from outside
// and go through logSafe because this text ends up in the log.
QString AudioWatchEvent::toString() const {
  return logSafe(name) + QLatin1Char('#') + QString::number(pid) + QStringLiteral(" on ") + logSafe(endpoint) +
         QStringLiteral(" went quiet after playing ") + QString::number(playedMs / 1000) +
         QStringLiteral(" s, silent ") + QString::number(silentMs / 1000) + QStringLiteral(" s");
}

void AudioWatch::loud(Tracked& t, std::int64_t atMs) {
  t.quietRun = 0;
  t.quietSince.reset();
  // Only the first tick of a run sets the start, so the played time covers the latest unbroken
  // loud run.
  if (t.loudRun == 0) {
    t.loudSince = atMs;
  }
  ++t.loudRun;
  t.lastLoud = atMs;
  // The report is armed again only by a full loud run. A single loud tick between silences
  // therefore cannot cause a second event.
  if (t.loudRun >= kRunTicks) {
    t.playing = true;
    t.reported = false;
  }
}

// Counts one quiet tick and adds an event on the third in a row, once per playing spell. With loud
// ticks from 0 to 4000 ms and quiet ones at 5000, 6000 and 7000, the event has playedMs 4000 and
// silentMs 2000.
void AudioWatch::quiet(Tracked& t, const QString& name, std::int64_t pid, std::int64_t atMs,
                       std::vector<AudioWatchEvent>& out) {
  t.loudRun = 0;
  ++t.quietRun;
  if (!t.quietSince) {
    t.quietSince = atMs;
  }
  if (t.playing && !t.reported && t.quietRun >= kRunTicks) {
    t.reported = true;
    AudioWatchEvent e;
    e.name = name;
    e.pid = pid;
    e.endpoint = t.endpoint;
    e.playedMs = t.lastLoud.value_or(atMs) - t.loudSince.value_or(atMs);
    e.silentMs = atMs - *t.quietSince;
    out.push_back(std::move(e));
  }
}

std::vector<AudioWatchEvent> AudioWatch::feed(const MixerSnapshot& snapshot, std::int64_t atMs) {
  // A program may play several streams on one endpoint; they share its key and count as one
  // tick, loud when any of them is, or a silent second stream would break every loud run.
  struct Heard {
    QString key;
    QString endpoint;
    QString name;
    std::int64_t pid = 0;
    bool loud = false;
  };
  std::vector<Heard> heard;
  std::map<QString, std::size_t> byKey;
  for (const auto& e : snapshot) {
    for (const auto& s : e.sessions) {
      // The app's own sound must not be reported, so its process id and names starting with
      // "tovrin" in any letter case are left out, as is process id 0.
      if (s.pid == 0 || s.pid == appPid_ || s.name.toLower().startsWith(QLatin1String("tovrin"))) {
        continue;
      }
      const QString key = e.id + QLatin1Char('/') + QString::number(s.pid);
      // The stored index is the slot the next push_back fills, so the map and the vector stay in
      // step only if a fresh key is pushed right away.
      const auto [at, fresh] = byKey.try_emplace(key, heard.size());
      if (fresh) {
        heard.push_back(Heard{key, e.name, s.name, s.pid, false});
      }
      Heard& h = heard[at->second];
      if (!s.name.isEmpty()) {
        h.name = s.name;
      }
      // A session that is not active counts as quiet whatever its peak says.
      h.loud = h.loud || (s.state == MixerSessionState::active && s.peak >= kLoudPeak);
    }
  }
  std::vector<AudioWatchEvent> events;
  std::set<QString> seen;
  for (const Heard& h : heard) {
    seen.insert(h.key);
    Tracked& t = tracked_[h.key];
    t.endpoint = h.endpoint;
    if (!h.name.isEmpty()) {
      t.name = h.name;
    }
    if (h.loud) {
      loud(t, atMs);
    } else {
      quiet(t, h.name, h.pid, atMs, events);
    }
  }
  // A program that closes its stream vanishes from the snapshot instead of turning silent. If it
  // had been playing, each missing tick counts as quiet so that it is still reported; otherwise it
  // is forgotten at once.
  for (auto it = tracked_.begin(); it != tracked_.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    Tracked& t = it->second;
    if (!t.playing) {
      it = tracked_.erase(it);
      continue;
    }
    bool ok = false;
    // The process id follows the last slash, because the endpoint id in front of it may contain
    // slashes too.
    const std::int64_t pid = it->first.mid(it->first.lastIndexOf(QLatin1Char('/')) + 1).toLongLong(&ok);
    quiet(t, t.name, ok ? pid : 0, atMs, events);
    if (t.reported && t.quietRun > kForgetQuietTicks) {
      it = tracked_.erase(it);
    } else {
      ++it;
    }
  }
  return events;
}

AudioWatchLoop::AudioWatchLoop(std::int64_t appPid, SnapshotSource snapshots, ForegroundSource foreground,
                               base::Clock& clock, base::Timers& timers, std::int64_t intervalMs)
    : appPid_(appPid),
      snapshots_(std::move(snapshots)),
      foreground_(std::move(foreground)),
      clock_(clock),
      intervalMs_(intervalMs),
      watch_(appPid),
      trail_(appPid),
      timer_(timers) {}

// Suspended coroutines hold their own reference to the flag, so they can still read it once the
// loop is gone.
AudioWatchLoop::~AudioWatchLoop() {
  *alive_ = false;
}

void AudioWatchLoop::start(const void* owner) {
  runOwner_ = owner;
  if (timer_.running()) {
    return;
  }
  // Without this, the first read would be compared with the last snapshot of the previous run and
  // log device changes from between the two.
  haveBaseline_ = false;
  timer_.start_repeating(intervalMs_,
                         [this] { detachTask(tick(false), log(), QStringLiteral("tick"), LogLevel::fine); });
  detachTask(tick(true), log(), QStringLiteral("tick"), LogLevel::fine);
}

QCoro::Task<void> AudioWatchLoop::stop(const void* owner) {
  if (!timer_.running() || owner != runOwner_) {
    co_return;
  }
  runOwner_ = nullptr;
  // Cancelling before the final read makes a repeating tick that is still waiting discard its
  // snapshot when it wakes.
  timer_.cancel();
  const std::shared_ptr<bool> alive = alive_;
  std::optional<MixerSnapshot> last = co_await read();
  if (!*alive) {
    co_return;
  }
  if (last) {
    logMixer(*last, QStringLiteral("last"));
  }
}

QCoro::Task<void> AudioWatchLoop::tick(bool baseline) {
  // A tick that finds a read under way is dropped, so slow reads do not pile up.
  if (reading_) {
    co_return;
  }
  const std::shared_ptr<bool> alive = alive_;
  std::optional<MixerSnapshot> snapshot = co_await read();
  if (!*alive || !snapshot) {
    co_return;
  }
  // A read that finished after stop belongs to no call any more.
  if (!timer_.running() && !baseline) {
    co_return;
  }
  const std::vector<AudioWatchEvent> events = watch_.feed(*snapshot, clock_.monotonic_ms());
  if (onMixer_) {
    onMixer_(*snapshot);
    // The callback may have destroyed the loop.
    if (!*alive) {
      co_return;
    }
  }
  if (baseline) {
    logMixer(*snapshot, QStringLiteral("baseline"));
  }
  for (const auto& e : events) {
    log().warning(e.toString());
    logMixer(*snapshot, QStringLiteral("quiet"));
  }
  for (const QString& line : trail_.feed(*snapshot)) {
    log().info(line);
  }
}

// Reads one snapshot, logs device changes against the previous one and checks the foreground
// program. Yields nothing when the source failed or the loop was destroyed.
QCoro::Task<std::optional<MixerSnapshot>> AudioWatchLoop::read() {
  reading_ = true;
  const std::shared_ptr<bool> alive = alive_;
  auto reading = caughtCall(snapshots_);
  base::Caught<MixerSnapshot> got = co_await std::move(reading);
  const std::exception_ptr failure = got.error();
  std::optional<MixerSnapshot> snapshot = got.ok() ? std::optional(std::move(got.value())) : std::nullopt;
  if (!*alive) {
    co_return std::nullopt;
  }
  if (snapshot) {
    if (haveBaseline_) {
      for (const QString& line : describeDeviceChanges(previous_, *snapshot)) {
        log().info(line);
      }
    }
    previous_ = *snapshot;
    haveBaseline_ = true;
    co_await readForeground();
    if (!*alive) {
      co_return std::nullopt;
    }
  }
  // Cleared only after the foreground read as well, so ticks are also dropped while that one is
  // pending.
  reading_ = false;
  if (failure) {
    const QString text = QStringLiteral("mixer not read: ") + healthErrorDetail(failure);
    // The first failure is logged at info and later ones at fine. The flag is not reset, so this
    // holds for the life of the loop.
    if (!failureLogged_) {
      failureLogged_ = true;
      log().info(text);
    } else {
      log().fine(text);
    }
    co_return std::nullopt;
  }
  co_return snapshot;
}

QCoro::Task<void> AudioWatchLoop::readForeground() {
  if (!foreground_) {
    co_return;
  }
  const std::shared_ptr<bool> alive = alive_;
  QString name;
  bool ok = true;
  try {
    QCoro::Task<QString> reading = foreground_();
    name = co_await std::move(reading);
  } catch (...) {
    ok = false;
  }
  // Only changes are logged, and a failed read keeps the last name. As that name starts empty, an
  // unreadable program is not logged until another name has been seen.
  if (!ok || !*alive || name == lastForeground_) {
    co_return;
  }
  lastForeground_ = name;
  log().info(QStringLiteral("foreground: ") + (name.isEmpty() ? QStringLiteral("(unreadable)") : logSafe(name)));
}

void AudioWatchLoop::logMixer(const MixerSnapshot& snapshot, const QString& label) const {
  log().info(QStringLiteral("mixer (") + label + QStringLiteral("):"));
  for (const QString& line : describeMixer(snapshot, appPid_)) {
    log().info(QStringLiteral("  ") + line);
  }
}

}  // namespace tovrin::app
