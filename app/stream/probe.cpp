/*
 * Runs the helper's probe command, parses its one line of JSON, and repeats a failed run at most
 * once. loadProbe reduces any failure to an empty result. ProbeLoader counts runs in tries_, and
 * both voiceJoined and the retry timer go through maybeRetry, so whichever comes first uses up the
 * second try.
 */
#include "app/stream/probe.h"

#include "app/diag/logger.h"
#include "app/proto/json_reader.h"

namespace tovrin::app {

namespace {
const Logger kLog("stream.probe");
}  // namespace

QCoro::Task<std::optional<Probe>> loadProbe(HelperLauncher& launcher) {
  QStringList args{QStringLiteral("probe")};
  auto running = launcher.runOnce(std::move(args));
  const std::optional<QString> line = co_await std::move(running);
  if (!line)
    co_return std::nullopt;
  const QByteArray bytes = line->toUtf8();
  const std::optional<Json> j = readJsonText(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
  if (!j || !j->is_object()) {
    kLog.warning(QStringLiteral("probe output not understood: not a JSON object"));
    co_return std::nullopt;
  }
  auto probe = Probe::fromJson(*j);
  if (!probe) {
    kLog.warning(QStringLiteral("probe output not understood: ") + QString::fromStdString(probe.error().message));
    co_return std::nullopt;
  }
  co_return probe.value();
}

ProbeLoader::ProbeLoader(HelperLauncher& launcher, base::Timers& timers,
                         std::function<void(std::optional<Probe>)> onResult)
    : launcher_(launcher), onResult_(std::move(onResult)), retry_(timers) {}

ProbeLoader::~ProbeLoader() {
  *alive_ = false;
}

void ProbeLoader::start() {
  if (tries_ == 0 && !running_)
    attempt();
}

void ProbeLoader::voiceJoined() {
  maybeRetry();
}

void ProbeLoader::maybeRetry() {
  // attempt() raises tries_ before it waits, so 1 here means that the first run has begun;
  // running_ and result_ then tell whether it ended with nothing.
  if (tries_ == 1 && !running_ && !result_)
    attempt();
}

QCoro::Task<void> ProbeLoader::attempt() {
  retry_.cancel();
  running_ = true;
  ++tries_;
  // The coroutine can outlive the loader, so it keeps its own share of the flag and touches no
  // member after the wait once the destructor has cleared it.
  auto alive = alive_;
  std::optional<Probe> got = co_await loadProbe(launcher_);
  if (!*alive)
    co_return;
  running_ = false;
  result_ = got;
  onResult_(got);
  if (!got && tries_ == 1) {
    kLog.info(QStringLiteral("stream probe failed; asking again on joining voice or in 30 s"));
    retry_.start(kRetryMs, [this] { maybeRetry(); });
  }
}

}  // namespace tovrin::app
