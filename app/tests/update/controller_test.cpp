// UpdateController on a fake clock: the offer and its memory, installs and their lines, the
// periodic check and the start confirmation.
#include <QCoreApplication>

#include <gtest/gtest.h>
#include <cerrno>

#include "app/net/error_detail.h"
#include "app/update/update_controller.h"
#include "app/update/update_exception.h"
#include "base/fake_time.h"
#include "base/timer_await.h"

namespace tovrin::app {
namespace {

// Only the version differs between manifests. The fetch and the install are lambdas in these
// tests, so the address, hash and size are not used to download or check anything.
AppManifest manifestOf(const QString& version) {
  AppManifest m;
  m.version = version;
  m.url = QUrl("https://chat.example/dl/app/" + version + ".zip");
  m.sha256 = "00";
  m.size = 1;
  m.date = "2026-12-15";
  return m;
}

// The clock is fake and the fetch lambda does not suspend, so a check is finished when the call
// returns and its result can be read at once, without an event loop.
struct Controller : ::testing::Test {
  base::FakeTime time;
  // What the next fetch gives: a manifest, none (404), or a failure.
  std::optional<AppManifest> served;
  // When set, it wins over the served manifest. It has to be cleared before a later fetch can
  // succeed.
  std::exception_ptr fetchFailure;
  int fetches = 0;
  std::function<QCoro::Task<void>(AppManifest, std::function<void(double)>)> install;
  std::unique_ptr<UpdateController> controller;
  int changes = 0;

