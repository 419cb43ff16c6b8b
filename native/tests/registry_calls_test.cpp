// Registry values, consent and the ducking preference over the store in TOVRIN_APP_DATA (a
// folder of the build tree, emptied before each test).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "native/src/bridge_calls.h"
#include "native/src/call_bodies.h"
#include "native/src/registry/registry_access.h"
#include "native/tests/bridge_harness.h"
#include "os/registry/registry.h"

namespace tovrin::native {
namespace {

namespace fs = std::filesystem;
using os::registry::Registry;
using os::registry::Type;

class RegistryCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable must be set, since a null pointer can't become a path, and must name a
    // disposable folder, since the next line deletes it with everything inside.
    dir_ = std::getenv("TOVRIN_APP_DATA");
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(RegistryCalls, StringsRoundTripAsNulTerminatedUtf16) {
  ASSERT_TRUE(calls::registry_write_string("Software\\Missing", "v", std::nullopt).ok());
  EXPECT_FALSE(fs::exists(dir_ / "registry.json"));  // deleting from nothing creates nothing

  // The last character before " run" takes four bytes in UTF-8 and a surrogate pair in UTF-16. The
  // text is 13 units, so with its terminator the stored value is 28 bytes.
  const std::string text = "Товрин \xF0\x9F\x8E\xAE run";  // Cyrillic and a non-BMP character
  ASSERT_TRUE(calls::registry_write_string("Software\\Tovrin", "Run", text).ok());
  auto back = calls::registry_read_string("Software\\Tovrin", "Run");
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back.value(), text);
  // Reads the stored bytes past the string call, which returns the text without its terminator.
  auto raw = Registry(dir_).read(os::registry::Root::CurrentUser, "Software\\Tovrin", "Run", Type::String).value();
  ASSERT_GE(raw.data.size(), 2u);
  EXPECT_EQ(raw.data.size() % 2, 0u);
  EXPECT_EQ(raw.data[raw.data.size() - 2], 0);
  EXPECT_EQ(raw.data.back(), 0);
  // Both bytes of the unit before the terminator are combined, because the high byte of a plain
  // letter is zero on its own: "n" is stored as 6E 00.
  EXPECT_NE(raw.data[raw.data.size() - 4] | raw.data[raw.data.size() - 3], 0);  // exactly one NUL unit
  // A string is not bytes.
  EXPECT_EQ(calls::registry_read_bytes("Software\\Tovrin", "Run").value(), std::nullopt);
  ASSERT_TRUE(calls::registry_write_string("Software\\Tovrin", "Run", std::nullopt).ok());
  EXPECT_EQ(calls::registry_read_string("Software\\Tovrin", "Run").value(), std::nullopt);
}

TEST_F(RegistryCalls, BytesDwordsAndTheirErrors) {
  // The leading zero byte must survive: bytes are kept by length and don't end at a NUL.
  ASSERT_TRUE(calls::registry_write_bytes("K", "b", Bytes{0, 1, 2}).ok());
  EXPECT_EQ(calls::registry_read_bytes("K", "b").value(), std::optional<Bytes>(Bytes{0, 1, 2}));
  ASSERT_TRUE(calls::registry_write_bytes("K", "b", std::nullopt).ok());
  EXPECT_EQ(calls::registry_read_bytes("K", "b").value(), std::nullopt);

  EXPECT_EQ(calls::ducking_preference().value(), std::nullopt);
  ASSERT_TRUE(calls::set_ducking_preference(3u).ok());
  EXPECT_EQ(calls::ducking_preference().value(), std::optional<std::uint32_t>(3));
  // A DWORD is neither a string nor bytes.
  EXPECT_EQ(calls::registry_read_string("Software\\Microsoft\\Multimedia\\Audio", "UserDuckingPreference").value(),
            std::nullopt);
  // A value of another type reads as absent, not as an error. The calls fail only on damaged data
  // of the right type, as the cases below show.
  EXPECT_EQ(calls::registry_read_bytes("Software\\Microsoft\\Multimedia\\Audio", "UserDuckingPreference").value(),
            std::nullopt);
  ASSERT_TRUE(calls::set_ducking_preference(std::nullopt).ok());
  EXPECT_EQ(calls::ducking_preference().value(), std::nullopt);

  // Goes to the store directly, because the calls write only well-formed values.
  Registry reg(dir_);
  ASSERT_TRUE(
      reg.write("Software\\Microsoft\\Multimedia\\Audio", "UserDuckingPreference", Type::Dword, Bytes{1, 0}).ok());
  auto shortd = calls::ducking_preference();
  ASSERT_FALSE(shortd.ok());
  EXPECT_EQ(shortd.error().message, "DWORD shorter than 4 bytes");
  // Units are little-endian, so 00 DC is 0xDC00, a low surrogate with no high one before it,
  // followed by "A".
  ASSERT_TRUE(reg.write("K", "s", Type::String, Bytes{0x00, 0xDC, 0x41, 0x00}).ok());  // a lone low surrogate
  auto bad = calls::registry_read_string("K", "s");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "value is not UTF-16");
}

