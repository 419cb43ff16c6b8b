#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>

#include <array>
#include <cmath>
#include <sstream>

#include "stream/src/watch/video_renderer.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;
using Rgb = std::array<int, 3>;

// YCbCr (BT.709, limited range) of an 8-bit RGB colour, as the streamer's encoder writes it.
std::array<std::uint8_t, 3> ycbcr(Rgb c) {
  const double r = c[0] / 255.0;
  const double g = c[1] / 255.0;
  const double b = c[2] / 255.0;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double cb = (b - y) / 1.8556;
  const double cr = (r - y) / 1.5748;
  return {static_cast<std::uint8_t>(std::lround(16 + 219 * y)), static_cast<std::uint8_t>(std::lround(128 + 224 * cb)),
          static_cast<std::uint8_t>(std::lround(128 + 224 * cr))};
}

// A frame of vertical bars of 16 pixels each, from (Y, Cb, Cr) triples.
std::shared_ptr<stream_media::DecodedFrame> bars(const std::vector<std::array<std::uint8_t, 3>>& colours,
                                                 std::uint64_t generation, std::uint32_t height = 16) {
  const std::uint32_t width = 16 * static_cast<std::uint32_t>(colours.size());
  auto luma = std::make_shared<std::vector<std::uint8_t>>(std::size_t{width} * height);
  auto chroma = std::make_shared<std::vector<std::uint8_t>>(std::size_t{width} * ((height + 1) / 2));
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      (*luma)[y * width + x] = colours[x / 16][0];
    }
  }
  for (std::uint32_t y = 0; y < (height + 1) / 2; ++y) {
    for (std::uint32_t x = 0; x < width / 2; ++x) {
      (*chroma)[y * width + 2 * x] = colours[x / 8][1];
      (*chroma)[y * width + 2 * x + 1] = colours[x / 8][2];
    }
  }
  auto frame = std::make_shared<stream_media::DecodedFrame>();
  frame->picture = stream_media::Nv12Picture{luma, chroma, width, height};
  frame->width = width;
  frame->height = height;
  frame->generation = generation;
  return frame;
}

class Renderer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(context_.create()) << "no OpenGL context on this display";
    surface_.setFormat(context_.format());
    surface_.create();
    ASSERT_TRUE(context_.makeCurrent(&surface_));
    log_ = std::make_shared<spdlog::logger>("renderer-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_));
    log_->set_pattern("%v");
  }
  void TearDown() override { context_.doneCurrent(); }

  // Draws the frame into an offscreen target of its own size and reads the middle row back.
  std::vector<Rgb> render(VideoRenderer& renderer, const std::shared_ptr<const stream_media::DecodedFrame>& frame,
                          int width, int height, bool srgb = false) {
    QOpenGLFramebufferObjectFormat format;
    format.setInternalTextureFormat(srgb ? GL_SRGB8_ALPHA8 : GL_RGBA8);
    QOpenGLFramebufferObject target(width, height, format);
    EXPECT_TRUE(target.bind());
    QOpenGLExtraFunctions* gl = context_.extraFunctions();
    if (srgb) {
      gl->glEnable(GL_FRAMEBUFFER_SRGB);
    }
    gl->glViewport(0, 0, width, height);
    gl->glClearColor(0, 0, 0, 1);
    gl->glClear(GL_COLOR_BUFFER_BIT);
    renderer.prepare(frame);
    drew_ = renderer.draw();
    gl->glDisable(GL_FRAMEBUFFER_SRGB);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * 4);
    gl->glReadPixels(0, height / 2, width, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    target.release();
    std::vector<Rgb> row;
    for (int x = 0; x < width; ++x) {
      row.push_back({pixels[4 * x], pixels[4 * x + 1], pixels[4 * x + 2]});
    }
    return row;
  }

  VideoRenderer make(bool srgb = false) {
    return VideoRenderer(
        srgb, [this] { return now_ += step_; }, log_);
  }

  QOpenGLContext context_;
  QOffscreenSurface surface_;
  std::ostringstream lines_;
  std::shared_ptr<spdlog::logger> log_;
  VideoRenderer::Clock::time_point now_{};
  VideoRenderer::Clock::duration step_{1ms};
  bool drew_ = false;
};

