/*
 * Pins down which finding HealthRules gives for a series of samples, and the texts in which
 * findings, endpoints and consent are shown. Each sample carries its own time, so half a minute of
 * silence takes two calls and no waiting. The rules keep state between feeds, and rearm() starts
 * the judging again, so the order of calls within a test matters. The text tests need no rules
 * object and compare whole strings.
 */
#include <gtest/gtest.h>

#include <limits>

#include "app/bridge/native_errors.h"
#include "app/l10n/app_localizations.h"
#include "app/platform/audio_health_io.h"
#include "app/voice/health_finding.h"
#include "app/voice/health_rules.h"

namespace tovrin::app {
namespace {

// The defaults describe a healthy device: on, full volume, some sound. The speaker tests use it
// too, as both sides share the same reading type.
EndpointHealth mic(bool muted = false, double volume = 1.0, double peak = 0.1) {
  EndpointHealth e;
  e.id = QStringLiteral("mic");
  e.name = QStringLiteral("USB Mic");
  e.muted = muted;
  e.volume = volume;
  e.peak = peak;
  return e;
}

// Without capture counts the sample stands for a capture chain that reports nothing, and the rules
// then go by the endpoint's peak.
HealthSample sample(std::int64_t atMs, std::optional<EndpointHealth> m, std::optional<CaptureHealthCounts> capture = {},
                    bool transmitting = true) {
  HealthSample s;
  s.atMs = atMs;
  s.transmitting = transmitting;
  s.mic = std::move(m);
  s.capture = capture;
  return s;
}

TEST(HealthRules, MuteAndVolumeOfTheMicrophone) {
  struct Case {
    bool muted;
    double volume;
    std::optional<HealthFinding> expected;
  };
  // The volume limit includes 0.02 and leaves out 0.021. These findings come on the very first
  // feed, without a waiting time.
  const Case cases[] = {
      {true, 0.0, HealthFinding::micMuted},  // both at once: the mute wins
      {false, 0.02, HealthFinding::micVolumeZero},
      {false, 0.021, std::nullopt},
      {false, 0.0, HealthFinding::micVolumeZero},
  };
  for (const auto& c : cases) {
    HealthRules rules;
    rules.rearm(true, true);
    EXPECT_EQ(rules.feed(sample(0, mic(c.muted, c.volume))), c.expected) << c.volume;
  }
}

// The frame count stays at 500 through all feeds, which means that no sound arrives. Feeds up to
// 4900 ms give nothing and the one at 5000 ms answers; a denied consent changes which finding
// comes, not when.
TEST(HealthRules, StuckFramesGiveNoAudioAfterFiveSecondsOrBlockedWhenConsentDenies) {
  for (const bool denied : {false, true}) {
    HealthRules rules;
    rules.rearm(true, true);
    std::optional<HealthFinding> last;
    for (std::int64_t t = 0; t <= 4900; t += 100) {
      auto s = sample(t, mic(), CaptureHealthCounts{500, 0});
      if (denied) {
        s.consent.desktopApps = QStringLiteral("Deny");
      }
      last = rules.feed(s);
      ASSERT_EQ(last, std::nullopt) << t;
    }
    auto s = sample(5000, mic(), CaptureHealthCounts{500, 0});
    if (denied) {
      // Written in capitals here and as "Deny" in the loop, so the comparison has to ignore case.
      s.consent.desktopApps = QStringLiteral("DENY");
    }
    EXPECT_EQ(rules.feed(s), denied ? HealthFinding::micBlocked : HealthFinding::micNoAudio);
  }
}

TEST(HealthRules, NotTransmittingRestartsTheCounts) {
  HealthRules rules;
  rules.rearm(true, true);
  rules.feed(sample(0, mic(), CaptureHealthCounts{500, 0}));
  // Push-to-talk released for 10 s: nothing, and the hold counts again from the press.
  EXPECT_EQ(rules.feed(sample(10000, mic(), CaptureHealthCounts{500, 0}, false)), std::nullopt);
  // The count starts here: 15000 - 10100 is 4900 ms and too short, 15100 gives the full 5000.
  // Counted from the first sample, this feed would already be past the limit.
  EXPECT_EQ(rules.feed(sample(10100, mic(), CaptureHealthCounts{500, 0})), std::nullopt);
  EXPECT_EQ(rules.feed(sample(15000, mic(), CaptureHealthCounts{500, 0})), std::nullopt);
  EXPECT_EQ(rules.feed(sample(15100, mic(), CaptureHealthCounts{500, 0})), HealthFinding::micNoAudio);
}

TEST(HealthRules, ZeroFramesForThirtySecondsAreSilenceUnlessHeard) {
  // 3000 all-zero frames counted since the restart: silent; 2999 are not.
  struct Case {
    std::int64_t zeroFrames;
    bool heardFirst;
    std::optional<HealthFinding> expected;
  };
  const Case cases[] = {
      {3000, false, HealthFinding::micSilent},
      {2999, false, std::nullopt},
      {3000, true, std::nullopt},
  };
  for (const auto& c : cases) {
    HealthRules rules;
    rules.rearm(true, true);
    // An endpoint peak never counts as heard while the chain reports frames.
    std::int64_t frames = 1000;
    // The second count is the run of all-zero frames. A run of 0 means the latest frame carried
    // sound, so the microphone counts as heard; a run of 1 does not.
    rules.feed(sample(0, mic(false, 1.0, 0.5), CaptureHealthCounts{frames, c.heardFirst ? 0 : 1}));
    std::optional<HealthFinding> last;
    for (std::int64_t step = 1; step <= 30; ++step) {
      // 100 new frames a second keep the stuck-frames finding away, so only the silence rule can
      // answer.
      frames += 100;
      // Grows by 100 a step and is capped by the case: at step 30 it is 3000 or 2999, with the
      // same 30 s passed in both.
      const std::int64_t zeroRun = std::min<std::int64_t>(step * 100, c.zeroFrames);
      last = rules.feed(sample(step * 1000, mic(false, 1.0, 0.5), CaptureHealthCounts{frames, zeroRun}));
    }
    EXPECT_EQ(last, c.expected) << c.zeroFrames;
  }
}

TEST(HealthRules, ThirtySecondsWithoutPeakAreSilenceWithoutTheChain) {
  HealthRules rules;
  rules.rearm(true, true);
  // No capture counts, so the peak decides: 29900 ms of zero peak is not enough, 30000 ms is.
  EXPECT_EQ(rules.feed(sample(0, mic(false, 1.0, 0.0))), std::nullopt);
  EXPECT_EQ(rules.feed(sample(29900, mic(false, 1.0, 0.0))), std::nullopt);
  EXPECT_EQ(rules.feed(sample(30000, mic(false, 1.0, 0.0))), HealthFinding::micSilent);

  // A peak once heard keeps the microphone from being called silent until rearmed.
  HealthRules heard;
  heard.rearm(true, true);
  heard.feed(sample(0, mic(false, 1.0, 0.2)));
  EXPECT_EQ(heard.feed(sample(40000, mic(false, 1.0, 0.0))), std::nullopt);
  // The first flag rearms the microphone, which drops the memory of the earlier peak. Silence is
  // then counted from 41000 ms, and 71000 ms makes the 30 s.
  heard.rearm(true, false);
  heard.feed(sample(41000, mic(false, 1.0, 0.0)));
  EXPECT_EQ(heard.feed(sample(71000, mic(false, 1.0, 0.0))), HealthFinding::micSilent);
}

// The sample time stays at 0 throughout: mute and volume need no waiting, so only the order of the
// feeds matters.
TEST(HealthRules, SpeakerIsJudgedOnceAfterArmingAndTheMicrophoneWins) {
  HealthRules rules;
  rules.rearm(true, true);
  HealthSample s = sample(0, mic());
  s.speaker = mic(true);
  EXPECT_EQ(rules.feed(s), HealthFinding::speakerMuted);
  // The microphone's finding shows first; the latched speaker's comes back when it clears.
  s.mic = mic(true);
  EXPECT_EQ(rules.feed(s), HealthFinding::micMuted);
  s.mic = mic();
  EXPECT_EQ(rules.feed(s), HealthFinding::speakerMuted);
  // Unmuted: gone for good, even when muted again in the same arming.
  s.speaker = mic(false);
  EXPECT_EQ(rules.feed(s), std::nullopt);
  s.speaker = mic(true);
  EXPECT_EQ(rules.feed(s), std::nullopt);
  // A speaker fine when first read is never reported in that arming; rearming judges anew.
  rules.rearm(false, true);
  s.speaker = mic(false, 0.01);
  EXPECT_EQ(rules.feed(s), HealthFinding::speakerVolumeZero);
}

TEST(HealthRules, NoMicrophoneAtAllGivesNothing) {
  HealthRules rules;
  rules.rearm(true, true);
  // The frame count is stuck at 5 for a whole minute, which would be reported as no audio if
  // noMicrophone were not set.
  HealthSample s = sample(0, std::nullopt, CaptureHealthCounts{5, 0});
  s.noMicrophone = true;
  EXPECT_EQ(rules.feed(s), std::nullopt);
  s.atMs = 60000;
  EXPECT_EQ(rules.feed(s), std::nullopt);
}

TEST(HealthTexts, EndpointAndConsentTextForms) {
  // Volume is shown as a percentage and the peak with three decimals: 0.75 becomes 75 % and 0.0123
  // becomes 0.012.
  EndpointHealth h = mic(false, 0.75, 0.0123);
  h.name = QStringLiteral("Headset");
  h.bluetooth = true;
  h.handsFree = true;
  h.format = QStringLiteral("16000 Hz 1 ch 16 bit");
  EXPECT_EQ(h.toString(), QStringLiteral("Headset: on, 75 %, peak 0.012, Bluetooth hands-free, 16000 Hz 1 ch 16 bit"));
  EXPECT_EQ(mic(true, 0.0, 0.0).toString(), QStringLiteral("USB Mic: muted, 0 %, peak 0.000"));
  // Names reach logs with control characters escaped.
  h.name = QStringLiteral("Bad\nName");
  // With both flags off and no format, their parts disappear together with the commas before them.
  h.bluetooth = h.handsFree = false;
  h.format.clear();
  EXPECT_EQ(h.toString(), QStringLiteral("Bad\\x0aName: on, 75 %, peak 0.012"));
  // Readings the library could not take are shown as the defaults, never as NaN.
  EndpointState unreadable;
  unreadable.name = "Mic";
  unreadable.volume = std::numeric_limits<float>::quiet_NaN();
  unreadable.peak = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(EndpointHealth::of(unreadable).toString(), QStringLiteral("Mic: on, 100 %, peak 0.000"));

  // The arguments are apps, desktop apps, this app and device. Two of them deny, and the toggle
  // named is the one for desktop apps, not the device. The missing value is printed as "-".
  Consent c = Consent::of(MicConsent{std::string("Allow"), std::string("deny"), std::nullopt, std::string("Deny")});
  EXPECT_EQ(c.apps, QStringLiteral("Allow"));
  EXPECT_EQ(c.deniedToggle(), QStringLiteral("Let desktop apps access your microphone"));
  EXPECT_EQ(c.toString(), QStringLiteral("consent: this app -, desktop apps deny, apps Allow, device Deny"));
  // No values at all is not a denial, which is what a system without such settings reports.
  EXPECT_FALSE(Consent().denied());
  // A denial for this app comes before the one for desktop apps, so the toggle changes although
  // the other values are the same.
  c.thisApp = QStringLiteral("Deny");
  EXPECT_EQ(c.deniedToggle(), QStringLiteral("Tovrin in the microphone list"));
}

TEST(HealthTexts, NativeTimeoutsAreRecognisedByTheLibrarysWords) {
  // The wording of the message decides, since both cases have the same exception type. Changing
  // that wording in the library would break the recognition.
  EXPECT_TRUE(isNativeTimeout(NativeError("endpoint: no answer within 3 s")));
  EXPECT_FALSE(isNativeTimeout(NativeError("no such device (mic)")));
  // Something thrown that is not an exception class must give false and not escape from the check.
  EXPECT_FALSE(isNativeTimeout(std::exception_ptr(std::make_exception_ptr(42))));
  EXPECT_TRUE(isTimeoutFailure(std::make_exception_ptr(EndpointTimeout())));
  EXPECT_EQ(QString::fromUtf8(EndpointTimeout().what()), QStringLiteral("the endpoint did not answer"));
}

TEST(HealthTexts, LinesInBothLanguages) {
  auto en = lookupAppLocalizations(QStringLiteral("en"));
  auto uk = lookupAppLocalizations(QStringLiteral("uk"));
  ASSERT_TRUE(en && uk);
  // findingText() returns a function that is then given the language, so one finding can be shown
  // in either. An empty device name leaves the name out of the sentence.
  EXPECT_EQ(findingText(HealthFinding::micMuted, QString())(*en),
            QStringLiteral("The system has your microphone muted."));
  EXPECT_EQ(findingText(HealthFinding::micVolumeZero, QStringLiteral("Yeti"))(*uk),
            QStringLiteral("У системі гучність мікрофона Yeti: 0\u00A0%."));
  // Without a toggle name the text in brackets falls back to a general one; the next check passes
  // its own.
  EXPECT_EQ(findingText(HealthFinding::micBlocked, QString())(*uk),
            QStringLiteral("Система блокує доступ Tovrin до твого мікрофона (Доступ до мікрофона)."));
  EXPECT_EQ(findingText(HealthFinding::micBlocked, QString(), QStringLiteral("Microphone access for apps"))(*en),
            QStringLiteral("The system is blocking Tovrin from your microphone (Microphone access for apps)."));
  EXPECT_EQ(useMicrophoneLabel(QStringLiteral("USB"))(*uk), QStringLiteral("Використати: USB"));
  // These findings have no button that could repair them, so the result is empty and must be
  // tested before it is called.
  EXPECT_FALSE(fixLabelFor(HealthFinding::micSilent));
  EXPECT_FALSE(fixLabelFor(HealthFinding::handsFree));
  EXPECT_EQ((*fixLabelFor(HealthFinding::duck))(*en), QStringLiteral("Stop that"));
  EXPECT_EQ(findingReportLine(HealthFinding::speakerMuted, std::nullopt, std::nullopt, Consent()),
            QStringLiteral("Windows has your speaker muted. You won't hear friends."));
  // A cut game has no report line: the result is an empty string, even with a microphone reading
  // given.
  EXPECT_EQ(findingReportLine(HealthFinding::gameCut, mic(), std::nullopt, Consent()), QString());
}

}  // namespace
}  // namespace tovrin::app
