#include "stream/media/capture/scaler.h"

#include <libyuv/scale_argb.h>

#include <fmt/format.h>
#include <algorithm>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace tovrin::stream_media {

namespace {

base::Error scaler_error(std::string message) {
  return base::make_error("scaler", std::move(message));
}

}  // namespace

base::Result<std::unique_ptr<GpuScaler>> GpuScaler::create(std::uint32_t in_width, std::uint32_t in_height,
                                                           std::uint32_t out_width, std::uint32_t out_height) {
  std::unique_ptr<GpuScaler> scaler(new GpuScaler());
  if (auto r = scaler->rebuild(in_width, in_height, out_width, out_height); !r) {
    return r.error();
  }
  return scaler;
}

base::Result<void> GpuScaler::rebuild(std::uint32_t in_width, std::uint32_t in_height, std::uint32_t out_width,
                                      std::uint32_t out_height) {
  if (in_width == 0 || in_height == 0 || out_width == 0 || out_height == 0) {
    return scaler_error(fmt::format("no scaler for {}x{} to {}x{}", in_width, in_height, out_width, out_height));
  }
  if (out_width != out_width_ || out_height != out_height_) {
    for (auto& slot : ring_) {
      slot = FrameBuffer::make(out_width, out_height);
    }
  }
  in_width_ = in_width;
  in_height_ = in_height;
  out_width_ = out_width;
  out_height_ = out_height;
  next_slot_ = 0;
  return {};
}

base::Result<void> GpuScaler::resize(std::uint32_t out_width, std::uint32_t out_height) {
  if (out_width == out_width_ && out_height == out_height_) {
    return {};
  }
  return rebuild(in_width_, in_height_, out_width, out_height);
}

base::Result<CapturedFrame> GpuScaler::scale(const CapturedFrame& frame) {
  if (!frame.texture) {
    return scaler_error("the scaler needs a GPU texture");
  }
  // Only the content region is scaled: a buffer larger than the picture must not add borders.
  const std::uint32_t tw = std::min(frame.texture->width, frame.width ? frame.width : frame.texture->width);
  const std::uint32_t th = std::min(frame.texture->height, frame.height ? frame.height : frame.texture->height);
  if (tw == out_width_ && th == out_height_) {
    return CapturedFrame{frame.texture, frame.time_100ns, tw, th};
  }
  if (tw != in_width_ || th != in_height_) {
    if (auto r = rebuild(tw, th, out_width_, out_height_); !r) {
      return r.error();
    }
  }
  const std::size_t slot = next_slot_;
  next_slot_ = (slot + 1) % ring_.size();
  // A slot whose picture is still held elsewhere gets a fresh buffer rather than being drawn over.
  if (ring_[slot].use_count() > 1) {
    ring_[slot] = FrameBuffer::make(out_width_, out_height_);
  }
  FrameBuffer& out = *ring_[slot];
  const int rc =
      libyuv::ARGBScale(frame.texture->pixels.data(), static_cast<int>(frame.texture->stride), static_cast<int>(tw),
                        static_cast<int>(th), out.pixels.data(), static_cast<int>(out.stride),
                        static_cast<int>(out_width_), static_cast<int>(out_height_), libyuv::kFilterBilinear);
  if (rc != 0) {
    return scaler_error(fmt::format("ARGBScale: {}", rc));
  }
  return CapturedFrame{ring_[slot], frame.time_100ns, out_width_, out_height_};
}