  // Calling it again replaces the controller, so one test can go through several starts, each with
  // fresh state.
  void make(UpdateController::Options options = {}) {
    // The wrapper reads the install member at the time of the call, so a test may set or change it
    // after make().
    controller = std::make_unique<UpdateController>(
        [this](AppManifest m, std::function<void(double)> p) { return install(std::move(m), std::move(p)); },
        [this]() -> QCoro::Task<std::optional<AppManifest>> {
          ++fetches;
          if (fetchFailure)
            std::rethrow_exception(fetchFailure);
          co_return std::optional<AppManifest>(served);  // a copy: QCoro moves from what it is given
        },
        time, time, std::move(options));
    QObject::connect(controller.get(), &UpdateController::changed, [this] { ++changes; });
  }
  void checkNow() { controller->checkNow(); }
};

TEST_F(Controller, OfferLaterAndCheckNowAndAFailedVersion) {
  make();
  served = manifestOf("0.206.0");
  checkNow();
  EXPECT_EQ(controller->checkState(), UpdateCheck::available);
  EXPECT_TRUE(controller->offered());
  EXPECT_EQ(controller->later(), QString("0.206.0"));
  EXPECT_FALSE(controller->offered());
  // A version put off with later() stays away in the periodic check, but a check the user asks for
  // brings it back and marks it as offered again.
  controller->check();  // the periodic check does not bring it back
  EXPECT_FALSE(controller->offered());
  checkNow();  // "Check now" does
  EXPECT_TRUE(controller->reoffered());
  EXPECT_TRUE(controller->offered());

  EXPECT_EQ(controller->later(), QString("0.206.0"));
  served = manifestOf("0.207.0");  // a newer version is offered at once
  controller->check();
  EXPECT_TRUE(controller->offered());
  EXPECT_EQ(controller->offeredManifest()->version, "0.207.0");

  served.reset();  // 404: none, the offer stays
  checkNow();
  EXPECT_EQ(controller->checkState(), UpdateCheck::none);
  EXPECT_EQ(controller->offeredManifest()->version, "0.207.0");

  // Marking the offered version as failed withdraws the offer at once. Finding the same version
  // again then gives its own state instead of a new offer.
  controller->setFailedVersion("0.207.0");
  EXPECT_FALSE(controller->offered());
  served = manifestOf("0.207.0");
  checkNow();
  EXPECT_EQ(controller->checkState(), UpdateCheck::failedBefore);
  // Older versions are no update. The last one has the numbers that were offered at the top of the
  // test, but with a leading v it is not taken as newer.
  for (const char* version : {"0.205.0", "0.204.9", "v0.206.0"}) {
    served = manifestOf(version);
    checkNow();
    EXPECT_EQ(controller->checkState(), UpdateCheck::upToDate) << version;
  }
}

TEST_F(Controller, RefusalsAreKeptUntilACheckReachesTheServer) {
  make();
  fetchFailure = std::make_exception_ptr(ManifestRefused(RefusedKind::redirect, 302, QString("evil.example/x")));
  checkNow();
  EXPECT_EQ(controller->checkState(), UpdateCheck::refused);
  ASSERT_TRUE(controller->lastRefusal());
  EXPECT_EQ(controller->lastRefusal()->status(), 302);
  // A timeout brings no answer from the server, so it changes the state but must leave the earlier
  // refusal readable.
  fetchFailure = std::make_exception_ptr(TimeoutFailure());
  checkNow();
  EXPECT_EQ(controller->checkState(), UpdateCheck::failed);
  EXPECT_TRUE(controller->lastRefusal());  // the server was not reached
  // Nothing is served, so this check ends with no manifest. That is still an answer from the
  // server, and it is enough to clear the refusal.
  fetchFailure = nullptr;
  checkNow();
  EXPECT_EQ(controller->checkState(), UpdateCheck::none);
  EXPECT_FALSE(controller->lastRefusal());
}

TEST_F(Controller, TheSeededMemoryIsTakenOnceAndThePeriodicCheckRunsEverySixHours) {
  make();
  // The first stored value is kept and returned from then on, so a later seed cannot replace it.
  // An empty seed does not count as one, as the failed version shows: a real value is still
  // accepted after it.
  EXPECT_EQ(controller->restoreSkipped(QString("0.206.0")), QString("0.206.0"));
  EXPECT_EQ(controller->restoreSkipped(QString("0.300.0")), QString("0.206.0"));
  EXPECT_EQ(controller->restoreFailed(std::nullopt), std::nullopt);
  EXPECT_EQ(controller->restoreFailed(QString("0.207.0")), QString("0.207.0"));
  controller->start();
  controller->start();  // a second session open: one more check, still one timer
  EXPECT_EQ(fetches, 2);
  // Stops one millisecond short of the period to fix the exact moment. One fetch per period, not
  // two, shows that the second start() added no timer.
  time.advance(UpdateController::kPeriodMs - 1);
  EXPECT_EQ(fetches, 2);
  time.advance(1);
  EXPECT_EQ(fetches, 3);
  time.advance(UpdateController::kPeriodMs);
  EXPECT_EQ(fetches, 4);
  controller->stop();
  time.advance(UpdateController::kPeriodMs);
  EXPECT_EQ(fetches, 4);
}

TEST_F(Controller, AnInstallReportsProgressAndTurnsEachFailureIntoItsLine) {
  make();
  served = manifestOf("0.206.0");
  // update() installs the manifest on offer, so a check has to find one first.
  controller->check();
  // File errors are told apart by their errno: a full disk and a denied folder have their own
  // lines, others get the general one. Broken connections and timeouts share a line, and an
  // unknown exception also falls back to the general one.
  struct Case {
    std::exception_ptr failure;
    TextKey line;
  } cases[] = {
      {std::make_exception_ptr(updateFailure(TextKey::updateDamagedLine)), TextKey::updateDamagedLine},
      {std::make_exception_ptr(FileFailure("write", ENOSPC)), TextKey::updateDiskFullLine},
      {std::make_exception_ptr(FileFailure("open", EACCES)), TextKey::updateOwnFolderLine},
      {std::make_exception_ptr(FileFailure("open", EIO)), TextKey::updateFailedLine},
      {std::make_exception_ptr(SocketFailure("reset", ECONNRESET)), TextKey::updateStoppedLine},
      {std::make_exception_ptr(TimeoutFailure()), TextKey::updateStoppedLine},
      {std::make_exception_ptr(std::logic_error("odd")), TextKey::updateFailedLine},
  };
  for (const Case& c : cases) {
    std::vector<double> seen;
    // The coroutine reads its captures through this closure, so it must stay in the install member
    // until advance() has let it finish.
    install = [&](AppManifest, std::function<void(double)> progress) -> QCoro::Task<void> {
      progress(0.5);
      seen.push_back(*controller->installProgress());
      // Keeps the install running for one second of fake time, so the calls below meet an install
      // in progress.
      co_await base::delay(time, 1000);
      std::rethrow_exception(c.failure);
    };
    controller->update();
    EXPECT_TRUE(controller->installing());
    // If this started a second install, the progress list would hold 0.5 twice. Putting the offer
    // off is refused as well while the install runs.
    controller->update();  // ignored while one runs
    EXPECT_FALSE(controller->later());
    time.advance(1000);
    EXPECT_FALSE(controller->installing());
    EXPECT_FALSE(controller->installProgress());
    EXPECT_EQ(seen, std::vector<double>{0.5});
    EXPECT_EQ(controller->installError(), UserLine::fixed(c.line));
  }
  controller->setFailedVersion("0.206.0");
  int installs = 0;
  install = [&](AppManifest, std::function<void(double)>) -> QCoro::Task<void> {
    ++installs;
    co_return;
  };
  // The version is marked as failed, so even a direct request must not start the install again.
  controller->update();
  EXPECT_EQ(installs, 0);
}

TEST_F(Controller, AWatchedStartConfirmsTenSecondsAfterTheSessionOpensAndCleansUpFiveSecondsLater) {
  std::vector<std::pair<std::int64_t, bool>> confirms;
  // The first two attempts throw, counting 2 and then 1, and the third finds 0 and succeeds.
  int failuresLeft = 2;
  int cleanups = 0;
  UpdateController::Options options;
  options.startOutcome = StartOutcome::of(StartKind::watched);
  options.confirm = [&](std::int64_t ms, bool atQuit) {
    confirms.push_back({ms, atQuit});
    if (failuresLeft-- > 0)
      throw FileFailure("write", EIO);
  };
  options.onConfirmed = [&] { ++cleanups; };
  make(options);
  // Time before start() must not count: the confirmation reports 10000 ms and not 70000.
  time.advance(60000);  // nothing before the first session opens
  EXPECT_TRUE(confirms.empty());
  controller->start();
  time.advance(9999);
  EXPECT_TRUE(confirms.empty());
  time.advance(1);
  time.advance(2000);
  time.advance(2000);  // two failures, then the third attempt holds
  // Retries come two seconds apart but repeat the time of the first attempt, 10000, and not 12000
  // or 14000.
  EXPECT_EQ(confirms, (std::vector<std::pair<std::int64_t, bool>>{{10000, false}, {10000, false}, {10000, false}}));
  EXPECT_TRUE(controller->confirmed());
  // The five seconds run from the attempt that succeeded, not from the first one.
  time.advance(4999);
  EXPECT_EQ(cleanups, 0);
  time.advance(1);
  EXPECT_EQ(cleanups, 1);
  // Already confirmed, so quitting adds no further attempt.
  controller->atQuit();
  EXPECT_EQ(confirms.size(), 3u);
}

TEST_F(Controller, QuittingEarlyOrNoSessionStillConfirmsAndAnOrdinaryStartNeverDoes) {
  std::vector<std::pair<std::int64_t, bool>> confirms;
  int cleanups = 0;
  UpdateController::Options options;
  options.startOutcome = StartOutcome::of(StartKind::watched);
  options.confirm = [&](std::int64_t ms, bool atQuit) {
    confirms.push_back({ms, atQuit});
    throw FileFailure("write", EIO);
  };
  options.onConfirmed = [&] { ++cleanups; };
  make(options);
  controller->start();
  time.advance(3000);
  // Quitting before the ten seconds confirms at once, with the real 3000 ms and the quit flag set.
  // The attempt fails, and no cleanup may follow a failed one.
  controller->atQuit();
  EXPECT_EQ(confirms, (std::vector<std::pair<std::int64_t, bool>>{{3000, true}}));
  time.advance(20000);
  EXPECT_EQ(confirms.size(), 1u);  // the timer went with the quit's attempt
  EXPECT_EQ(cleanups, 0);

  // A quit while a retry waits gets that confirmation, not a second one.
  make(options);
  confirms.clear();
  controller->start();
  time.advance(10000);  // the first attempt fails, the next is due in 2 s
  bool quitDone = false;
  // The lambda captures nothing and takes references as parameters, which live in the coroutine's
  // frame. Captures would be gone with the temporary lambda once the coroutine first suspends.
  [](UpdateController& c, bool& done) -> QCoro::Task<void> {
    co_await c.atQuit();
    done = true;
  }(*controller, quitDone);
  EXPECT_FALSE(quitDone);
  // Covers both remaining retries at two seconds each. The quit then completes although the last
  // attempt failed too, so a failing write cannot hold it up forever.
  time.advance(4000);
  EXPECT_TRUE(quitDone);
  EXPECT_EQ(confirms, (std::vector<std::pair<std::int64_t, bool>>{{10000, false}, {10000, false}, {10000, false}}));

  // Without a session (no network, nobody signs in) the first screen arms it all the same.
  make(options);
  confirms.clear();
  controller->screenShown();
  time.advance(10000);
  EXPECT_EQ(confirms, (std::vector<std::pair<std::int64_t, bool>>{{10000, false}}));
  controller->start();  // armed once only
  // The attempts fall at 10, 12 and 14 seconds. Had start() armed it again at 10 seconds, more
  // would follow from 20 seconds on, within this wait.
  time.advance(20000);
  EXPECT_EQ(confirms.size(), 3u);  // the first attempt and its two retries, no second arming

  // A normal start has nothing to confirm, neither after the ten seconds nor when quitting.
  options.startOutcome = StartOutcome::of(StartKind::normal);
  confirms.clear();
  make(options);
  controller->start();
  time.advance(20000);
  controller->atQuit();
  EXPECT_TRUE(confirms.empty());
}

}  // namespace
}  // namespace tovrin::app
