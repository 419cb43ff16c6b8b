// Stands in for libapp.so in the host's tests. Driven by environment variables:
//   TOVRIN_TEST_LOG          file the module appends its lines to
//   TOVRIN_TEST_ENTRY=fail   the entry reports a failure
//   TOVRIN_TEST_CALLS        JSON file: a list of {"method", "arg"} calls made in order on
//                            "tovrin/session"; each answer is logged
//   TOVRIN_TEST_CLOSE=1      closes the main window once started (and the calls are done)
//   TOVRIN_TEST_EXIT=<code>  instead ends the event loop with that code
//   TOVRIN_TEST_END_SESSION  how "endSession" is answered: now (default), late:<ms>, never, quit
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <vector>

#include "host/api/tovrin_engine.h"
#include "host/tests/typed_value.h"

namespace {

using tovrin::engine::CallAnswer;
using tovrin::engine::CallChannel;
using tovrin::engine::CallOutcome;
using tovrin::engine::CallReply;
using tovrin::host::testing::DecodeValue;
using tovrin::host::testing::EncodeValue;

// Acts as the application module: it logs what the host does to it and makes the calls a test has
// listed. The entry logs its arguments, then builds a TestModule, which puts in a view, handles
// calls from the host and watches the window for its Show event. Its own calls start later from
// the event loop. Variables are read at the moment of use, so a test can change the mode of a
// module that is already running, and with no log path set nothing is written.
void Log(const QString& line) {
  const QString path = qEnvironmentVariable("TOVRIN_TEST_LOG");
  if (path.isEmpty()) {
    return;
  }
  QFile file(path);
  if (file.open(QIODevice::Append)) {
    file.write(line.toUtf8() + '\n');
  }
}

// A QJsonDocument holds only an array or object at the top, so the value is wrapped: {"bool":true}
// is logged as [{"bool":true}].
QString Compact(const QJsonValue& value) {
  return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
}

QString OutcomeName(CallOutcome outcome) {
  switch (outcome) {
    case CallOutcome::Success:
      return QStringLiteral("success");
    case CallOutcome::Error:
      return QStringLiteral("error");
    case CallOutcome::NotImplemented:
      return QStringLiteral("notImplemented");
  }
  return {};
}

// A child of the root container, and so deleted along with it.
class TestModule final : public QObject {
 public:
  TestModule(tovrin::engine::TovrinEngine* engine, QWidget* root) : QObject(root), root_(root) {
    session_ = engine->channel(QStringLiteral("tovrin/session"));
    session_->setHandler([this](const QString& method, const QVariant& argument, CallReply reply) {
      Handle(method, argument, std::move(reply));
    });
    auto* layout = new QVBoxLayout(root);
    auto* label = new QLabel(QStringLiteral("test module"), root);
    label->setObjectName(QStringLiteral("test-module-view"));
    layout->addWidget(label);
    // Installed while the entry or its timer runs, before the host shows the window, or the Show
    // event would be missed.
    root->window()->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      auto* window = static_cast<QWidget*>(watched);
      Log(QStringLiteral("shown %1 %2x%3").arg(window->windowTitle()).arg(window->width()).arg(window->height()));
    }
    // Lets the event continue to the window.
    return false;
  }

  // A missing or unreadable file leaves the list empty, and RunCalls() still goes on to the exit
  // and close settings.
  void Start() {
    const QString calls_path = qEnvironmentVariable("TOVRIN_TEST_CALLS");
    QJsonArray calls;
    if (!calls_path.isEmpty()) {
      QFile file(calls_path);
      if (file.open(QIODevice::ReadOnly)) {
        calls = QJsonDocument::fromJson(file.readAll()).array();
      }
    }
    RunCalls(calls);
  }

