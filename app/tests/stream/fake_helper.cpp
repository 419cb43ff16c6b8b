// A stand-in for the stream helper, steered by its environment:
//   FAKE_HELPER_OUT    bytes written to standard output at start; "~" stands for the byte 0xFF,
//                      which an environment value cannot carry
//   FAKE_HELPER_ERR    bytes written to standard error at start
//   FAKE_HELPER_MODE   "exit" (default): exit at once; "eof": exit when input ends;
//                      "ignore": keep running after input ends; "echo": write every input line
//                      back on standard output, exit when input ends
//   FAKE_HELPER_CODE   the exit status
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

const char* env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void writeAll(int fd, const char* s) {
  std::size_t left = std::strlen(s);
  while (left > 0) {
    const ssize_t n = write(fd, s, left);
    if (n <= 0)
      return;
    s += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::string out = env("FAKE_HELPER_OUT", "");
  for (char& c : out) {
    if (c == '~')
      c = static_cast<char>(0xFF);
  }
  writeAll(1, out.c_str());
  writeAll(2, env("FAKE_HELPER_ERR", ""));
  const std::string mode = env("FAKE_HELPER_MODE", "exit");
  const int code = std::atoi(env("FAKE_HELPER_CODE", "0"));
  if (mode == "exit")
    return code;
  std::string line;
  char c = 0;
  while (read(0, &c, 1) == 1) {
    if (mode == "echo") {
      line.push_back(c);
      if (c == '\n') {
        writeAll(1, line.c_str());
        line.clear();
      }
    }
  }
  if (mode == "ignore") {
    for (;;)
      pause();
  }
  return code;
}
