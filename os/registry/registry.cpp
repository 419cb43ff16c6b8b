/*
 * Keeps typed values in one JSON document nested as root name, key path, value name, then a type
 * name and hex data. Reads and changes walk those levels under an exclusive lock on a neighbouring
 * ".lock" file. A change loads the whole document, edits it in memory and saves it by replacing
 * the file, so the lock has to span load and save. When one of the two autostart values changed,
 * the document just saved also decides whether the desktop's start-at-login entry is written or
 * removed, still under the lock, so store and entry change in the same order.
 */
#include "os/registry/registry.h"
#include "base/utf8.h"

#include "os/registry/autostart_mirror.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/data_folder.h"

namespace tovrin::os::registry {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kFileName = "registry.json";

// On Linux, ENOENT gives "No such file or directory (os error 2)".
std::string os_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

base::Error failure(const char* operation, const std::string& text) {
  return base::make_error("registry", std::string(operation) + ": " + text);
}

// These names are the top-level keys in the stored file, so a changed spelling would make existing
// values unreachable.
const char* root_name(Root r) {
  return r == Root::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

// The names are stored with each value and compared on reading, so they are part of the file
// format. The return after the switch serves a number outside the enum.
const char* type_name(Type t) {
  switch (t) {
    case Type::String:
      return "REG_SZ";
    case Type::Binary:
      return "REG_BINARY";
    case Type::Dword:
      return "REG_DWORD";
  }
  return "REG_BINARY";
}

// High digit first and in lower case, the only case from_hex accepts: byte 255 becomes "ff" and
// byte 10 becomes "0a".
std::string to_hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (auto c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// The inverse of to_hex. An odd length or a character outside 0-9 and a-f gives none, upper case
// included, while an empty string gives empty bytes, which is a success.
std::optional<Bytes> from_hex(const std::string& s) {
  if (s.size() % 2) {
    return std::nullopt;
  }
  Bytes b;
  b.reserve(s.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    // The shift binds tighter than the "or": "a3" gives 10 << 4 | 3, which is 163.
    b.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return b;
}

// An exclusive lock on "registry.json.lock". A holder is always a live process (the system lets
// go of a dead one's lock), so a writer waits for it as long as an honest write could take on a
// busy machine, and only a lock held far past that is reported.
class FileLock {
 public:
  // flock has no time limit of its own, so this polls without blocking and sleeps 1, 2, 4, 8, 16
  // and then 20 ms between tries. The caller must ask locked() afterwards, as failure is only
  // recorded here.
  FileLock(const fs::path& path, std::chrono::milliseconds wait) {
    // The lock sits on a file of its own because save() renames a new file over the store: a lock
    // on the store itself would stay with the replaced file and not stop the next writer.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        error_ = errno;
        return;
      }
      // The deadline is looked at only after a failed try, so even a wait of zero gets one
      // attempt.
      if (std::chrono::steady_clock::now() > deadline) {
        error_ = EWOULDBLOCK;
        return;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    locked_ = true;
  }
  ~FileLock() {
    if (fd_ >= 0) {
      if (locked_) {
        ::flock(fd_, LOCK_UN);
      }
      ::close(fd_);
    }
  }
  bool locked() const { return locked_; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
  int error_ = 0;
};

// The whole store; an absent file is an empty store, a damaged one an error (never silently
// replaced, so nothing stored is lost).
base::Result<json> load(const fs::path& file, const char* operation) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (errno == ENOENT || !fs::exists(file)) {
      return json::object();
    }
    // A store that exists but cannot be opened must not pass for an empty one, or the next save
    // would replace its contents.
    return failure(operation, os_text(errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, bad text yields a discarded value instead of a throw. An empty
  // file also ends up here as damaged.
  json j = json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return failure(operation, "the registry store " + file.string() + " is damaged");
  }
  return j;
}

// Writes the text beside the store, flushes it and renames it into place. The temporary name is
// fixed, so the caller must hold the store's lock, or two writers would share the same temporary
// file.
base::Result<void> save(const fs::path& folder, const fs::path& file, const json& j, const char* operation) {
  const fs::path tmp = file.string() + ".tmp";
  const std::string text = j.dump(1);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return failure(operation, os_text(errno));
  }
  std::size_t done = 0;
  // write() may take only part of the text, so the loop goes on from the first byte not yet
  // written.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // The error number is kept before close(), which may set errno itself.
      const int e = errno;
      ::close(fd);
      return failure(operation, os_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, otherwise a crash could leave the store's name
  // on an incomplete file.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return failure(operation, os_text(e));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    return failure(operation, os_text(errno));
  }
  // Flushing the folder makes the rename itself last through a crash. Its result is not reported,
  // as the new file is already in place by then.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

/// UTF-8 of a stored string value (UTF-16LE, up to its first zero); unpaired halves become U+FFFD.
std::string utf16_text(const Bytes& data) {
  std::string out;

  // Two bytes make one unit, so an odd byte at the end is ignored.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const std::uint32_t u = data[i] | data[i + 1] << 8;
    if (u == 0) {
      break;
    }
    // A high half counts only with a low half right after it. Bytes 3D D8 00 DE give 0xD83D and
    // 0xDE00, so 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra step skips the second
    // half.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < data.size()) {
      const std::uint32_t lo = data[i + 2] | data[i + 3] << 8;
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        base::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    base::append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  return out;
}

// The comparison is exact, letter case included.
bool is_autostart_value(const std::string& key, const std::string& name) {
  return name == kAutostartValue && (key == kRunKey || key == kApprovalKey);
}

// Finds the hex data of the "Tovrin" value under `key`. A missing level, a malformed value and a
// different type all give null, so the mirror treats them as absent. The pointer leads into
// `store` and is good only while that stays unchanged.
const json* stored_value(const json& store, const char* key, Type type) {
  const auto r = store.find(root_name(Root::CurrentUser));
  if (r == store.end() || !r->is_object()) {
    return nullptr;
  }
  const auto k = r->find(key);
  if (k == r->end() || !k->is_object()) {
    return nullptr;
  }
  const auto v = k->find(kAutostartValue);
  if (v == k->end() || !v->is_object() || !v->contains("type") || !v->contains("data") || !(*v)["type"].is_string() ||
      !(*v)["data"].is_string() || (*v)["type"].get<std::string>() != type_name(type)) {
    return nullptr;
  }
  return &(*v)["data"];
}

/// The autostart entry follows the two values: present while the Run value is there and the
/// approval value does not mark it disabled (first byte odd), as Windows reads them.
base::Result<void> sync_autostart(const json& store, const fs::path& folder) {
  std::optional<std::string> exec;
  if (const json* run = stored_value(store, kRunKey, Type::String)) {
    bool disabled = false;
    if (const json* mark = stored_value(store, kApprovalKey, Type::Binary)) {
      auto bytes = from_hex(mark->get<std::string>());
      // Only a readable mark can disable: 0x03 & 1 is 1, so disabled; 0x02 & 1 is 0, so enabled.
      // An empty or undecodable mark leaves the entry on.
      disabled = bytes && !bytes->empty() && ((*bytes)[0] & 1) != 0;
    }
    if (auto data = from_hex(run->get<std::string>()); data && !disabled) {
      exec = desktop_exec(utf16_text(*data));
    }
  }
  // No Run value, a disabled one, undecodable data and a command that names no program all end in
  // removal.
  return exec ? write_autostart_entry(folder, *exec) : remove_autostart_entry(folder);
}

}  // namespace

// file_ is built from folder_, which works because the class declares folder_ first and members
// are initialised in that order.
Registry::Registry(std::filesystem::path folder, std::optional<std::filesystem::path> autostart_folder)
    : folder_(std::move(folder)),
      file_(folder_ / kFileName),
      autostart_folder_(autostart_folder ? std::move(*autostart_folder) : default_autostart_folder()) {}

std::filesystem::path Registry::default_folder() {
  return tovrin::base::data_folder();
}

base::Result<ReadValue> Registry::read(Root root, const std::string& key, const std::string& name, Type type) const {
  // Checked before locking, since opening the lock would create a file, and would fail if the
  // folder does not exist yet.
  if (!fs::exists(file_)) {
    return ReadValue{};
  }
  FileLock lock(file_.string() + ".lock", lock_wait_);
  if (!lock.locked()) {
    return failure("open key", os_text(lock.error()));
  }
  auto store = load(file_, "open key");
  if (!store) {
    return store.error();
  }
  const json& j = store.value();
  const auto r = j.find(root_name(root));
  if (r == j.end() || !r->is_object()) {
    return ReadValue{};
  }
  const auto k = r->find(key);
  if (k == r->end() || !k->is_object()) {
    return ReadValue{};
  }
  const auto v = k->find(name);
  if (v == k->end()) {
    return ReadValue{ReadValue::Kind::NoValue, {}};
  }
  if (!v->is_object() || !v->contains("type") || !v->contains("data") || !(*v)["type"].is_string() ||
      !(*v)["data"].is_string()) {
    return failure("read value", "the value is damaged");
  }
  // A type mismatch is an outcome, not an error, and the stored bytes are not handed out.
  if ((*v)["type"].get<std::string>() != type_name(type)) {
    return ReadValue{ReadValue::Kind::OtherType, {}};
  }
  auto data = from_hex((*v)["data"].get<std::string>());
  if (!data) {
    return failure("read value", "the value is damaged");
  }
  return ReadValue{ReadValue::Kind::Found, std::move(*data)};
}

base::Result<void> Registry::write(const std::string& key, const std::string& name, Type type, const Bytes& data) {
  // Refused before the folder, lock or store is touched, so an earlier value and its entry stay as
  // they were. Text after the first zero unit is not looked at.
  if (key == kRunKey && name == kAutostartValue && type == Type::String &&
      utf16_text(data).find_first_of("\r\n") != std::string::npos) {
    // No desktop entry can start such a program, and the line would end the entry early.
    return failure("set value", "the start-up command holds a line break");
  }
  std::error_code ec;
  // The lock file lives in this folder, so the folder has to exist before the lock is taken.
  fs::create_directories(folder_, ec);
  if (ec) {
    return failure("create key", os_text(ec.value()));
  }
  FileLock lock(file_.string() + ".lock", lock_wait_);
  if (!lock.locked()) {
    return failure("create key", os_text(lock.error()));
  }
  auto store = load(file_, "create key");
  if (!store) {
    return store.error();
  }
  json& j = store.value();
  // Indexing a missing name inserts null, which the check below turns into an object; the same
  // happens one level down for the key.
  json& keys = j[root_name(Root::CurrentUser)];
  if (!keys.is_object()) {
    keys = json::object();
  }
  json& values = keys[key];
  if (!values.is_object()) {
    values = json::object();
  }
  // Type and data are replaced together, so writing an existing name may also change its type.
  values[name] = json{{"type", type_name(type)}, {"data", to_hex(data)}};
  if (auto saved = save(folder_, file_, j, "set value"); !saved) {
    return saved;
  }
  // Runs after the save, so an error from the mirror comes back although the value is already
  // stored.
  return is_autostart_value(key, name) ? sync_autostart(j, autostart_folder_) : base::Result<void>();
}

// Loads, erases and saves under the lock, and returns early as a success once a level is missing.
// `key_found` starts as false, so early returns and errors leave a definite answer.
base::Result<void> Registry::remove(const std::string& key, const std::string& name, bool* key_found) {
  if (key_found) {
    *key_found = false;
  }
  if (!fs::exists(file_)) {
    return {};
  }
  FileLock lock(file_.string() + ".lock", lock_wait_);
  if (!lock.locked()) {
    return failure("open key for delete", os_text(lock.error()));
  }
  auto store = load(file_, "open key for delete");
  if (!store) {
    return store.error();
  }
  json& j = store.value();
  auto r = j.find(root_name(Root::CurrentUser));
  if (r == j.end() || !r->is_object()) {
    return {};
  }
  auto k = r->find(key);
  if (k == r->end() || !k->is_object()) {
    return {};
  }
  if (key_found) {
    *key_found = true;
  }
  // Nothing erased means nothing to save. A key that loses its last value stays as an empty
  // object, so later reads report NoValue, not NoKey.
  if (k->erase(name) == 0) {
    return {};
  }
  if (auto saved = save(folder_, file_, j, "delete value"); !saved) {
    return saved;
  }
  // Removing the approval mark can bring the entry back, as a Run value without a mark counts as
  // enabled.
  return is_autostart_value(key, name) ? sync_autostart(j, autostart_folder_) : base::Result<void>();
}

}  // namespace tovrin::os::registry
