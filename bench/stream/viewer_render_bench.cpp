// The viewer's per-frame GPU work at 1080p: uploading a new NV12 picture into its two textures
// and drawing it, on whatever OpenGL the display offers (Mesa's llvmpipe under Xvfb).
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "bench/support/run_benchmarks.h"
#include "stream/src/watch/video_renderer.h"

namespace {

std::shared_ptr<tovrin::client::DecodedFrame> frame(std::uint64_t generation) {
  auto f = std::make_shared<tovrin::client::DecodedFrame>();
  f->width = 1920;
  f->height = 1080;
  f->generation = generation;
  auto luma = std::make_shared<std::vector<std::uint8_t>>(1920 * 1080);
  for (std::size_t i = 0; i < luma->size(); ++i) {
    (*luma)[i] = static_cast<std::uint8_t>(16 + (i + generation) % 219);
  }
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
  const std::shared_ptr<const tovrin::client::DecodedFrame> frames[2] = {frame(1), frame(2)};
  std::uint64_t generation = 0;
  std::vector<double> ms;
  QOpenGLExtraFunctions* gl = context.extraFunctions();
  gl->glViewport(0, 0, 1920, 1080);
  for (auto _ : state) {
    auto next = std::make_shared<tovrin::client::DecodedFrame>(*frames[generation % 2]);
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

}  // namespace

int main(int argc, char** argv) {
  // Without a display there is nothing to measure; the benchmark says so and skips.
  static int app_argc = argc;
  static QGuiApplication* app = std::getenv("DISPLAY") != nullptr ? new QGuiApplication(app_argc, argv) : nullptr;
  (void)app;
  tovrin::bench::runBenchmarks(argc, argv);
  return 0;
}
