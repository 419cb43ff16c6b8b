// The viewer's per-frame GPU work at 1080p: uploading a new NV12 picture into its two textures
// and drawing it, on whatever OpenGL the display offers (Mesa's llvmpipe under Xvfb).
//
// The yardstick is a stock player's window: ffplay shows a decoded picture through SDL's
// renderer (a streaming IYUV texture, SDL_UpdateYUVTexture, a clear, one copy, a present with
// vsync asked for, linear scaling). That road runs here in a child process on the same display
// and processors, its rounds alternating with the viewer's, both windows 1920 x 1080 on screen.
// With vsync the player's presents are held to Xvfb's 60 Hz, so it runs without vsync too,
// where its figure is the drawing's cost alone.
#include <benchmark/benchmark.h>

// Before Qt: its keyword macros (emit, slots) clash with names in this.
#include "stream/src/watch/watch_window.h"

#include <dlfcn.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/support/run_benchmarks.h"
#include "stream/src/watch/video_renderer.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// The luma of picture `generation`: a ramp that moves, so no two frames are the same.
void fill_luma(std::uint8_t* luma, std::size_t size, std::uint64_t generation) {
  for (std::size_t i = 0; i < size; ++i) {
    luma[i] = static_cast<std::uint8_t>(16 + (i + generation) % 219);
  }
}

std::shared_ptr<tovrin::stream_media::DecodedFrame> frame(std::uint64_t generation) {
  auto f = std::make_shared<tovrin::stream_media::DecodedFrame>();
  f->width = 1920;
  f->height = 1080;
  f->generation = generation;
  auto luma = std::make_shared<std::vector<std::uint8_t>>(1920 * 1080);
  fill_luma(luma->data(), luma->size(), generation);
  f->picture = {luma, std::make_shared<std::vector<std::uint8_t>>(1920 * 540, 128), 1920, 1080};
  return f;
}

void BM_UploadAndDraw1080p(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no display");
    return;
  }
  QOpenGLContext context;
  QOffscreenSurface surface;
  if (!context.create()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  surface.setFormat(context.format());
  surface.create();
  context.makeCurrent(&surface);
  QOpenGLFramebufferObject target(1920, 1080);
  target.bind();
  auto log = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  tovrin::stream::VideoRenderer renderer(
      false, [] { return std::chrono::steady_clock::now(); }, log);
  if (!renderer.create()) {
    state.SkipWithError("the video program did not build");
    return;
  }
  // Two pictures alternate, so every frame is a new upload.
  const std::shared_ptr<const tovrin::stream_media::DecodedFrame> frames[2] = {frame(1), frame(2)};
  std::uint64_t generation = 0;
  std::vector<double> ms;
  QOpenGLExtraFunctions* gl = context.extraFunctions();
  gl->glViewport(0, 0, 1920, 1080);
  for (auto _ : state) {
    auto next = std::make_shared<tovrin::stream_media::DecodedFrame>(*frames[generation % 2]);
    next->generation = ++generation;
    const auto began = std::chrono::steady_clock::now();
    renderer.prepare(next);
    renderer.draw();
    gl->glFinish();  // the GPU's share counts too
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  target.release();
  context.doneCurrent();
}
BENCHMARK(BM_UploadAndDraw1080p)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- The stock player, in a child process of its own (SDL keeps its GL context per thread and
// would not notice Qt's). SDL is loaded at run time: only its shared library is installed.

struct Sdl {
  void* lib = nullptr;
  int (*Init)(std::uint32_t) = nullptr;
  int (*SetHint)(const char*, const char*) = nullptr;
  void* (*CreateWindow)(const char*, int, int, int, int, std::uint32_t) = nullptr;
  void* (*CreateRenderer)(void*, int, std::uint32_t) = nullptr;
  int (*GetRendererInfo)(void*, void*) = nullptr;
  void* (*CreateTexture)(void*, std::uint32_t, int, int, int) = nullptr;
  int (*SetTextureBlendMode)(void*, int) = nullptr;
  void (*SetYUVConversionMode)(int) = nullptr;
  int (*UpdateYUVTexture)(void*, const void*, const std::uint8_t*, int, const std::uint8_t*, int, const std::uint8_t*,
                          int) = nullptr;
  int (*SetRenderDrawColor)(void*, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) = nullptr;
  int (*RenderClear)(void*) = nullptr;
  int (*RenderCopy)(void*, void*, const void*, const void*) = nullptr;
  void (*RenderPresent)(void*) = nullptr;
  void (*ShowWindow)(void*) = nullptr;
  void (*HideWindow)(void*) = nullptr;
  void (*PumpEvents)() = nullptr;
  void* (*GL_GetProcAddress)(const char*) = nullptr;
  const char* (*GetError)() = nullptr;

  bool load() {
    lib = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      return false;
    }
    bool ok = true;
    const auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      ok = ok && fn != nullptr;
    };
    get(Init, "SDL_Init");
    get(SetHint, "SDL_SetHint");
    get(CreateWindow, "SDL_CreateWindow");
    get(CreateRenderer, "SDL_CreateRenderer");
    get(GetRendererInfo, "SDL_GetRendererInfo");
    get(CreateTexture, "SDL_CreateTexture");
    get(SetTextureBlendMode, "SDL_SetTextureBlendMode");
    get(SetYUVConversionMode, "SDL_SetYUVConversionMode");
    get(UpdateYUVTexture, "SDL_UpdateYUVTexture");
    get(SetRenderDrawColor, "SDL_SetRenderDrawColor");
    get(RenderClear, "SDL_RenderClear");
    get(RenderCopy, "SDL_RenderCopy");
    get(RenderPresent, "SDL_RenderPresent");
    get(ShowWindow, "SDL_ShowWindow");
    get(HideWindow, "SDL_HideWindow");
    get(PumpEvents, "SDL_PumpEvents");
    get(GL_GetProcAddress, "SDL_GL_GetProcAddress");
    get(GetError, "SDL_GetError");
    return ok;
  }
};

