/*
 * Tests ControlSender by itself, with a clock set by hand and a callback that either stores a
 * record or refuses it. Covered are the two kinds of numbering, which records go reliably, when
 * alive records are due, and the lines of the send log.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>

#include <fstream>
#include <sstream>

#include "stream/src/watch/control_sender.h"

namespace tovrin::stream {
namespace {

struct Sending {
  explicit Sending(std::unique_ptr<ControlSendLog> log = nullptr)
      : sender(
            [this](OutgoingRecord r) {
              if (closed) {
                return false;
              }
              sent.push_back(std::move(r));
              return true;
            },
            std::move(log), [this] { return now_us; }) {}
  ControlRecord record(std::size_t i) const { return *decode_control_record(sent.at(i).bytes); }

  std::vector<OutgoingRecord> sent;
  bool closed = false;
  std::uint64_t now_us = 10'000'000;
  // Declared last because its callbacks use the members above.
  ControlSender sender;
};

TEST(ControlSender, NumberingAndReliability) {
  Sending s;
  EXPECT_FALSE(s.sender.send(ControlKey{30, true, 0}));  // control mode off: nothing at all
  EXPECT_TRUE(s.sent.empty());
  s.sender.set_enabled(true);
  struct Case {
    ControlKind kind;
    bool force;
    std::uint32_t input_seq;  // 0 for kinds that do not advance it
    bool reliable;
  };
  // Record numbers run from 1 to 9 over all kinds. Input numbers advance only for key, button,
  // wheel and look, and replace the 0 passed in. Forcing makes the second pointer reliable.
  const Case cases[] = {
      {ControlKey{30, true, 0}, false, 1, true},  {ControlPointer{100, 200}, false, 0, false},
      {ControlPointer{100, 200}, true, 0, true},  {ControlButton{1, true, 0}, false, 2, true},
      {ControlMove{-5, 7}, false, 0, false},      {ControlWheel{-3, 0}, false, 3, true},
      {ControlLook{true}, false, 0, true},        {ControlAlive{}, false, 0, false},
      {ControlKey{30, false, 0}, false, 5, true},  // the look record took input number 4
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    s.now_us += 1000;
    ASSERT_TRUE(s.sender.send(cases[i].kind, cases[i].force));
    const ControlRecord r = s.record(i);
    EXPECT_EQ(r.seq, i + 1);
    EXPECT_EQ(r.time_us, s.now_us);
    EXPECT_EQ(s.sent[i].reliable, cases[i].reliable) << i;
    std::visit(
        [&](const auto& k) {
          // Kinds without the field are skipped at compile time, so the look record's number 4
          // shows only as the gap before 5.
          if constexpr (requires { k.input_seq; }) {
            EXPECT_EQ(k.input_seq, cases[i].input_seq) << i;
          }
        },
        r.kind);
  }
  s.closed = true;
  EXPECT_FALSE(s.sender.send(ControlKey{31, true, 0}));
  s.closed = false;
  s.sender.send(ControlKey{31, false, 0});
  // The nine cases took 1 to 9 and the refused record 10.
  EXPECT_EQ(s.record(s.sent.size() - 1).seq, 11u);  // the dropped record kept its number
}

TEST(ControlSender, AliveRecordsOnlyAfterAHundredQuietMilliseconds) {
  Sending s;
  EXPECT_FALSE(s.sender.send_alive());  // off: nothing, and the answer says so
  s.sender.set_enabled(true);
  s.sender.send(ControlKey{30, true, 0});
  std::vector<std::uint64_t> alive_at;
  const std::uint64_t start = s.now_us;
  for (int tick = 1; tick <= 30; ++tick) {  // a held key, the window's 20 ms ticks
    s.now_us = start + static_cast<std::uint64_t>(tick) * 20'000;
    const std::size_t before = s.sent.size();
    // True on every tick, even when no record is due: the answer tells whether control mode is on,
    // not whether something went out.
    EXPECT_TRUE(s.sender.send_alive());
    if (s.sent.size() > before) {
      alive_at.push_back(s.now_us - start);
    }
  }
  // Every fifth tick completes 100 ms, and each alive record starts the quiet time again, so 30
  // ticks give six.
  EXPECT_EQ(alive_at, (std::vector<std::uint64_t>{100'000, 200'000, 300'000, 400'000, 500'000, 600'000}));
  // Steady input suppresses them.
  for (int i = 0; i < 10; ++i) {
    s.now_us += 50'000;
    s.sender.send(ControlMove{1, 1});
    const std::size_t before = s.sent.size();
    s.sender.send_alive();
    EXPECT_EQ(s.sent.size(), before);
  }
}

TEST(ControlSender, SendLogLines) {
  char path[] = "/tmp/tovrin-control-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the log opens it.
    std::ofstream(path) << "earlier\n";
    Sending s(ControlSendLog::open(path));
    s.sender.set_enabled(true);
    for (int i = 0; i < 4; ++i) {
      s.sender.send(ControlAlive{}, true);
    }
    s.now_us = 1234567;
    s.sender.send(ControlKey{30, true, 0});
    s.closed = true;
    s.sender.send(ControlMove{-5, 7});  // dropped, still logged
    s.sender.flush_log();
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path);
  const std::string all = text.str();
  EXPECT_EQ(all.rfind("earlier\n", 0), 0u);  // appended
  // Four alive records came first, so the key is record 5. The last field is 1 when the record was
  // taken and 0 when it was refused; fields a kind does not have stay empty.
  EXPECT_NE(all.find("\n5,1,30,1,,,1234567,1\n6,6,,,-5,7,1234567,0\n"), std::string::npos) << all;
  EXPECT_EQ(ControlSendLog::open("/nonexistent-dir/log"), nullptr);
}

}  // namespace
}  // namespace tovrin::stream