namespace {

// BT.709 limited range, 8-bit fixed point: the same matrix the viewer draws with. Every sum fits
// 16 bits (luma below 65536 unsigned, chroma within -28432 ... 28688), so the vector paths below
// compute exactly what these give.
inline std::uint8_t luma(int r, int g, int b) {
  return static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}
inline std::uint8_t chroma_u(int r, int g, int b) {
  return static_cast<std::uint8_t>(((-26 * r - 86 * g + 112 * b + 128) >> 8) + 128);
}
inline std::uint8_t chroma_v(int r, int g, int b) {
  return static_cast<std::uint8_t>(((112 * r - 102 * g - 10 * b + 128) >> 8) + 128);
}

void luma_row_scalar(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t from, std::uint32_t w) {
  for (std::uint32_t x = from; x < w; ++x) {
    dst[x] = luma(src[4 * x + 2], src[4 * x + 1], src[4 * x]);
  }
}

void chroma_row_scalar(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* du, std::uint8_t* dv,
                       std::uint32_t from, std::uint32_t cw) {
  for (std::uint32_t i = from; i < cw; ++i) {
    const std::size_t a = 8 * static_cast<std::size_t>(i);
    const int b = (r0[a] + r0[a + 4] + r1[a] + r1[a + 4]) >> 2;
    const int g = (r0[a + 1] + r0[a + 5] + r1[a + 1] + r1[a + 5]) >> 2;
    const int r = (r0[a + 2] + r0[a + 6] + r1[a + 2] + r1[a + 6]) >> 2;
    du[i] = chroma_u(r, g, b);
    dv[i] = chroma_v(r, g, b);
  }
}

#if defined(__SSE2__)

// Eight BGRA pixels (two loads) as B, G and R in 16-bit lanes.
struct Channels {
  __m128i b, g, r;
};
inline Channels channels8(const std::uint8_t* p) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i byte = _mm_set1_epi32(0xFF);
  return {_mm_packs_epi32(_mm_and_si128(lo, byte), _mm_and_si128(hi, byte)),
          _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 8), byte), _mm_and_si128(_mm_srli_epi32(hi, 8), byte)),
          _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 16), byte), _mm_and_si128(_mm_srli_epi32(hi, 16), byte))};
}

inline __m128i luma8(const Channels& c) {
  __m128i sum = _mm_mullo_epi16(c.r, _mm_set1_epi16(47));
  sum = _mm_add_epi16(sum, _mm_mullo_epi16(c.g, _mm_set1_epi16(157)));
  sum = _mm_add_epi16(sum, _mm_mullo_epi16(c.b, _mm_set1_epi16(16)));
  sum = _mm_add_epi16(sum, _mm_set1_epi16(128));
  return _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(16));
}

// Sums of horizontal pairs of 16-bit lanes of two vectors: eight sums in 16-bit lanes.
inline __m128i pair_sums(__m128i a, __m128i b) {
  const __m128i ones = _mm_set1_epi16(1);
  return _mm_packs_epi32(_mm_madd_epi16(a, ones), _mm_madd_epi16(b, ones));
}

inline __m128i chroma8(__m128i r, __m128i g, __m128i b, short kr, short kg, short kb) {
  __m128i sum = _mm_mullo_epi16(r, _mm_set1_epi16(kr));
  sum = _mm_add_epi16(sum, _mm_mullo_epi16(g, _mm_set1_epi16(kg)));
  sum = _mm_add_epi16(sum, _mm_mullo_epi16(b, _mm_set1_epi16(kb)));
  sum = _mm_add_epi16(sum, _mm_set1_epi16(128));
  return _mm_add_epi16(_mm_srai_epi16(sum, 8), _mm_set1_epi16(128));
}

// Two rows at once, 16 pixels at a time: both rows' luma and the eight chroma samples below
// them from one extraction of the channels, while the rows are still in the cache.
std::uint32_t row_pair_sse2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                            std::uint8_t* du, std::uint8_t* dv, std::uint32_t w) {
  std::uint32_t x = 0;
  for (; x + 16 <= w; x += 16) {
    const std::size_t a = 4 * static_cast<std::size_t>(x);
    const Channels t0 = channels8(r0 + a), t1 = channels8(r0 + a + 32);
    const Channels b0 = channels8(r1 + a), b1 = channels8(r1 + a + 32);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm_packus_epi16(luma8(t0), luma8(t1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm_packus_epi16(luma8(b0), luma8(b1)));
    const __m128i b = _mm_srli_epi16(pair_sums(_mm_add_epi16(t0.b, b0.b), _mm_add_epi16(t1.b, b1.b)), 2);
    const __m128i g = _mm_srli_epi16(pair_sums(_mm_add_epi16(t0.g, b0.g), _mm_add_epi16(t1.g, b1.g)), 2);
    const __m128i r = _mm_srli_epi16(pair_sums(_mm_add_epi16(t0.r, b0.r), _mm_add_epi16(t1.r, b1.r)), 2);
    const __m128i u = chroma8(r, g, b, -26, -86, 112);
    const __m128i v = chroma8(r, g, b, 112, -102, -10);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(du + x / 2), _mm_packus_epi16(u, u));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dv + x / 2), _mm_packus_epi16(v, v));
  }
  return x;
}