void expect_near(const Rgb& got, const Rgb& want, int tolerance, const char* what) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(got[i], want[i], tolerance) << what << " channel " << i;
  }
}

// The overlay's painter draws with the same context after the picture and expects GL's default
// pixel-store state: with another alignment its glyphs come out garbled.
TEST_F(Renderer, LeavesThePixelStoreStateAsItFoundIt) {
  auto renderer = make();
  ASSERT_TRUE(renderer.create());
  QOpenGLExtraFunctions* gl = context_.extraFunctions();
  GLint before = 0;
  gl->glGetIntegerv(GL_UNPACK_ALIGNMENT, &before);
  ASSERT_EQ(before, 4);
  render(renderer, bars({{235, 128, 128}, {16, 128, 128}, {126, 128, 128}}, 1, 9), 48, 9);  // odd rows
  EXPECT_TRUE(drew_);
  GLint after = 0;
  gl->glGetIntegerv(GL_UNPACK_ALIGNMENT, &after);
  EXPECT_EQ(after, 4);
  GLint texture = -1;
  gl->glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
  EXPECT_EQ(texture, 0);
}

TEST_F(Renderer, LimitedRangeBlackWhiteAndColourBars) {
  const std::vector<Rgb> colours{{255, 0, 0},   {0, 255, 0},   {0, 0, 255},     {255, 255, 0},
                                 {0, 255, 255}, {255, 0, 255}, {128, 128, 128}, {40, 90, 200}};
  for (const bool srgb : {false, true}) {
    VideoRenderer renderer = make(srgb);
    ASSERT_TRUE(renderer.create());
    // Black and white, and the values beyond the range clamp to them.
    const auto bw = bars({{16, 128, 128}, {235, 128, 128}, {0, 128, 128}, {255, 128, 128}}, 1);
    const auto row = render(renderer, bw, 64, 16, srgb);
    EXPECT_TRUE(drew_);
    expect_near(row[8], {0, 0, 0}, 1, "black");
    expect_near(row[24], {255, 255, 255}, 1, "white");
    expect_near(row[40], {0, 0, 0}, 1, "below black");
    expect_near(row[56], {255, 255, 255}, 1, "above white");

    std::vector<std::array<std::uint8_t, 3>> coded;
    for (const auto& c : colours) {
      coded.push_back(ycbcr(c));
    }
    const auto bar_row = render(renderer, bars(coded, 2), 128, 16, srgb);
    for (std::size_t i = 0; i < colours.size(); ++i) {
      expect_near(bar_row[16 * i + 8], colours[i], 2, srgb ? "bar on sRGB" : "bar");
    }
  }
}

// Columns that alternate black and white, grey chroma: any blending of neighbours shows.
std::shared_ptr<stream_media::DecodedFrame> stripes(std::uint32_t width, std::uint32_t height,
                                                    std::uint64_t generation) {
  auto luma = std::make_shared<std::vector<std::uint8_t>>(std::size_t{width} * height);
  for (std::size_t i = 0; i < luma->size(); ++i) {
    (*luma)[i] = (i % width) % 2 == 0 ? 16 : 235;
  }
  auto frame = std::make_shared<stream_media::DecodedFrame>();
  frame->picture = stream_media::Nv12Picture{
      luma, std::make_shared<std::vector<std::uint8_t>>(std::size_t{(width + 1) / 2 * 2} * ((height + 1) / 2), 128),
      width, height};
  frame->width = width;
  frame->height = height;
  frame->generation = generation;
  return frame;
}

