/*
 * Keeps a desktop entry in the autostart folder that starts the program at sign-in. A
 * Windows-style command line is split into words and each is escaped for the Exec key; the result
 * is placed in a fixed text and written to a file. Callers run desktop_exec first, because the
 * writer inserts its argument as it stands.
 */
#include "os/registry/autostart_mirror.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tovrin::os::registry {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = "tovrin.desktop";

// Takes the error number as an argument because close and unlink may overwrite errno before the
// message is built.
base::Error failure(const char* operation, int err) {
  return base::make_error(
      "autostart", std::string(operation) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

/// The program and its arguments of a Windows-style command line: a quoted program, or the first
/// blank-separated word; the arguments split at blanks.
std::optional<std::vector<std::string>> split_command(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) {
    ++i;
  }
  if (i < line.size() && line[i] == '"') {
    // Blanks inside the quotes belong to the program: "C:\a b\x.exe" -q gives two words. Without a
    // closing quote the end of the program is unknown, so the line is refused.
    const std::size_t close = line.find('"', i + 1);
    if (close == std::string::npos) {
      return std::nullopt;
    }
    words.push_back(line.substr(i + 1, close - i - 1));
    i = close + 1;
  }
  while (i < line.size()) {
    if (is_blank(line[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && !is_blank(line[end])) {
      ++end;
    }
    words.push_back(line.substr(i, end - i));
    i = end;
  }
  // A blank line gives no words and a pair of empty quotes gives an empty program; neither can be
  // started.
  if (words.empty() || words.front().empty()) {
    return std::nullopt;
  }
  return words;
}

bool needs_quotes(const std::string& word) {
  static const std::string reserved = " \t\"'\\><~|&;$*?#()`=";
  return word.empty() || word.find_first_of(reserved) != std::string::npos;
}

/// One Exec= argument: quoted when it holds a reserved character, with '"', '`', '$' and '\'
/// escaped inside the quotes; then the string escape of the value doubles every backslash, and
/// '%' becomes "%%" so no field code is read into it.
std::string exec_word(const std::string& word) {
  std::string quoted;
  if (needs_quotes(word)) {
    quoted.push_back('"');
    for (char c : word) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') {
        quoted.push_back('\\');
      }
      quoted.push_back(c);
    }
    quoted.push_back('"');
  } else {
    quoted = word;
  }
  // This pass must come second, so that it also doubles the backslashes added above. For example,
  // $5 becomes "\$5" with its quotes and then "\\$5", while one backslash in the word ends up as
  // four.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

fs::path default_autostart_folder() {
  // A relative value is ignored, as the XDG rules ask.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    return fs::path(x) / "autostart";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / ".config" / "autostart";
}

std::optional<std::string> desktop_exec(const std::string& command_line) {
  // A line break would end the Exec line and let the rest be read as further keys.
  if (command_line.find_first_of("\r\n") != std::string::npos) {
    return std::nullopt;
  }
  auto words = split_command(command_line);
  if (!words) {
    return std::nullopt;
  }
  std::string exec;
  for (const auto& w : *words) {
    if (!exec.empty()) {
      exec.push_back(' ');
    }
    exec += exec_word(w);
  }
  return exec;
}

std::string desktop_entry(const std::string& exec) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tovrin\n"
         "Comment=Start Tovrin when you sign in\n"
         "Exec=" +
         exec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

base::Result<void> write_autostart_entry(const fs::path& folder, const std::string& exec) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return failure("create the autostart folder", ec.value());
  }
  const fs::path file = folder / kFileName;
  // Written beside the target, so the rename stays within one file system and replaces the old
  // entry in one step.
  const fs::path tmp = file.string() + ".tmp";
  const std::string text = desktop_entry(exec);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return failure("write the autostart entry", errno);
  }
  std::size_t done = 0;
  // write may accept only part of the text, so the loop continues from the bytes already done and
  // repeats a call interrupted by a signal.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return failure("write the autostart entry", e);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave an empty entry under
  // the final name.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return failure("write the autostart entry", e);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return failure("write the autostart entry", e);
  }
  return {};
}

base::Result<void> remove_autostart_entry(const fs::path& folder) {
  const fs::path file = folder / kFileName;
  // An entry that does not exist counts as removed, so repeated calls succeed.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return failure("remove the autostart entry", errno);
  }
  return {};
}

}  // namespace tovrin::os::registry