// The same on 32 pixels at a time where the processor has AVX2, on bytes with maddubs as the
// multiplier. Its byte operands must be one unsigned and one signed: for luma the pixels are made
// signed (less 128, given back in the bias, 220 * 128); for chroma the means stay unsigned and the
// coefficients, all within a signed byte, are the signed side. No sum saturates, so the results
// are exactly the per-pixel formula's. The pairwise adds and packs work within each 128-bit half;
// one 32-bit permute puts each result back in pixel order.
#define TOVRIN_AVX2 __attribute__((target("avx2")))

TOVRIN_AVX2 inline __m256i load32(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
// The four byte coefficients of a BGRA pixel, as one 32-bit lane.
constexpr int coefficients(int kb, int kg, int kr) {
  return static_cast<int>(static_cast<std::uint8_t>(kb) |
                          static_cast<std::uint32_t>(static_cast<std::uint8_t>(kg)) << 8 |
                          static_cast<std::uint32_t>(static_cast<std::uint8_t>(kr)) << 16);
}
TOVRIN_AVX2 inline __m256i in_order(__m256i v) {
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Luma of 32 pixels (four loads), in pixel order.
TOVRIN_AVX2 inline __m256i luma32(const __m256i (&px)[4]) {
  const __m256i k = _mm256_set1_epi32(coefficients(16, 157, 47));
  const __m256i sign = _mm256_set1_epi8(static_cast<char>(0x80));
  __m256i pairs[4];
  for (int i = 0; i < 4; ++i) {
    pairs[i] = _mm256_maddubs_epi16(k, _mm256_xor_si256(px[i], sign));
  }
  const __m256i bias = _mm256_set1_epi16(220 * 128 + 128);
  const __m256i lo = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(pairs[0], pairs[1]), bias), 8);
  const __m256i hi = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(pairs[2], pairs[3]), bias), 8);
  return in_order(_mm256_add_epi8(_mm256_packus_epi16(lo, hi), _mm256_set1_epi8(16)));
}

// The means of the 2x2 blocks under eight pixels of each row: B, G, R and A in 16-bit lanes, two
// blocks in each 128-bit half.
TOVRIN_AVX2 inline __m256i block_means(__m256i top, __m256i bottom) {
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                         0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(top, pairs), ones),
                                       _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, pairs), ones));
  return _mm256_srli_epi16(sum, 2);
}
// Two sets of block means as bytes, four blocks a half, in block order.
TOVRIN_AVX2 inline __m256i means_as_bytes(__m256i a, __m256i b) {
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
}
// One chroma plane's sixteen samples from the block means, in 16-bit lanes.
TOVRIN_AVX2 inline __m256i chroma16(__m256i means01, __m256i means23, int k) {
  const __m256i kk = _mm256_set1_epi32(k);
  const __m256i sum = _mm256_hadd_epi16(_mm256_maddubs_epi16(means01, kk), _mm256_maddubs_epi16(means23, kk));
  return _mm256_srai_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(128)), 8);
}

