// The chat list over a channel of many mixed messages: opening to the first frame, one
// wheel-scroll frame, an older page merged above the reader, and one very long message.

#include <benchmark/benchmark.h>

#include <optional>

#include <QApplication>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QStringListModel>

#include "app/l10n/app_localizations.h"
#include "app/state/chat_rows.h"
#include "app/ui/chat/chat_list_view.h"
#include "bench/support/measures.h"
#include "bench/support/run_benchmarks.h"
#include "bench/ui/frame_times.h"

namespace tovrin::app {
namespace {

// Markup, replies, reactions, images and voice notes, mixed.
QList<Message> messages(qint64 from, qint64 count) {
  QList<Message> out;
  const qint64 start = QDateTime(QDate(2026, 1, 1), QTime(8, 0), Qt::LocalTime).toMSecsSinceEpoch();
  for (qint64 id = from; id < from + count; ++id) {
    Message m;
    m.id = id;
    m.channelId = 7;
    m.authorId = 2 + id % 5;
    m.author = QStringLiteral("user%1").arg(m.authorId);
    m.createdAt = start + id * 97000;
    switch (id % 7) {
      case 0:
        m.content = QStringLiteral("**bold** and _italic_ with `code` and a link https://example.com/%1").arg(id);
        break;
      case 1:
        m.content = QStringLiteral("a reply that says something a little longer than most, to wrap a line or two");
        m.reply = Quote{id - 1, QStringLiteral("user3"), QStringLiteral("quoted"), false};
        break;
      case 2:
        m.content = QStringLiteral("nice ||spoiler here|| ok");
        m.reactions = {Reaction{QStringLiteral("👍"), {2, 3}}, Reaction{QStringLiteral("🎉"), {4}}};
        break;
      case 3:
        m.attachments = {Attachment{QStringLiteral("f%1").arg(id), QStringLiteral("p.png"), QStringLiteral("image/png"),
                                    1000, 800, 600, std::nullopt}};
        break;
      case 4:
        m.attachments = {Attachment{QStringLiteral("v%1").arg(id), QStringLiteral("voice.ogg"),
                                    QStringLiteral("audio/ogg"), 1000, 0, 0, 12000}};
        break;
      default:
        m.content = QStringLiteral("plain message %1").arg(id);
    }
    out.append(m);
  }
  return out;
}

ChatListModel modelOf(const QList<Message>& list, int generation) {
  ChatListModel m;
  m.top = TopRow::more;
  m.channelName = QStringLiteral("general");
  m.rows = buildRows(list, std::nullopt);
  m.me = 1;
  m.edits = true;
  m.canPin = true;
  m.generation = generation;
  m.nameOf = [](qint64 user) { return QStringLiteral("user%1").arg(user); };
  return m;
}

struct Fixture {
  std::shared_ptr<const AppLocalizations> texts = strings(AppLanguage::en);
  ChatListView view{*texts};
  QImage frame{1280, 800, QImage::Format_ARGB32_Premultiplied};
  Fixture() {
    view.resize(1280, 800);
    view.show();
    QCoreApplication::processEvents();
  }
  void paint() {
    view.flushFrame();
    view.QAbstractScrollArea::viewport()->render(&frame);
  }
};

void BM_OpenToFirstFrame(benchmark::State& state) {
  const QList<Message> list = messages(1, state.range(0));
  int generation = 0;
  for (auto _ : state) {
    Fixture f;
    f.view.setModel(modelOf(list, ++generation));
    f.view.flushFrame();
    f.view.jumpTo(f.view.maxExtent());
    f.paint();
  }
  state.counters["rss_mb"] = double(tovrin::bench::residentBytes()) / 1e6;
}
BENCHMARK(BM_OpenToFirstFrame)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

constexpr double kWheelStretchPx = 6000;

void BM_WheelScrollFrame(benchmark::State& state) {
  Fixture f;
  f.view.setModel(modelOf(messages(1, state.range(0)), 1));
  f.view.flushFrame();
  f.view.jumpTo(f.view.maxExtent());
  f.paint();
  // The same stretch at every length, the newest rows, about what 100 rows hold: the frames
  // differ only in the length of the list, not in how many rows they see for the first time.
  const double end = f.view.maxExtent();
  const double top = std::max(200.0, end - kWheelStretchPx);
  bench::FrameTimes times;
  for (auto _ : state) {
    // One wheel notch upwards; back to the end when the top of the stretch is reached.
    const double next = f.view.pixels() < top ? end : f.view.pixels() - 120;
    times.begin();
    f.view.jumpTo(next);
    f.paint();
    times.end();
  }
  times.report(state);
  state.counters["rss_mb"] = double(tovrin::bench::residentBytes()) / 1e6;
}
BENCHMARK(BM_WheelScrollFrame)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The reference: a stock QListView over the same texts, wrapped, rows of their own heights,
// scrolled by the same notch and painted the same way.
void BM_StockListViewWheelFrame(benchmark::State& state) {
  QStringList texts;
  for (const Message& m : messages(1, state.range(0))) {
    texts.append(m.content.isEmpty() ? m.attachments.value(0).name : m.author + QStringLiteral(": ") + m.content);
  }
  QStringListModel model(texts);
  QListView view;
  view.setModel(&model);
  view.setWordWrap(true);
  view.setUniformItemSizes(false);
  view.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  view.resize(1280, 800);
  view.show();
  QCoreApplication::processEvents();
  QScrollBar* bar = view.verticalScrollBar();
  bar->setValue(bar->maximum());
  QImage frame{1280, 800, QImage::Format_ARGB32_Premultiplied};
  view.viewport()->render(&frame);
  bench::FrameTimes times;
  for (auto _ : state) {
    const int next = bar->value() < 200 ? bar->maximum() : bar->value() - 120;
    times.begin();
    bar->setValue(next);
    view.viewport()->render(&frame);
    times.end();
  }
  times.report(state);
}
BENCHMARK(BM_StockListViewWheelFrame)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// An older page merged above, then the anchor put back: one pass and a jump. The reader sits at
// the bottom, or `readerAt` pixels from the top, where an older page is asked for.
void olderPageMerge(benchmark::State& state, std::optional<double> readerAt) {
  const qint64 n = state.range(0);
  Fixture f;
  QList<Message> list = messages(1, n);
  int generation = 1;
  f.view.setModel(modelOf(list, generation));
  f.view.flushFrame();
  f.view.jumpTo(readerAt.value_or(f.view.maxExtent()));
  f.paint();
  qint64 oldest = 1;
  for (auto _ : state) {
    state.PauseTiming();
    QList<Message> older = messages(oldest - 50, 50);
    older.append(list);
    list = older;
    oldest -= 50;
    if (readerAt) {
      f.view.jumpTo(*readerAt);
      f.paint();
    }
    state.ResumeTiming();
    const double pixels = f.view.pixels();
    const double before = f.view.maxExtent();
    f.view.setModel(modelOf(list, ++generation));
    f.view.flushFrame();
    f.view.jumpTo(pixels + (f.view.maxExtent() - before));
    f.paint();
  }
}

void BM_OlderPageMerge(benchmark::State& state) {
  olderPageMerge(state, std::nullopt);
}
BENCHMARK(BM_OlderPageMerge)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_OlderPageMergeNearTop(benchmark::State& state) {
  olderPageMerge(state, 100.0);
}
BENCHMARK(BM_OlderPageMergeNearTop)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// One message of a million characters, words and runs without a space, to its painted frame.
void BM_MillionCharacterMessage(benchmark::State& state) {
  QList<Message> list = messages(1, 20);
  QString huge;
  huge.reserve(1'000'000);
  while (huge.size() < 1'000'000) {
    huge += QStringLiteral("word ") + QString(200, QLatin1Char('x'));
  }
  list[10].content = huge;
  int generation = 0;
  for (auto _ : state) {
    Fixture f;
    f.view.setModel(modelOf(list, ++generation));
    f.view.flushFrame();
    f.view.jumpTo(0);
    f.paint();
  }
}
BENCHMARK(BM_MillionCharacterMessage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovrin::app

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  tovrin::bench::runBenchmarks(argc, argv);
  return 0;
}