TEST_F(RegistryCalls, ConsentReadsEachPlaceOnItsOwn) {
  const std::string key =
      "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
  // With an empty store every place is absent, and that is no error.
  EXPECT_EQ(calls::mic_consent("C:\\Games\\X\\x.exe"), MicConsent{});
  ASSERT_TRUE(calls::registry_write_string(key, "Value", "Allow").ok());
  // A backslash separates registry keys, so the program's path is stored with "#" in its place:
  // C:\Games\X\x.exe becomes C:#Games#X#x.exe.
  ASSERT_TRUE(calls::registry_write_string(key + "\\NonPackaged\\C:#Games#X#x.exe", "Value", "Deny").ok());
  // The machine's place, written as the store keeps it.
  auto text = [&] {
    std::ifstream in(dir_ / "registry.json");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }();
  // The last brace closes the root object, so the text inserted before it becomes a sibling of the
  // user's hive. Its leading comma needs an entry already there, which the two writes above
  // provide.
  const auto at = text.rfind('}');
  // Four backslashes here are two in the file and one in the key after JSON parsing. The data is
  // "Deny" as little-endian UTF-16 with its terminator: 4400 6500 6e00 7900 0000.
  text.insert(at, ",\"HKEY_LOCAL_MACHINE\":{\"" +
                      std::string("Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\"
                                  "CapabilityAccessManager\\\\ConsentStore\\\\microphone") +
                      "\":{\"Value\":{\"type\":\"REG_SZ\",\"data\":\"440065006e0079000000\"}}}");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next read.
  std::ofstream(dir_ / "registry.json") << text;
  MicConsent c = calls::mic_consent("C:\\Games\\X\\x.exe");
  EXPECT_EQ(c.user, std::optional<std::string>("Allow"));
  // Only a program's subkey was written under NonPackaged. Its answer must not pass for that of
  // all desktop programs.
  EXPECT_EQ(c.desktop_apps, std::nullopt);
  EXPECT_EQ(c.this_app, std::optional<std::string>("Deny"));
  EXPECT_EQ(c.machine, std::optional<std::string>("Deny"));
  EXPECT_EQ(calls::mic_consent("C:\\Other\\y.exe").this_app, std::nullopt);
}

TEST(DuckWatch, SaysItIsUnavailableAndEndsTheStream) {
  using namespace testing;
  int id = -1;
  // Call ids start at 1, so the entry at index i has id i + 1. The id is looked up by name to
  // survive a reordered table.
  for (int i = 0; i < kCallCount; ++i)
    if (call_table()[static_cast<std::size_t>(i)].name == "duck_watch_start")
      id = i + 1;
  const std::int64_t sink = FakePorts::instance().fresh_port();
  // Two ports are in play: the reply port gets the outcome of the call, the sink port gets the
  // stream.
  const std::int64_t reply = call_async(id, args_of(StreamSinkPort{sink}));
  Bytes r = wait_one(reply);
  EXPECT_EQ(action_of(r), 1);
  EXPECT_EQ(text_of(r), "communications ducking is not available on this system");
  // The failed call must still end the stream, or its listener would wait forever.
  EXPECT_EQ(FakePorts::instance().wait_end(sink), std::vector<Bytes>{Bytes{2}});
}

}  // namespace
}  // namespace tovrin::native