 private:
  // Takes the array by value because Start() returns at the first suspension while the coroutine
  // still needs it. Each call waits for the previous answer, which keeps the log in the order of
  // the list.
  QCoro::Task<> RunCalls(QJsonArray calls) {
    QPointer<TestModule> self = this;
    for (const QJsonValue& item : calls) {
      const QJsonObject call = item.toObject();
      const QString method = call.value("method").toString();
      const QVariant argument = DecodeValue(call.value("arg"));
      auto pending = session_->invoke(method, argument);
      CallAnswer answer = co_await pending;
      // The module may have been deleted during the wait. The QPointer lives in the coroutine's
      // frame and is then null, so no member is touched.
      if (!self) {
        co_return;
      }
      const QJsonObject line{
          {"method", method}, {"outcome", OutcomeName(answer.outcome)}, {"value", EncodeValue(answer.value)}};
      Log(QStringLiteral("answer ") + QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact)));
    }
    // Marks the end only if there was a list, and after the last answer line, so a test that sees
    // it can read all answers.
    if (!calls.isEmpty()) {
      Log(QStringLiteral("calls done"));
    }
    if (qEnvironmentVariableIsSet("TOVRIN_TEST_EXIT")) {
      QCoreApplication::exit(qEnvironmentVariableIntValue("TOVRIN_TEST_EXIT"));
    } else if (qEnvironmentVariable("TOVRIN_TEST_CLOSE") == QLatin1String("1")) {
      // Closes from a later pass of the loop rather than inside the coroutine. The window as
      // context drops the timer if it is destroyed first.
      QTimer::singleShot(0, root_->window(), [w = root_->window()] { w->close(); });
    }
  }

  // Logs the call before replying, so the line is already there when the host gets its answer.
  void Handle(const QString& method, const QVariant& argument, CallReply reply) {
    Log(method + QLatin1Char(' ') + Compact(EncodeValue(argument)));
    if (method != QLatin1String("endSession")) {
      reply(CallAnswer::success());
      return;
    }
    const QString mode = qEnvironmentVariable("TOVRIN_TEST_END_SESSION");
    if (mode.startsWith(QLatin1String("late:"))) {
      // "late:50" gives 50 ms after the first 5 characters are cut. With this as context, the
      // reply is not sent once the module is gone.
      QTimer::singleShot(mode.mid(5).toInt(), this, [reply = std::move(reply)] {
        Log(QStringLiteral("endSession answered"));
        reply(CallAnswer::success());
      });
    } else if (mode == QLatin1String("never")) {
      // Keeps the reply alive until the module is destroyed, so the host sees neither an answer
      // nor a dropped reply during its wait.
      held_.push_back(std::move(reply));
    } else if (mode == QLatin1String("quit")) {
      held_.push_back(std::move(reply));
      QCoreApplication::exit(0);
    } else {
      reply(CallAnswer::success());
    }
  }

  QPointer<QWidget> root_;
  CallChannel* session_ = nullptr;
  std::vector<CallReply> held_;
};

}  // namespace

// C linkage and default visibility keep the name unmangled and exported, so it can be looked up in
// the loaded library. A nonzero result reports a failed start.
extern "C" __attribute__((visibility("default"))) int tovrin_app_main(tovrin::engine::TovrinEngine* engine, int argc,
                                                                      char** argv) {
  QJsonArray args;
  for (int i = 0; i < argc; ++i) {
    args.append(QString::fromUtf8(argv[i]));
  }
  Log(QStringLiteral("started ") + QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact)));
  if (qEnvironmentVariable("TOVRIN_TEST_ENTRY") == QLatin1String("fail")) {
    return 1;
  }
  // "late": the first view goes in after the entry, on the loop.
  if (qEnvironmentVariable("TOVRIN_TEST_ENTRY") == QLatin1String("late")) {
    // The container as context cancels the timer if the window is destroyed before the loop runs.
    QTimer::singleShot(0, engine->rootContainer(), [engine] {
      auto* module = new TestModule(engine, engine->rootContainer());
      module->Start();
    });
    return 0;
  }
  auto* module = new TestModule(engine, engine->rootContainer());
  // The view is already in when the entry returns, but the calls wait for the loop, so the host
  // can finish its start-up first.
  QTimer::singleShot(0, module, [module] { module->Start(); });
  return 0;
}
