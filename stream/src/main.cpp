#include "stream/src/app_pid.h"
#include "stream/src/helper_main.h"

int main(int argc, char** argv) {
  const int code = tovrin::stream::helper_main(argc, argv);
  // Reader and watch threads may still block: end without waiting for them.
  tovrin::stream::exit_now(code);
}