constexpr std::uint32_t kSdlInitVideo = 0x20;
constexpr std::uint32_t kSdlWindowHidden = 0x8;
constexpr std::uint32_t kSdlWindowBorderless = 0x10;
constexpr std::uint32_t kSdlRendererAccelerated = 0x2;
constexpr std::uint32_t kSdlRendererPresentVsync = 0x4;
constexpr std::uint32_t kSdlIyuv = 'I' | ('Y' << 8) | ('U' << 16) | (static_cast<std::uint32_t>('V') << 24);
constexpr int kSdlTextureStreaming = 1;
constexpr int kSdlYuvBt709 = 2;
constexpr int kWarmUpFrames = 3;

// Reads "round N" lines on standard input, shows N new pictures for each and answers with their
// times in milliseconds on one line.
int stock_player_child(bool vsync) {
  Sdl sdl;
  if (!sdl.load()) {
    std::printf("error SDL2 not loadable\n");
    return 1;
  }
  if (sdl.Init(kSdlInitVideo) != 0) {
    std::printf("error %s\n", sdl.GetError());
    return 1;
  }
  // What ffplay asks of SDL when it opens its window.
  sdl.SetHint("SDL_RENDER_SCALE_QUALITY", "linear");
  void* window = sdl.CreateWindow("stock player", 0, 0, kWidth, kHeight, kSdlWindowHidden | kSdlWindowBorderless);
  const std::uint32_t flags = kSdlRendererAccelerated | (vsync ? kSdlRendererPresentVsync : 0);
  void* renderer = window != nullptr ? sdl.CreateRenderer(window, -1, flags) : nullptr;
  void* texture =
      renderer != nullptr ? sdl.CreateTexture(renderer, kSdlIyuv, kSdlTextureStreaming, kWidth, kHeight) : nullptr;
  auto* finish = reinterpret_cast<void (*)()>(sdl.GL_GetProcAddress("glFinish"));
  if (texture == nullptr || finish == nullptr) {
    std::printf("error %s\n", sdl.GetError());
    return 1;
  }
  sdl.SetTextureBlendMode(texture, 0);
  sdl.SetYUVConversionMode(kSdlYuvBt709);
  struct {
    const char* name;
    std::uint32_t flags, formats, format[16];
    int max_w, max_h;
  } info{};
  sdl.GetRendererInfo(renderer, &info);
  std::printf("ready %s\n", info.name != nullptr ? info.name : "?");
  std::fflush(stdout);

  const std::size_t luma = std::size_t{kWidth} * kHeight;
  std::vector<std::uint8_t> pictures[2];
  for (int i = 0; i < 2; ++i) {
    pictures[i].assign(luma * 3 / 2, 128);
    fill_luma(pictures[i].data(), luma, static_cast<std::uint64_t>(i + 1));
  }
  char line[64];
  std::uint64_t n = 0;
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    int frames = 0;
    if (std::sscanf(line, "round %d", &frames) != 1) {
      break;
    }
    sdl.ShowWindow(window);
    std::string answer = "ms";
    for (int f = 0; f < kWarmUpFrames + frames; ++f) {
      sdl.PumpEvents();
      const std::uint8_t* y = pictures[n++ % 2].data();
      const auto began = std::chrono::steady_clock::now();
      // ffplay's refresh: clear, upload the new picture, copy it over the window, present.
      sdl.SetRenderDrawColor(renderer, 0, 0, 0, 255);
      sdl.RenderClear(renderer);
      sdl.UpdateYUVTexture(texture, nullptr, y, kWidth, y + luma, kWidth / 2, y + luma + luma / 4, kWidth / 2);
      sdl.RenderCopy(renderer, texture, nullptr, nullptr);
      sdl.RenderPresent(renderer);
      finish();
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - began;
      if (f >= kWarmUpFrames) {
        answer += ' ';
        answer += std::to_string(took.count());
      }
    }
    sdl.HideWindow(window);
    sdl.PumpEvents();
    std::printf("%s\n", answer.c_str());
    std::fflush(stdout);
  }
  return 0;
}

