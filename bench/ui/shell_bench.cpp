// The signed-in window at full size: one presence change in a shell of 200 channels, 2,000 users
// and 50 voice rooms, to the painted frame; the login screen and the shell from nothing to their
// first painted frame.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <QApplication>
#include <QImage>

#include "app/l10n/app_localizations.h"
#include "app/state/world.h"
#include "app/ui/login/login_view.h"
#include "app/ui/shell/people_list.h"
#include "app/ui/shell/shell.h"
#include "app/ui/widgets/app_fonts.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"
#include "bench/support/run_benchmarks.h"
#include "bench/ui/frame_times.h"

namespace tovrin::app {
namespace {

constexpr int kUsers = 2000;
constexpr int kRooms = 50;
constexpr int kTextChannels = 150;

WorldPtr bigWorld() {
  auto w = World::empty()->_copy();
  w->me = User{1, QStringLiteral("user1")};
  int position = 0;
  for (int i = 0; i < kTextChannels; ++i) {
    w->channels.append({100 + i, QStringLiteral("channel-%1").arg(i), ChannelKind::text, position++});
  }
  for (int i = 0; i < kRooms; ++i) {
    w->channels.append({1000 + i, QStringLiteral("Room %1").arg(i), ChannelKind::voice, position++});
  }
  QList<qint64> online;
  for (qint64 id = 1; id <= kUsers; ++id) {
    w->users.insert(id, User{id, QStringLiteral("user%1").arg(id)});
    if (id % 2 == 1) {
      online.append(id);
    }
  }
  w->online = PersistentSet<qint64>::of(online);
  // Four members in each room, none in two.
  for (int r = 0; r < kRooms; ++r) {
    RoomState room;
    for (int k = 0; k < 4; ++k) {
      room.members.append(2 + r * 4 + k);
    }
    w->rooms.insert(1000 + r, room);
  }
  w->statusesSupported = true;
  return w;
}

ShellInputs inputsOf(WorldPtr world, std::shared_ptr<const AppLocalizations> texts) {
  ShellInputs in;
  in.world = std::move(world);
  in.texts = texts;
  in.currentTexts = [texts] { return texts; };
  in.capabilities = Capabilities::current();
  return in;
}

using bench::FrameTimes;

struct Window {
  UiMetrics metrics;
  QImage frame{1280, 800, QImage::Format_ARGB32_Premultiplied};
  void paint(QWidget& view) {
    QCoreApplication::processEvents();
    view.render(&frame);
  }
};

// Argument: the window's width; below 822 the people follow the voice rooms in the sidebar.
void BM_PresenceChangeToFrame(benchmark::State& state) {
  Window window;
  const auto texts = strings(AppLanguage::en);
  const WorldPtr base = bigWorld();
  Shell shell(window.metrics, nullptr);
  shell.resize(int(state.range(0)), 800);
  shell.show();
  shell.setInputs(inputsOf(base, texts));
  window.paint(shell);
  FrameTimes times;
  qint64 who = 2;
  for (auto _ : state) {
    state.PauseTiming();
    // One member goes away or comes back: a new world, as a presence frame makes it.
    auto next = base->_copy();
    next->statuses.insert(who, UserStatus::away);
    who = who % kUsers + 1;
    // The application hands in a fresh texts object with every change, as here.
    ShellInputs in = inputsOf(next, strings(AppLanguage::en));
    state.ResumeTiming();
    times.begin();
    shell.setInputs(std::move(in));
    window.paint(shell);
    times.end();
  }
  times.report(state);
}
BENCHMARK(BM_PresenceChangeToFrame)->Arg(1280)->Arg(800)->Unit(benchmark::kMillisecond)->UseRealTime();

// The people column alone, for the share of the frame above that is its own.
void BM_PeopleColumnPresenceChange(benchmark::State& state) {
  Window window;
  const auto texts = strings(AppLanguage::en);
  const WorldPtr base = bigWorld();
  PeopleList people(window.metrics);
  people.resize(220, 800);
  people.show();
  PeopleInputs in;
  in.world = base;
  in.texts = texts;
  people.setInputs(in);
  window.paint(people);
  FrameTimes times;
  qint64 who = 2;
  for (auto _ : state) {
    state.PauseTiming();
    auto next = base->_copy();
    next->statuses.insert(who, UserStatus::away);
    // Every tenth change is someone going offline, which moves their row to the other section.
    if (who % 10 == 0) {
      next->online.remove(who);
    }
    who = who % kUsers + 1;
    in.world = next;
    in.texts = strings(AppLanguage::en);
    state.ResumeTiming();
    times.begin();
    people.setInputs(in);
    window.paint(people);
    times.end();
  }
  times.report(state);
}
BENCHMARK(BM_PeopleColumnPresenceChange)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadyToShellFrame(benchmark::State& state) {
  const auto texts = strings(AppLanguage::en);
  const WorldPtr world = bigWorld();
  for (auto _ : state) {
    Window window;
    Shell shell(window.metrics, nullptr);
    shell.resize(1280, 800);
    shell.setInputs(inputsOf(world, texts));
    shell.show();
    window.paint(shell);
  }
}
BENCHMARK(BM_ReadyToShellFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartToLoginFrame(benchmark::State& state) {
  const auto texts = strings(AppLanguage::uk);
  for (auto _ : state) {
    Window window;
    LoginView login(window.metrics);
    LoginInputs in;
    in.texts = texts;
    in.serverText = QStringLiteral("http://127.0.0.1:8470");
    login.setInputs(std::move(in));
    login.resize(1280, 800);
    login.show();
    window.paint(login);
  }
}
BENCHMARK(BM_StartToLoginFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tovrin::app

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // The window's own fonts and style, as the application loads them.
  tovrin::app::loadAppFonts(QStringLiteral(TOVRIN_ASSET_DIR));
  tovrin::app::UiMetrics metrics;
  tovrin::app::applyTovrinTheme(app, metrics);
  tovrin::bench::runBenchmarks(argc, argv);
  return 0;
}
