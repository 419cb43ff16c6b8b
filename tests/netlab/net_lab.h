#pragma once

#include <string>
#include <vector>

namespace tovrin::testing {

/// The network lab of tests/netlab/netlab for one process: two network namespaces of its own
/// ("near" and "far") joined by a link with delay, jitter and loss. A guard process removes the
/// lab when this object goes, or when the process dies without it. No Qt: a bench makes it, and
/// moves into the near side, before any thread starts. The script is $TOVRIN_NETLAB.
class NetLab {
 public:
  enum class Side { near, far };
  struct Shape {
    int delayMs = 0;   // one way
    int jitterMs = 0;  // ± around the delay, one way
    int lossPct = 0;   // each way
    int capKbps = 0;   // each way, 0 for none; a queue of 125 ms of it, and drops beyond
  };
  static constexpr const char* kNearIp = "10.77.0.1";
  static constexpr const char* kFarIp = "10.77.0.2";

  NetLab();
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  /// What `netlab check` found lacking (not root, no namespaces, no vde …), empty when a lab can be made.
  static std::string missing();

  bool up();
  bool shape(const Shape& shape);
  bool partition(bool on);
  /// A TCP forwarder in `side` from `listen` to `target` (host:port each).
  bool forward(Side side, const std::string& listen, const std::string& target);
  /// Moves the calling process into a side. Only the calling thread moves: call it before any
  /// other thread starts; false when there already are others.
  bool enter(Side side);
  /// Checks, makes the lab and moves the calling process into a side (as `enter`): empty when it
  /// is in, else why not.
  std::string upAndEnter(Side side);
  /// The command that runs a program in a side ("ip netns exec …").
  std::vector<std::string> wrapper(Side side) const;
  void down();

  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }

 private:
  bool run(const std::vector<std::string>& args);

  std::string name_;
  std::string error_;
  int guardPid_ = -1;
  int guardFd_ = -1;  // its standard input: closing it (or dying) removes the lab
  bool up_ = false;
};

}  // namespace tovrin::testing
