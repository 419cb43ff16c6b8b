#include "native/src/capture/standard_filter.h"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace tovrin::native {

StandardFilter::StandardFilter() : state_(speex_preprocess_state_init(static_cast<int>(kFrameSize), 48000)) {
  if (!state_) {
    throw std::bad_alloc();
  }
  int on = 1;
  int off = 0;
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
}

StandardFilter::~StandardFilter() {
  speex_preprocess_state_destroy(state_);
}

float StandardFilter::process(const float* in, float* out) {
  for (std::size_t i = 0; i < kFrameSize; ++i) {
    float v = std::nearbyint(in[i]);
    pcm_[i] = static_cast<std::int16_t>(std::clamp(std::isfinite(v) ? v : 0.0f, -32768.0f, 32767.0f));
  }
  speex_preprocess_run(state_, pcm_.data());
  for (std::size_t i = 0; i < kFrameSize; ++i) {
    out[i] = static_cast<float>(pcm_[i]);
  }
  spx_int32_t percent = 0;
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_GET_PROB, &percent);
  return std::clamp(static_cast<float>(percent) / 100.0f, 0.0f, 1.0f);
}

}  // namespace tovrin::native
