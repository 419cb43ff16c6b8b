// A stand-in for the native library that is not the one the application was built for: another
// fingerprint, or (with FAKE_WITHOUT_SET_POST) a missing entry point. It counts the calls it gets.

#include <cstdint>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

struct FakeResult {
  std::uint8_t* ptr;
  std::uint32_t len;
};

namespace {
int g_calls = 0;
}

FAKE_EXPORT std::uint32_t bridge_content_hash() {
  return 0x12345678u;
}
FAKE_EXPORT FakeResult bridge_call_sync(std::int32_t, std::uint8_t* args, std::int32_t, std::int32_t) {
  ++g_calls;
  delete[] args;
  return FakeResult{nullptr, 0};
}
FAKE_EXPORT void bridge_call_async(std::int32_t, std::int64_t, std::uint8_t* args, std::int32_t, std::int32_t) {
  ++g_calls;
  delete[] args;
}
FAKE_EXPORT std::uint8_t* bridge_buffer_alloc(std::int32_t len) {
  return new std::uint8_t[len > 0 ? len : 1];
}
FAKE_EXPORT void bridge_result_free(std::uint8_t* ptr, std::uint32_t) {
  delete[] ptr;
}
#ifndef FAKE_WITHOUT_SET_POST
FAKE_EXPORT void bridge_set_post(bool (*)(std::int64_t, const std::uint8_t*, std::uint32_t)) {
  ++g_calls;
}
#endif
FAKE_EXPORT int fake_bridge_calls() {
  return g_calls;
}
