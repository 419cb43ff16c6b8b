#pragma once

// The real stream helper launcher with a tap: every started helper is kept with its subcommand,
// its output lines and whether it has ended, so a test sees what the helpers said and that none
// is left running.

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <memory>
#include <vector>

#include "app/stream/helper.h"

namespace tovrin::app::testing {

/// Whether the process is still there. One that exited but is not yet reaped counts: its end
/// has not reached the launcher yet.
inline bool processRuns(qint64 pid) {
  return pid > 0 && QFile::exists(QStringLiteral("/proc/%1").arg(pid));
}

struct TappedHelper {
  QString subcommand;
  qint64 pid = 0;
  QStringList lines;
  /// What the application wrote to the helper, one line each.
  QStringList sent;
  /// When each line came, on a monotonic clock started with the tap.
  std::vector<qint64> lineMs;
  bool running() const { return processRuns(pid); }
};

// When the helper's first status line with a shown frame came, on the tap's clock.
inline std::optional<qint64> firstPictureMs(const TappedHelper& helper) {
  for (qsizetype i = 0; i < helper.lines.size(); ++i) {
    const QJsonObject o = QJsonDocument::fromJson(helper.lines[i].toUtf8()).object();
    if (o.value(QStringLiteral("t")).toString() == QStringLiteral("status") &&
        o.value(QStringLiteral("d")).toObject().value(QStringLiteral("frames")).toInteger() > 0) {
      return helper.lineMs[std::size_t(i)];
    }
  }
  return std::nullopt;
}

class TappedProcess final : public HelperProcess {
 public:
  TappedProcess(HelperProcessPtr inner, std::shared_ptr<TappedHelper> seen, const QElapsedTimer& clock)
      : inner_(std::move(inner)), seen_(std::move(seen)), clock_(clock) {}

  void subscribe(std::function<void(const QString& line)> onLine, std::function<void()> onEnd) override {
    std::weak_ptr<TappedHelper> seen = seen_;
    const QElapsedTimer* clock = &clock_;
    inner_->subscribe(
        [seen, clock, onLine = std::move(onLine)](const QString& line) {
          if (auto s = seen.lock()) {
            s->lines << line;
            s->lineMs.push_back(clock->elapsed());
          }
          onLine(line);
        },
        std::move(onEnd));
  }
  void cancelLines() override { inner_->cancelLines(); }
  void send(const QString& line) override {
    seen_->sent << line;
    inner_->send(line);
  }
  QCoro::Task<void> close() override { return inner_->close(); }
  QCoro::Task<int> exitCode() override { return inner_->exitCode(); }
  qint64 pid() const override { return inner_->pid(); }

 private:
  HelperProcessPtr inner_;
  std::shared_ptr<TappedHelper> seen_;
  const QElapsedTimer& clock_;
};

class TappedLauncher final : public HelperLauncher {
 public:
  explicit TappedLauncher(HelperLauncher& inner) : inner_(inner) { clock_.start(); }

  QCoro::Task<HelperProcessPtr> start(QStringList args) override {
    auto starting = inner_.start(args);
    HelperProcessPtr process = co_await std::move(starting);
    auto seen = std::make_shared<TappedHelper>();
    seen->subcommand = args.value(0);
    seen->pid = process->pid();
    helpers.push_back(seen);
    co_return std::make_shared<TappedProcess>(std::move(process), seen, clock_);
  }
  QCoro::Task<std::optional<QString>> runOnce(QStringList args) override { return inner_.runOnce(std::move(args)); }

  /// The helpers started with `subcommand`, oldest first.
  std::vector<std::shared_ptr<TappedHelper>> of(const QString& subcommand) const {
    std::vector<std::shared_ptr<TappedHelper>> out;
    for (const auto& h : helpers) {
      if (h->subcommand == subcommand) {
        out.push_back(h);
      }
    }
    return out;
  }
  /// Whether every helper started so far has ended.
  bool allEnded() const {
    return std::none_of(helpers.begin(), helpers.end(), [](const auto& h) { return h->running(); });
  }
  qint64 now() const { return clock_.elapsed(); }

  std::vector<std::shared_ptr<TappedHelper>> helpers;

 private:
  HelperLauncher& inner_;
  QElapsedTimer clock_;
};

}  // namespace tovrin::app::testing
