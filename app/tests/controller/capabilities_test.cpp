/*
 * Pins the capability record of the Linux desktop and the decisions derived from it, altering
 * copies of the current record to test variants.
 */
#include "app/platform/capabilities.h"

#include <gtest/gtest.h>

namespace tovrin::app {
namespace {

TEST(Capabilities, DesktopRecordTakesTheHelperPath) {
  const auto c = Capabilities::current();
  EXPECT_EQ(c.platform, "linux");
  EXPECT_TRUE(c.desktopWindow && c.desktopUpdate && c.streamHelper && c.nativeChains && c.voiceDeviceLabel);
  EXPECT_FALSE(c.inAppLive || c.inAppWatch || c.phoneAudioHold || c.appSupportFolder || c.apkUpdater || c.touch);
  EXPECT_TRUE(c.desktopNoticesInUse());
  EXPECT_FALSE(useTouch());
  EXPECT_TRUE(useTouch(true));
  EXPECT_FALSE(useWatchInApp());
}

TEST(Capabilities, HeadsetVariantOnlyAddsInAppLive) {
  const auto base = Capabilities::current();
  auto headset = base._with();
  EXPECT_TRUE(headset.inAppLive);
  // Undoing the one difference lets the comparison of whole records prove that no other compared
  // field changed.
  headset.inAppLive = false;
  EXPECT_EQ(headset, base);
}

// The stored flags stay set under touch; the derived answers turn them off, so callers must ask
// those.
TEST(Capabilities, TouchKeepsDesktopNoticesAndDropZoneOff) {
  auto c = Capabilities::current();
  c.touch = true;
  EXPECT_TRUE(c.desktopNotices && c.dropZone);
  EXPECT_FALSE(c.desktopNoticesInUse());
  EXPECT_FALSE(c.dropZoneInUse());
}

// 599.9 counts as a phone in either orientation, while exactly 600 does not.
TEST(Capabilities, PhoneSizedByShortestSide) {
  const struct {
    QSizeF size;
    bool phone;
  } cases[] = {{{599.9, 1000}, true}, {{600, 1000}, false}, {{1000, 599.9}, true}, {{1920, 1080}, false}};
  for (const auto& c : cases)
    EXPECT_EQ(Capabilities::phoneSized(c.size), c.phone) << c.size.width();
}

}  // namespace
}  // namespace tovrin::app
