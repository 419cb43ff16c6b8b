// Bodies of the calls whose modules are not in this library yet: each answers a failure
// message naming the call. A module replaces its stubs here by its own definitions.

#include "native/src/call_bodies.h"

namespace tovrin::native::calls {

std::optional<std::string> activity_sample() {
  not_available("activity_sample");
}

}  // namespace tovrin::native::calls
