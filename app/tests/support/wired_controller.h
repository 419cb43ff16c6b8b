#pragma once

// The controller for tests, from start-up's own wiring: a test gives the process's edges (the
// clock, a data folder and a keyring of its own, the server's side where it fakes one) and gets
// the stores and the controller the program builds over them. No gtest here: benchmarks use it.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QString>

#include <functional>
#include <memory>

#include "app/controller/app_controller.h"
#include "app/settings/secure_secret_box.h"
#include "app/start/controller_wiring.h"
#include "base/result.h"

namespace tovrin::app::testing {

/// Writes settings.json at once, on the test's thread.
inline void writeNow(std::function<base::Result<void>()> job, std::function<void(base::Result<void>)> done) {
  done(job());
}

class WiredController {
 public:
  WiredController(base::Clock& clock, base::Timers& timers, SecureSecretBox& box, const QString& dataDir)
      : edges{.capabilities = Capabilities::current(),
              .clock = clock,
              .timers = timers,
              .dataDir = dataDir,
              .oldConfig = dataDir + QStringLiteral("/old.json"),
              .secretBox = box,
              .osVersion = QStringLiteral("Debian GNU/Linux 12"),
              .settingsWrites = writeNow,
              .dialler = {},
              .auth = {},
              .detailedSink = {},
              .todayLog = {},
              .scrubber = nullptr} {}
  // The controller goes before the stores it runs over. The program's HTTP client outlives its
  // requests; a test's goes with the test, so what is in flight ends and resumes its caller first,
  // while that caller still exists.
  ~WiredController() {
    settle();
    controller.reset();
    settle();
  }
  WiredController(const WiredController&) = delete;
  WiredController& operator=(const WiredController&) = delete;

  /// The stores of the data folder, built on first use; a controller made later runs over them.
  ControllerStores& stores() {
    if (!stores_) {
      stores_ = std::make_unique<ControllerStores>(edges);
      storesDir_ = edges.dataDir;
    }
    return *stores_;
  }

  /// A new controller over the edges as they are now: the next start of the program. The stores
  /// stay unless the data folder changed.
  AppController& make() {
    settle();
    controller.reset();
    if (stores_ && storesDir_ != edges.dataDir)
      stores_.reset();
    controller = wireController(stores(), edges, sessions);
    return *controller;
  }

  /// What the process gives the next start; a test changes the fakes here.
  ControllerEdges edges;
  /// Each signed-in session's voice and stream sessions; none unless the test gives them.
  SessionFactories sessions;
  std::unique_ptr<AppController> controller;

 private:
  static constexpr int kSettleMs = 5000;

  // Until no reply is left: a finished one goes once the call it answered has resumed.
  void settle() {
    if (!stores_)
      return;
    QElapsedTimer waited;
    waited.start();
    while (!stores_->http->findChildren<QNetworkReply*>().isEmpty() && waited.elapsed() < kSettleMs) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

  std::unique_ptr<ControllerStores> stores_;
  QString storesDir_;
};

}  // namespace tovrin::app::testing