TOVRIN_AVX2 std::uint32_t row_pair_avx2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0,
                                        std::uint8_t* y1, std::uint8_t* du, std::uint8_t* dv, std::uint32_t w) {
  std::uint32_t x = 0;
  for (; x + 32 <= w; x += 32) {
    const std::size_t a = 4 * static_cast<std::size_t>(x);
    const __m256i top[4] = {load32(r0 + a), load32(r0 + a + 32), load32(r0 + a + 64), load32(r0 + a + 96)};
    const __m256i bottom[4] = {load32(r1 + a), load32(r1 + a + 32), load32(r1 + a + 64), load32(r1 + a + 96)};
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), luma32(top));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), luma32(bottom));
    const __m256i m01 = means_as_bytes(block_means(top[0], bottom[0]), block_means(top[1], bottom[1]));
    const __m256i m23 = means_as_bytes(block_means(top[2], bottom[2]), block_means(top[3], bottom[3]));
    const __m256i u = chroma16(m01, m23, coefficients(112, -86, -26));
    const __m256i v = chroma16(m01, m23, coefficients(-10, -102, 112));
    // Signed samples in -112 ... 112; flipping the top bit of each byte adds the 128.
    const __m256i uv = in_order(_mm256_xor_si256(_mm256_packs_epi16(u, v), _mm256_set1_epi8(static_cast<char>(0x80))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(du + x / 2), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dv + x / 2), _mm256_extracti128_si256(uv, 1));
  }
  return x;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

#endif

}  // namespace

void bgra_to_i420_bt709(const std::uint8_t* bgra, std::size_t stride, std::uint32_t w, std::uint32_t h,
                        std::uint8_t* out) {
  const std::uint32_t cw = w / 2;
  std::uint8_t* u_plane = out + static_cast<std::size_t>(w) * h;
  std::uint8_t* v_plane = u_plane + static_cast<std::size_t>(w) * h / 4;
  for (std::uint32_t j = 0; j < h / 2; ++j) {
    const std::uint8_t* r0 = bgra + (2 * j) * stride;
    const std::uint8_t* r1 = r0 + stride;
    std::uint8_t* y0 = out + static_cast<std::size_t>(2 * j) * w;
    std::uint8_t* y1 = y0 + w;
    std::uint8_t* du = u_plane + static_cast<std::size_t>(j) * cw;
    std::uint8_t* dv = v_plane + static_cast<std::size_t>(j) * cw;
    std::uint32_t done = 0;
#if defined(__SSE2__)
    done = has_avx2() ? row_pair_avx2(r0, r1, y0, y1, du, dv, w) : 0;
    done += row_pair_sse2(r0 + 4 * static_cast<std::size_t>(done), r1 + 4 * static_cast<std::size_t>(done), y0 + done,
                          y1 + done, du + done / 2, dv + done / 2, w - done);
#endif
    luma_row_scalar(r0, y0, done, w);
    luma_row_scalar(r1, y1, done, w);
    chroma_row_scalar(r0, r1, du, dv, done / 2, cw);
  }
  if (h % 2 == 1) {
    // The odd last row takes part in luma only.
    luma_row_scalar(bgra + static_cast<std::size_t>(h - 1) * stride, out + static_cast<std::size_t>(h - 1) * w, 0, w);
  }
}

base::Result<std::span<const std::uint8_t>> read_back_frame(ReadBack& read_back, const CapturedFrame& frame,
                                                            std::uint32_t tw, std::uint32_t th, std::uint32_t w,
                                                            std::uint32_t h) {
  if (w > tw || h > th) {
    return base::make_error("read_back", fmt::format("read-back of {}x{} from a {}x{} texture", w, h, tw, th));
  }
  if (!frame.texture || frame.texture->width < w || frame.texture->height < h) {
    return base::make_error("read_back", "the frame has no picture of that size");
  }
  const std::size_t size = static_cast<std::size_t>(w) * h * 3 / 2;
  read_back.buffer.resize(size, 128);
  bgra_to_i420_bt709(frame.texture->pixels.data(), frame.texture->stride, w, h, read_back.buffer.data());
  return std::span<const std::uint8_t>(read_back.buffer.data(), size);
}

}  // namespace tovrin::stream_media