// At its own size every pixel is its own texel; larger or smaller, neighbours are interpolated.
// Sizes go back and forth on one renderer, so neither way of drawing sticks to the next.
TEST_F(Renderer, APictureAtItsOwnSizeKeepsEveryPixelAndAScaledOneIsInterpolated) {
  VideoRenderer renderer = make();
  ASSERT_TRUE(renderer.create());
  const auto frame = stripes(64, 8, 1);
  struct Case {
    int width;
    bool own_size;
  };
  for (const Case c : {Case{64, true}, Case{128, false}, Case{64, true}, Case{48, false}, Case{64, true}}) {
    const auto row = render(renderer, frame, c.width, 8);
    ASSERT_TRUE(drew_);
    int between = 0;  // pixels neither black nor white
    for (int x = 0; x < c.width; ++x) {
      const int level = row[static_cast<std::size_t>(x)][1];
      if (c.own_size) {
        ASSERT_EQ(level, x % 2 == 0 ? 0 : 255) << "pixel " << x << " at " << c.width;
        expect_near(row[static_cast<std::size_t>(x)], {level, level, level}, 0, "own size");
      }
      between += level > 20 && level < 235 ? 1 : 0;
    }
    if (!c.own_size) {
      EXPECT_GT(between, c.width / 4) << "drawn " << c.width << " wide, the columns blend";
    }
  }
  EXPECT_EQ(renderer.uploads(), 1u);
}

TEST_F(Renderer, UploadsOncePerFrameAndFollowsSizeChanges) {
  VideoRenderer renderer = make();
  ASSERT_TRUE(renderer.create());
  EXPECT_FALSE(renderer.draw());  // nothing before the first frame
  const auto frame = bars({{235, 128, 128}}, 1, 9);
  render(renderer, frame, 16, 9);
  render(renderer, frame, 16, 9);
  EXPECT_EQ(renderer.uploads(), 1u);
  const auto odd = std::make_shared<stream_media::DecodedFrame>();
  odd->width = 1279;
  odd->height = 719;
  odd->generation = 2;
  odd->picture = stream_media::Nv12Picture{std::make_shared<std::vector<std::uint8_t>>(1279 * 719, 235),
                                           std::make_shared<std::vector<std::uint8_t>>(1280 * 360, 128), 1279, 719};
  const auto row = render(renderer, odd, 64, 36);
  EXPECT_EQ(renderer.uploads(), 2u);
  EXPECT_EQ(renderer.texture_width(), 1279u);
  EXPECT_EQ(renderer.texture_height(), 719u);
  expect_near(row[32], {255, 255, 255}, 1, "odd-sized white");
  // A plane shorter than its size promises is never read.
  auto short_frame = std::make_shared<stream_media::DecodedFrame>(*odd);
  short_frame->generation = 3;
  short_frame->picture.chroma = std::make_shared<std::vector<std::uint8_t>>(100, 128);
  render(renderer, short_frame, 64, 36);
  EXPECT_EQ(renderer.uploads(), 2u);
}

TEST_F(Renderer, SlowUploadsLogOnlyNewMaximaAboveTwentyMilliseconds) {
  VideoRenderer renderer = make();
  EXPECT_FALSE(renderer.note_upload_time(20ms));
  EXPECT_TRUE(renderer.note_upload_time(25ms));
  EXPECT_FALSE(renderer.note_upload_time(22ms));
  EXPECT_TRUE(renderer.note_upload_time(30ms));
  EXPECT_EQ(lines_.str(), "watch: slow frame upload ms=25 nv12=true\nwatch: slow frame upload ms=30 nv12=true\n");
}

}  // namespace
}  // namespace tovrin::stream

int main(int argc, char** argv) {
  // Kept to the end of the process: tearing it down unloads the GL driver, and the leak checker
  // could then no longer tell the driver's own caches (suppressed by library) from ours.
  static int app_argc = argc;
  static auto* app = new QGuiApplication(app_argc, argv);
  (void)app;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
