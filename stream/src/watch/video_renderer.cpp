/*
 * Draws decoded NV12 pictures with OpenGL: one texture for luma, one of half size for chroma, and
 * a shader that turns them into RGB. create() must succeed first; prepare() then uploads a frame
 * if it is new, and draw() paints whatever was uploaded last, so repaints cost no upload. All
 * three need the same OpenGL context, or one sharing its objects, to be current. A frame that
 * prepare() refuses leaves the earlier picture in place.
 */
#include "stream/src/watch/video_renderer.h"

#include <spdlog/spdlog.h>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLVertexArrayObject>

namespace tovrin::stream {

namespace {

// One nanosecond over 20 ms, so an upload of exactly 20 ms does not count as slow.
constexpr auto kSlowUpload = std::chrono::nanoseconds(20'000'001);

// One triangle that covers the viewport; (0, 0) is the top-left corner of the picture.
constexpr const char* kVertexProgram = R"(#version 130
out vec2 uv;
void main() {
  vec2 p = vec2(gl_VertexID == 2 ? 3.0 : -1.0, gl_VertexID == 0 ? -3.0 : 1.0);
  uv = vec2((p.x + 1.0) / 2.0, (1.0 - p.y) / 2.0);
  gl_Position = vec4(p, 0.0, 1.0);
}
)";

// BT.709 in limited range: luma 16 becomes 0 and 235 becomes 1, and chroma is centred on 128. In
// c, x is the blue difference and y the red one, in the order of the interleaved plane's bytes.
// LINEARIZE undoes the sRGB curve for a target that applies it again when written.
constexpr const char* kFragmentBody = R"(
uniform sampler2D luma;
uniform sampler2D chroma;
in vec2 uv;
out vec4 colour;
float decode_srgb(float c) {
  return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
}
void main() {
  float y = (texture(luma, uv).r - 16.0 / 255.0) * 255.0 / 219.0;
  vec2 c = (texture(chroma, uv).rg - vec2(128.0 / 255.0)) * 255.0 / 224.0;
  vec3 rgb = vec3(y + 1.5748 * c.y, y - 0.1873 * c.x - 0.4681 * c.y, y + 1.8556 * c.x);
  rgb = clamp(rgb, 0.0, 1.0);
  if (LINEARIZE) {
    rgb = vec3(decode_srgb(rgb.r), decode_srgb(rgb.g), decode_srgb(rgb.b));
  }
  colour = vec4(rgb, 1.0);
}
)";

}  // namespace

std::string nv12_fragment_program(bool linearize) {
  // GLSL wants #version ahead of everything but comments and white space, so the constant goes
  // between it and the body.
  return std::string("#version 130\nconst bool LINEARIZE = ") + (linearize ? "true" : "false") + ";\n" + kFragmentBody;
}

VideoRenderer::VideoRenderer(bool srgb_target, std::function<Clock::time_point()> now,
                             std::shared_ptr<spdlog::logger> log)
    : srgb_target_(srgb_target), now_(std::move(now)), log_(std::move(log)) {}

VideoRenderer::~VideoRenderer() {
  // Deleting textures needs a current context; OpenGL ignores a name of 0.
  if (QOpenGLContext::currentContext() != nullptr && (luma_ != 0 || chroma_ != 0)) {
    const GLuint names[2] = {luma_, chroma_};
    QOpenGLContext::currentContext()->extraFunctions()->glDeleteTextures(2, names);
  }
}

bool VideoRenderer::create() {
  program_ = std::make_unique<QOpenGLShaderProgram>();
  const std::string fragment = nv12_fragment_program(srgb_target_);
  if (!program_->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertexProgram) ||
      !program_->addShaderFromSourceCode(QOpenGLShader::Fragment, fragment.c_str()) || !program_->link()) {
    log_->error("watch: the video program did not build error={}", program_->log().toStdString());
    // A null program makes prepare() and draw() return early, so a failed build draws nothing.
    program_.reset();
    return false;
  }
  program_->bind();
  // These are texture units, not texture names; draw() must bind luma to unit 0 and chroma to unit
  // 1.
  program_->setUniformValue("luma", 0);
  program_->setUniformValue("chroma", 1);
  program_->release();
  GLint max_side = 0;
  QOpenGLContext::currentContext()->extraFunctions()->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_side);
  // If the query yields nothing, the limit stays 0 and prepare() refuses every frame.
  max_side_ = max_side > 0 ? static_cast<std::uint32_t>(max_side) : 0;
  vao_ = std::make_unique<QOpenGLVertexArrayObject>();
  vao_->create();  // a core profile draws nothing without one; compatibility does not mind
  return true;
}

