/*
 * Checks two table-driven lookups behind push-to-talk: ptt_label, which turns a PttKey into text
 * for display, and vk_of_keysym, which turns an X keysym into the virtual key code such a key
 * carries.
 */
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "native/src/call_bodies.h"
#include "os/input/key_hook.h"

namespace tovrin::native {
namespace {

TEST(PttLabel, NamesEveryKindOfKey) {
  struct Case {
    PttKey key;
    const char* label;
  };
  // Mouse kinds carry code 0, as the kind alone picks the label. A code with no name falls back to
  // hex padded to two digits, so 0x07 gives "Key 0x07" and 0x1234 keeps all four.
  const Case cases[] = {
      {{PttKey::Kind::Middle, 0}, "Middle mouse"},
      {{PttKey::Kind::X1, 0}, "Mouse 4"},
      {{PttKey::Kind::X2, 0}, "Mouse 5"},
      {{PttKey::Kind::Key, 0x41}, "A"},
      {{PttKey::Kind::Key, 0x39}, "9"},
      {{PttKey::Kind::Key, 0x67}, "Num 7"},
      {{PttKey::Kind::Key, 0x7C}, "F13"},
      {{PttKey::Kind::Key, 0x87}, "F24"},
      {{PttKey::Kind::Key, 0xA3}, "Right Ctrl"},
      {{PttKey::Kind::Key, 0xDC}, "\\"},
      {{PttKey::Kind::Key, 0xE2}, "\\ (ISO)"},
      {{PttKey::Kind::Key, 0xB3}, "Play/Pause"},
      {{PttKey::Kind::Key, 0x07}, "Key 0x07"},
      {{PttKey::Kind::Key, 0xFF}, "Key 0xFF"},
      {{PttKey::Kind::Key, 0x1234}, "Key 0x1234"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calls::ptt_label(c.key), c.label) << c.key.vk;
  }
}

TEST(PttLabel, XKeysMapToTheirVirtualKeyCodes) {
  struct Case {
    unsigned long keysym;
    std::uint16_t vk;
  };
  // Letters map to one code whatever their case, keypad digits stay apart from the top row, and 0
  // means the keysym has no code.
  const Case cases[] = {{XK_a, 0x41},
                        {XK_Z, 0x5A},
                        {XK_5, 0x35},
                        {XK_F13, 0x7C},
                        {XK_KP_7, 0x67},
                        {XK_Control_L, 0xA2},
                        {XK_Alt_R, 0xA5},
                        {XK_Escape, 0x1B},
                        {XK_bracketleft, 0xDB},
                        {XK_less, 0xE2},
                        {XF86XK_AudioMute, 0xAD},
                        {XK_Cyrillic_a, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(os::input::vk_of_keysym(c.keysym), c.vk) << c.keysym;
  }
}

}  // namespace
}  // namespace tovrin::native