class StockPlayer {
 public:
  // Starts the child (this program again, told to be the player); `error` says why it could not.
  StockPlayer(const char* self, bool vsync) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) {
      error = "no pipes";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      execl(self, self, "--stock-player", vsync ? "vsync" : "no-vsync", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    to_ = fdopen(to_child[1], "w");
    from_ = fdopen(from_child[0], "r");
    const std::string first = read_line();
    if (first.rfind("ready ", 0) != 0) {
      error = first.empty() ? "the stock player did not start" : first;
    } else {
      renderer.assign(first.c_str() + 6);
    }
  }
  ~StockPlayer() {
    if (to_ != nullptr) {
      std::fclose(to_);
    }
    if (from_ != nullptr) {
      std::fclose(from_);
    }
    if (pid_ > 0) {
      waitpid(pid_, nullptr, 0);
    }
  }
  StockPlayer(const StockPlayer&) = delete;
  StockPlayer& operator=(const StockPlayer&) = delete;

  std::vector<double> round(int frames) {
    std::fprintf(to_, "round %d\n", frames);
    std::fflush(to_);
    std::vector<double> ms;
    const std::string answer = read_line();
    const char* p = answer.c_str();
    if (answer.rfind("ms", 0) != 0) {
      return ms;
    }
    p += 2;
    char* end = nullptr;
    for (double v = std::strtod(p, &end); end != p; v = std::strtod(p, &end)) {
      ms.push_back(v);
      p = end;
    }
    return ms;
  }

  std::string error;
  std::string renderer;

 private:
  std::string read_line() {
    std::string out;
    for (int c = std::fgetc(from_); c != EOF && c != '\n'; c = std::fgetc(from_)) {
      out.push_back(static_cast<char>(c));
    }
    return out;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

const char* g_self = nullptr;

double percentile(std::vector<double> ms, std::size_t per_cent) {
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * per_cent / 100)];
}

// One side's frames in a round: `frame` shows one new picture and gives its time in milliseconds.
struct Round {
  std::vector<double> ms;
  double seconds = 0;
};