void VideoRenderer::make_textures(std::uint32_t width, std::uint32_t height) {
  QOpenGLExtraFunctions* gl = QOpenGLContext::currentContext()->extraFunctions();
  if (luma_ != 0) {
    const GLuint names[2] = {luma_, chroma_};
    gl->glDeleteTextures(2, names);
  }
  GLuint names[2] = {0, 0};
  gl->glGenTextures(2, names);
  luma_ = names[0];
  chroma_ = names[1];
  const auto setup = [gl](GLuint texture, GLint format, GLenum layout, std::uint32_t w, std::uint32_t h) {
    gl->glBindTexture(GL_TEXTURE_2D, texture);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Only level 0 is ever filled, so the texture is complete without mipmaps.
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    gl->glTexImage2D(GL_TEXTURE_2D, 0, format, static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0, layout,
                     GL_UNSIGNED_BYTE, nullptr);
  };
  setup(luma_, GL_R8, GL_RED, width, height);
  // Rounded up so that odd sizes keep their last column and row: 1919 x 1079 gets 960 x 540 chroma
  // samples.
  setup(chroma_, GL_RG8, GL_RG, (width + 1) / 2, (height + 1) / 2);
  gl->glBindTexture(GL_TEXTURE_2D, 0);
  width_ = width;
  height_ = height;
  // The new textures hold no picture yet, so even a frame uploaded before must go up again. This
  // relies on frames having a generation other than 0.
  uploaded_generation_ = 0;
}

void VideoRenderer::prepare(const std::shared_ptr<const stream_media::DecodedFrame>& frame) {
  if (!frame || !program_ || !frame->picture.luma || !frame->picture.chroma || frame->width == 0 ||
      frame->height == 0) {
    return;
  }
  const std::uint32_t w = frame->width;
  const std::uint32_t h = frame->height;
  const std::size_t cw = (w + 1) / 2;
  const std::size_t ch = (h + 1) / 2;
  // Counted in size_t, as a 32-bit product could wrap. A 1920 x 1080 frame needs 2073600 luma
  // bytes and 1036800 chroma bytes, two per sample.
  if (frame->picture.luma->size() < std::size_t{w} * h || frame->picture.chroma->size() < cw * 2 * ch) {
    return;  // not the layout the decoder promises: never read past a plane
  }
  if (w > max_side_ || h > max_side_) {
    return;  // the GPU cannot hold it; the decoder's own limit normally comes first
  }
  // Must come before the generation check, because new textures reset the uploaded generation.
  if (luma_ == 0 || w != width_ || h != height_) {
    make_textures(w, h);
  }
  if (frame->generation == uploaded_generation_) {
    return;
  }
  QOpenGLExtraFunctions* gl = QOpenGLContext::currentContext()->extraFunctions();
  const auto began = now_();
  // The planes have no padding between rows. With the default alignment of 4, a luma row of 1366
  // bytes would be read as 1368 and the picture would slant.
  gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  gl->glBindTexture(GL_TEXTURE_2D, luma_);
  gl->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RED,
                      GL_UNSIGNED_BYTE, frame->picture.luma->data());
  gl->glBindTexture(GL_TEXTURE_2D, chroma_);
  gl->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(cw), static_cast<GLsizei>(ch), GL_RG,
                      GL_UNSIGNED_BYTE, frame->picture.chroma->data());
  gl->glBindTexture(GL_TEXTURE_2D, 0);
  // Back to the default: the overlay's painter uploads its glyphs as 4-byte aligned rows.
  gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  uploaded_generation_ = frame->generation;
  ++uploads_;
  note_upload_time(now_() - began);
}

bool VideoRenderer::note_upload_time(Clock::duration took) {
  // Only a new record is logged, which keeps a slow machine from filling the log: 25, 22 and 30 ms
  // give two warnings, for 25 and 30.
  if (took < kSlowUpload || took <= slowest_upload_) {
    return false;
  }
  slowest_upload_ = took;
  log_->warn("watch: slow frame upload ms={} nv12=true",
             std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  return true;
}

bool VideoRenderer::draw() {
  if (luma_ == 0 || !program_) {
    return false;
  }
  QOpenGLExtraFunctions* gl = QOpenGLContext::currentContext()->extraFunctions();
  program_->bind();
  vao_->bind();
  gl->glActiveTexture(GL_TEXTURE0);
  gl->glBindTexture(GL_TEXTURE_2D, luma_);
  gl->glActiveTexture(GL_TEXTURE1);
  gl->glBindTexture(GL_TEXTURE_2D, chroma_);
  gl->glDisable(GL_BLEND);
  // The vertex program builds the three corners from gl_VertexID, so no vertex buffer is bound.
  gl->glDrawArrays(GL_TRIANGLES, 0, 3);
  gl->glBindTexture(GL_TEXTURE_2D, 0);
  // Unit 0 is left active, the OpenGL default, for the drawing that follows.
  gl->glActiveTexture(GL_TEXTURE0);
  gl->glBindTexture(GL_TEXTURE_2D, 0);
  vao_->release();
  program_->release();
  return true;
}

}  // namespace tovrin::stream
