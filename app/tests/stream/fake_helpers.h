/*
 * Plays the helper interfaces in memory. FakeLauncher keeps each FakeProcess it starts, so a test
 * can fetch one, feed it lines with push and end it with exit. The exit latch ties the process
 * together: close and exitCode wait for it, and send drops lines once it is set.
 */
#pragma once

// A helper process and launcher without any child process: the test pushes lines and exits and
// reads what the application wrote.

#include <QStringList>

#include <deque>
#include <memory>
#include <stdexcept>

#include "app/proto/json_codec.h"
#include "app/stream/helper.h"
#include "app/stream/latch.h"
#include "tests/support/gate.h"

namespace tovrin::app::testing {

// Must be owned by a shared_ptr, as FakeLauncher does, because close and exitCode call
// shared_from_this, which throws otherwise.
class FakeProcess final : public HelperProcess, public std::enable_shared_from_this<FakeProcess> {
 public:
  QStringList args;
  QStringList sent;
  bool closed = false;
  // Set to false, close stays suspended until the test calls exit itself.
  bool exitOnClose = true;

  void subscribe(std::function<void(const QString&)> onLine, std::function<void()> onEnd) override {
    onLine_ = std::move(onLine);
    onEnd_ = std::move(onEnd);
  }
  void cancelLines() override {
    onLine_ = nullptr;
    onEnd_ = nullptr;
  }
  void send(const QString& line) override {
    if (!exited_->isSet())
      sent << line;
  }
  QCoro::Task<void> close() override {
    // Held in the coroutine so that the process outlives the wait even if its other owners let go.
    auto self = shared_from_this();
    closed = true;
    if (exitOnClose)
      exit(0);
    LatchWait w{exited_};
    co_await w;
  }
  QCoro::Task<int> exitCode() override {
    auto self = shared_from_this();
    LatchWait w{exited_};
    co_await w;
    co_return 0;
  }
  qint64 pid() const override { return 4242; }

  void push(const QString& line) {
    // Calls a copy, so a callback that runs cancelLines does not destroy the function being
    // executed.
    if (auto f = onLine_)
      f(line);
  }
  void push(const Json& frame) { push(QString::fromStdString(frame.dump())); }
  void exit(int) {
    if (exited_->isSet())
      return;
    // The end callback runs before the latch is set, so exited() is still false inside it.
    if (auto end = onEnd_)
      end();
    exited_->set();
  }
  bool exited() const { return exited_->isSet(); }
  /// The tags of the lines written to the helper, in order.
  QStringList tags() const {
    QStringList out;
    for (const QString& l : sent)
      out << QString::fromStdString(Json::parse(l.toStdString()).value("t", std::string()));
    return out;
  }
  Json last(const QString& tag) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      const Json j = Json::parse(it->toStdString());
      if (j.value("t", std::string()) == tag.toStdString())
        return j;
    }
    // Becomes a null Json when no sent line has the tag.
    return nullptr;
  }

 private:
  std::function<void(const QString&)> onLine_;
  std::function<void()> onEnd_;
  LatchPtr exited_ = std::make_shared<Latch>();
};

class FakeLauncher final : public HelperLauncher {
 public:
  std::vector<std::shared_ptr<FakeProcess>> started;
  // Answers for runOnce, used up front to back; an empty queue gives nullopt.
  std::deque<std::optional<QString>> onceAnswers;
  QList<QStringList> onceRuns;
  bool fail = false;
  tovrin::testing::Gate* gate = nullptr;  // when set, starts wait for it

  QCoro::Task<HelperProcessPtr> start(QStringList args) override {
    // The gate comes before the fail check, so a test can still set fail while a start is waiting.
    if (gate)
      co_await gate->wait();
    if (fail)
      throw std::runtime_error("FileSystemException");
    auto p = std::make_shared<FakeProcess>();
    p->args = args;
    started.push_back(p);
    co_return p;
  }
  QCoro::Task<std::optional<QString>> runOnce(QStringList args) override {
    onceRuns << args;
    std::optional<QString> a;
    if (!onceAnswers.empty()) {
      a = onceAnswers.front();
      onceAnswers.pop_front();
    }
    co_return a;
  }
  std::shared_ptr<FakeProcess> last() const { return started.empty() ? nullptr : started.back(); }
};

}  // namespace tovrin::app::testing
