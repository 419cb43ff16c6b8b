#include <dlfcn.h>
#include <gtest/gtest.h>

#include "native/src/bridge_api.h"
#include "native/src/bridge_calls.h"

namespace tovrin::native {
namespace {

// The shared object as the application and the media library load it: by absolute path, and
// never unloaded (its process-wide chain state lives until the process ends).
class LibraryExports : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = ::dlopen(TOVRIN_NATIVE_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
  }
  void TearDown() override {
    if (handle_) {
      ::dlclose(handle_);
    }
  }
  void* handle_ = nullptr;
};

TEST_F(LibraryExports, OnlyTheEntryPointsAreVisible) {
  for (const char* name :
       {"bridge_call_sync", "bridge_call_async", "bridge_content_hash", "bridge_buffer_alloc", "bridge_result_free",
        "bridge_set_post", "tovrin_capture_installed", "tovrin_capture_initialize", "tovrin_capture_process",
        "tovrin_render_installed", "tovrin_render_initialize", "tovrin_render_process"}) {
    EXPECT_NE(::dlsym(handle_, name), nullptr) << name;
  }
  EXPECT_EQ(::dlsym(handle_, "_ZN6tovrin6native12content_hashEv"), nullptr);
  EXPECT_EQ(::dlsym(handle_, "_ZN6tovrin4base14is_valid_utf8ESt17basic_string_viewIcSt11char_traitsIcEE"), nullptr);

  auto hash = reinterpret_cast<uint32_t (*)()>(::dlsym(handle_, "bridge_content_hash"));
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(hash(), content_hash());
}

TEST_F(LibraryExports, ASyncCallThroughTheLoadedLibrary) {
  auto alloc = reinterpret_cast<uint8_t* (*)(int32_t)>(::dlsym(handle_, "bridge_buffer_alloc"));
  auto call = reinterpret_cast<BridgeResultMessage (*)(int32_t, uint8_t*, int32_t, int32_t)>(
      ::dlsym(handle_, "bridge_call_sync"));
  auto free_result = reinterpret_cast<void (*)(uint8_t*, uint32_t)>(::dlsym(handle_, "bridge_result_free"));
  ASSERT_TRUE(alloc && call && free_result);
  // capture_chain_health (id 7) cannot fail: one action byte and the 17-byte record.
  BridgeResultMessage m = call(7, alloc(0), 0, 0);
  ASSERT_EQ(m.len, 18u);
  EXPECT_EQ(m.ptr[0], 0);
  free_result(m.ptr, m.len);
}

}  // namespace
}  // namespace tovrin::native