bool show_and_wait(QWindow& window) {
  window.show();
  while (!window.isExposed()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

// Rounds of the viewer's frames alternate with the stock player's; each side shows its window only
// for its own rounds, so neither draws behind the other.
template <typename Frame>
void against_stock_player(benchmark::State& state, QWindow& window, Frame frame) {
  // ffplay asks for vsync; without it the yardstick is the drawing's cost alone.
  const bool vsync = state.range(1) != 0;
  StockPlayer player(g_self, vsync);
  if (!player.error.empty()) {
    state.SkipWithError(player.error.c_str());
    return;
  }
  const int per_round = static_cast<int>(state.range(0));
  std::vector<double> ours;
  std::vector<double> theirs;
  for (auto _ : state) {
    show_and_wait(window);
    double round_s = 0;
    for (int f = 0; f < kWarmUpFrames + per_round; ++f) {
      QCoreApplication::processEvents();
      const double ms = frame();
      if (f >= kWarmUpFrames) {
        ours.push_back(ms);
        round_s += ms / 1000;
      }
    }
    window.hide();
    QCoreApplication::processEvents();
    state.SetIterationTime(round_s);
    const auto stock = player.round(per_round);
    if (stock.empty()) {
      state.SkipWithError("the stock player stopped");
      return;
    }
    theirs.insert(theirs.end(), stock.begin(), stock.end());
  }
  state.SetLabel("stock player on SDL " + player.renderer + (vsync ? ", vsync" : ", no vsync"));
  const double ours_median = percentile(ours, 50);
  const double theirs_median = percentile(theirs, 50);
  state.counters["viewer_ms"] = ours_median;
  state.counters["viewer_p99_ms"] = percentile(ours, 99);
  state.counters["player_ms"] = theirs_median;
  state.counters["player_p99_ms"] = percentile(theirs, 99);
  state.counters["ratio"] = theirs_median > 0 ? ours_median / theirs_median : 0;
}

std::shared_ptr<tovrin::stream_media::DecodedFrame> next_frame(std::uint64_t& generation) {
  static const std::shared_ptr<const tovrin::stream_media::DecodedFrame> frames[2] = {frame(1), frame(2)};
  auto next = std::make_shared<tovrin::stream_media::DecodedFrame>(*frames[generation % 2]);
  next->generation = ++generation;
  return next;
}

// The renderer alone in a plain window: a clear, the upload and the draw, a swap.
void BM_RendererWindowAgainstStockPlayer1080p(benchmark::State& state) {
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
    state.SkipWithError("needs an X display");
    return;
  }
  QWindow window;
  window.setSurfaceType(QSurface::OpenGLSurface);
  window.setFlags(Qt::Window | Qt::FramelessWindowHint);
  window.setGeometry(0, 0, kWidth, kHeight);
  QOpenGLContext context;
  window.create();
  context.setFormat(window.requestedFormat());
  if (!context.create() || !context.makeCurrent(&window)) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  auto log = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  tovrin::stream::VideoRenderer renderer(
      false, [] { return std::chrono::steady_clock::now(); }, log);
  if (!renderer.create()) {
    state.SkipWithError("the video program did not build");
    return;
  }
  QOpenGLExtraFunctions* gl = context.extraFunctions();
  std::uint64_t generation = 0;
  against_stock_player(state, window, [&] {
    auto next = next_frame(generation);
    const auto began = std::chrono::steady_clock::now();
    context.makeCurrent(&window);
    gl->glViewport(0, 0, kWidth, kHeight);
    gl->glClearColor(0, 0, 0, 1);
    gl->glClear(GL_COLOR_BUFFER_BIT);
    renderer.prepare(next);
    renderer.draw();
    context.swapBuffers(&window);
    gl->glFinish();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  });
}
BENCHMARK(BM_RendererWindowAgainstStockPlayer1080p)
    ->Args({20, 1})
    ->Args({20, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Notes when the window starts to paint: its paint runs inside the update request.
class PaintStart : public QObject {
 public:
  std::chrono::steady_clock::time_point at;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::UpdateRequest) {
      at = std::chrono::steady_clock::now();
    }
    return QObject::eventFilter(watched, event);
  }
};

// The viewer's own window, frameless at 1920 x 1080: a new picture from the decoder's slot as the
// window takes it, painted with its overlay and swapped. Timed from the start of the paint to
// the end of the swap.
void BM_ViewerWindowAgainstStockPlayer1080p(benchmark::State& state) {
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
    state.SkipWithError("needs an X display");
    return;
  }
  using namespace tovrin::stream;
  auto [tx, rx] = tovrin::base::channel<SessionCommand>();
  auto slot = std::make_shared<tovrin::stream_media::LatestFrameSlot>();
  WatchWindowInputs in{1.0f,
                       std::move(tx),
                       slot,
                       std::make_shared<ReceiveCounters>(),
                       std::make_shared<SoundVolume>(1.0f),
                       [](const FromWatch&) {},
                       [] { return std::chrono::steady_clock::now(); }};
  WatchWindow window(std::move(in), "Ann", "Raid", false, UiLang::En);
  window.setFlags(window.flags() | Qt::FramelessWindowHint);
  window.setGeometry(0, 0, kWidth, kHeight);
  PaintStart start;
  window.installEventFilter(&start);
  std::uint64_t swaps = 0;
  std::chrono::steady_clock::time_point swapped;
  QObject::connect(&window, &QOpenGLWindow::frameSwapped, [&] {
    if (QOpenGLContext* current = QOpenGLContext::currentContext()) {
      current->functions()->glFinish();
    }
    swapped = std::chrono::steady_clock::now();
    ++swaps;
  });
  std::uint64_t generation = 0;
  against_stock_player(state, window, [&] {
    slot->put(next_frame(generation));
    const std::uint64_t before = swaps;
    window.decodeEvent(std::chrono::steady_clock::now(),
                       tovrin::stream_media::Decoded{tovrin::stream_media::VideoCodec::H264, true, kWidth, kHeight});
    while (swaps == before) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return std::chrono::duration<double, std::milli>(swapped - start.at).count();
  });
}
BENCHMARK(BM_ViewerWindowAgainstStockPlayer1080p)
    ->Args({20, 1})
    ->Args({20, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--stock-player") == 0) {
    return stock_player_child(argc > 2 && std::strcmp(argv[2], "vsync") == 0);
  }
  g_self = "/proc/self/exe";
  // Without a display there is nothing to measure; the benchmark says so and skips.
  static int app_argc = argc;
  static QGuiApplication* app = std::getenv("DISPLAY") != nullptr ? new QGuiApplication(app_argc, argv) : nullptr;
  (void)app;
  tovrin::bench::runBenchmarks(argc, argv);
  return 0;
}
