// The network lab: what crosses its link, what its shapes and partitions do to it, and that it
// goes away with the process that made it, however that process ends.
#include "tests/netlab/net_lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

using tovrin::testing::NetLab;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 9750;

// Runs `body` in a child process moved into a side of the lab; its exit code.
int inSide(const NetLab& lab, NetLab::Side side, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string path = "/run/netns/" + lab.name() + (side == NetLab::Side::near ? "-near" : "-far");
    const int fd = ::open(path.c_str(), O_RDONLY);
    ::_exit(fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0 ? body() : 200);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 201;
}

sockaddr_in address(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

void receiveTimeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// An echo on the near side for as long as the guard holds, in a child process.
class Echo {
 public:
  explicit Echo(const NetLab& lab) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string path = "/run/netns/" + lab.name() + "-near";
      const int ns = ::open(path.c_str(), O_RDONLY);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
        ::_exit(1);
      }
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      const sockaddr_in at = address(NetLab::kNearIp, kPort);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0) {
        ::_exit(1);
      }
      char buf[64];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    }
  }
  ~Echo() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

struct Probes {
  int sent = 0;
  int answered = 0;
  double minRttMs = 1e9;
};

// Probes the near side's echo from the far side, one at a time, each waiting up to 150 ms (a
// lost one waits that long).
Probes probe(const NetLab& lab, int count) {
  int pipeFds[2];
  EXPECT_EQ(::pipe(pipeFds), 0);
  const int code = inSide(lab, NetLab::Side::far, [&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    receiveTimeout(fd, 150);
    const sockaddr_in to = address(NetLab::kNearIp, kPort);
    Probes p;
    for (int i = 0; i < count; ++i) {
      const auto sent = Clock::now();
      const int tag = i;
      if (::sendto(fd, &tag, sizeof(tag), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != sizeof(tag)) {
        return 3;  // a drop must look like loss to the sender, never like an error
      }
      ++p.sent;
      int back = -1;
      // Late answers to earlier probes are read and passed over.
      while (::recv(fd, &back, sizeof(back), 0) == sizeof(back)) {
        if (back == tag) {
          ++p.answered;
          p.minRttMs = std::min(p.minRttMs, std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
          break;
        }
      }
    }
    return ::write(pipeFds[1], &p, sizeof(p)) == sizeof(p) ? 0 : 4;
  });
  Probes out;
  EXPECT_EQ(code, 0) << "the probe failed in the far namespace";
  if (code == 0) {
    EXPECT_EQ(::read(pipeFds[0], &out, sizeof(out)), static_cast<ssize_t>(sizeof(out)));
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  return out;
}

// What the near side received of `seconds` of UDP sent from the far side at `kbps`, in kbit/s
// from its first packet to its last.
double carriedKbps(const NetLab& lab, int kbps, double seconds) {
  int pipeFds[2];
  EXPECT_EQ(::pipe(pipeFds), 0);
  const pid_t receiver = ::fork();
  if (receiver == 0) {
    const std::string path = "/run/netns/" + lab.name() + "-near";
    const int ns = ::open(path.c_str(), O_RDONLY);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      ::_exit(1);
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in at = address(NetLab::kNearIp, kPort + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0) {
      ::_exit(1);
    }
    const int ready = 1;
    if (::write(pipeFds[1], &ready, sizeof(ready)) != sizeof(ready)) {
      ::_exit(1);
    }
    // Until nothing came for a second: the queue behind the cap has drained by then.
    receiveTimeout(fd, 1000);
    char buf[2048];
    double bytes = 0;
    Clock::time_point first{};
    Clock::time_point last{};
    ssize_t n = 0;
    while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) {
      last = Clock::now();
      if (bytes == 0) {
        first = last;
      }
      bytes += static_cast<double>(n);
    }
    const double span = std::chrono::duration<double>(last - first).count();
    const double rate = span > 0 ? bytes * 8 / 1000 / span : 0;
    ::_exit(::write(pipeFds[1], &rate, sizeof(rate)) == sizeof(rate) ? 0 : 1);
  }
  int ready = 0;
  EXPECT_EQ(::read(pipeFds[0], &ready, sizeof(ready)), static_cast<ssize_t>(sizeof(ready)));
  const int sent = inSide(lab, NetLab::Side::far, [&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = address(NetLab::kNearIp, kPort + 1);
    // 1200-byte packets in bursts every 5 ms, as a paced sender sends them.
    const char packet[1200] = {};
    const double perTick = kbps * 1000.0 / 8 / 200 / sizeof(packet);
    const auto start = Clock::now();
    double owed = 0;
    for (int tick = 0; tick < static_cast<int>(seconds * 200); ++tick) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(5 * tick));
      for (owed += perTick; owed >= 1; owed -= 1) {
        if (::sendto(fd, packet, sizeof(packet), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
          return 3;
        }
      }
    }
    return 0;
  });
  EXPECT_EQ(sent, 0) << "the sender failed in the far namespace";
  double rate = 0;
  EXPECT_EQ(::read(pipeFds[0], &rate, sizeof(rate)), static_cast<ssize_t>(sizeof(rate)));
  int status = 0;
  ::waitpid(receiver, &status, 0);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  return rate;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Running, not ended or a zombie waiting for its parent.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidField, comm, state;
  return static_cast<bool>(stat >> pidField >> comm >> state) && state != "Z" && state != "X";
}

bool until(const std::function<bool()>& done, int limitMs = 30000) {
  const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (Clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class NetLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = NetLab::missing(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
};

TEST_F(NetLabTest, TheLinkCarriesWhatItsShapeLetsThrough) {
  NetLab lab;
  ASSERT_TRUE(lab.up()) << lab.error();
  Echo echo(lab);

  // Clean: everything, and quickly.
  ASSERT_TRUE(lab.shape({}));
  Probes clean = probe(lab, 50);
  EXPECT_EQ(clean.answered, 50);

  // 20 % each way: 64 % of round trips come back (binomial, 300 probes: ±3.5 sd is ±10 %); loss
  // one way only would bring back 80 %.
  ASSERT_TRUE(lab.shape({0, 0, 20})) << lab.error();
  Probes lossy = probe(lab, 300);
  EXPECT_EQ(lossy.sent, 300) << "dropped packets failed the sender's send()";
  EXPECT_GT(lossy.answered, 300 * 0.54);
  EXPECT_LT(lossy.answered, 300 * 0.74);

  // 25 ms each way, no jitter: no round trip is shorter than 50 ms.
  ASSERT_TRUE(lab.shape({25, 0, 0})) << lab.error();
  Probes slow = probe(lab, 10);
  EXPECT_EQ(slow.answered, 10);
  EXPECT_GE(slow.minRttMs, 49.0);

  // A partition drops everything both ways, and lifting it brings the link back.
  ASSERT_TRUE(lab.shape({}));
  ASSERT_TRUE(lab.partition(true)) << lab.error();
  EXPECT_EQ(probe(lab, 10).answered, 0);
  ASSERT_TRUE(lab.partition(false)) << lab.error();
  EXPECT_EQ(probe(lab, 10).answered, 10);
}

// A cap holds what crosses to its rate, whatever the sender sends; without one the same load
// passes whole.
TEST_F(NetLabTest, ACapHoldsTheRateThatCrosses) {
  NetLab lab;
  ASSERT_TRUE(lab.up()) << lab.error();
  ASSERT_TRUE(lab.shape({0, 0, 0, 4000})) << lab.error();
  const double capped = carriedKbps(lab, 8000, 2.0);
  EXPECT_GT(capped, 3400) << capped;
  EXPECT_LT(capped, 4600) << capped;
  ASSERT_TRUE(lab.shape({})) << lab.error();
  const double free = carriedKbps(lab, 8000, 2.0);
  EXPECT_GT(free, 6800) << free;
}

TEST_F(NetLabTest, BadShapesAreRefused) {
  NetLab lab;
  ASSERT_TRUE(lab.up()) << lab.error();
  EXPECT_FALSE(lab.shape({-1, 0, 0}));
  EXPECT_FALSE(lab.forward(NetLab::Side::far, "127.0.0.1:1", "10.77.0.1:notaport"));
  // Still usable after them.
  Echo echo(lab);
  ASSERT_TRUE(lab.shape({}));
  EXPECT_EQ(probe(lab, 5).answered, 5);
}

TEST_F(NetLabTest, TheLabGoesWithAnOwnerThatIsKilled) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t owner = ::fork();
  if (owner == 0) {
    NetLab lab;
    std::string name = lab.name();
    if (!lab.up()) {
      ::_exit(1);
    }
    // A program of its own inside the lab, as a server or browser would be.
    const pid_t inside = ::fork();
    if (inside == 0) {
      const std::string far = name + "-far";
      ::execlp("ip", "ip", "netns", "exec", far.c_str(), "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(1);
    }
    name += " " + std::to_string(inside) + "\n";
    if (::write(pipeFds[1], name.data(), name.size()) < 0) {
      ::_exit(1);
    }
    ::pause();
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  char buf[128] = {};
  ASSERT_GT(::read(pipeFds[0], buf, sizeof(buf) - 1), 0);
  ::close(pipeFds[0]);
  std::string name;
  pid_t inside = 0;
  {
    std::istringstream line(buf);
    line >> name >> inside;
  }
  ASSERT_TRUE(exists("/run/netns/" + name + "-near"));
  ASSERT_TRUE(exists("/run/tovrin-netlab/" + name + "/wire.pid"));
  std::string wire;
  std::ifstream("/run/tovrin-netlab/" + name + "/wire.pid") >> wire;

  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_TRUE(until([&] {
    return !exists("/run/netns/" + name + "-near") && !exists("/run/netns/" + name + "-far") &&
           !exists("/run/tovrin-netlab/" + name);
  })) << "the lab outlived its owner";
  EXPECT_TRUE(until([&] { return !alive(std::stoi(wire)); })) << "wirefilter outlived the lab";
  EXPECT_TRUE(until([&] { return !alive(inside); })) << "a process inside outlived the lab";
}

}  // namespace
