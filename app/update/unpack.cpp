// The unpacking worker: checks every entry of the package, then streams the tree to disk.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>
#include <sys/stat.h>
#include <zip.h>
#include <cstdint>
#include <vector>

#include "app/net/error_detail.h"
#include "app/update/file_ops.h"
#include "app/update/updater.h"

namespace tovrin::app {

namespace {

// libzip (and the crypto library it brings) is loaded when a package is first unpacked, not with
// the module: only an update needs it, and loading it costs every start several milliseconds.
// clang-format off
#define TOVRIN_ZIP_CALLS(X)                                                                        \
  X(zip_open) X(zip_discard) X(zip_get_num_entries) X(zip_get_name) X(zip_file_get_external_attributes) \
  X(zip_stat_init) X(zip_stat_index) X(zip_fopen_index) X(zip_fread) X(zip_fclose)
// clang-format on

static_assert(LIBZIP_VERSION_MAJOR == 1, "the library name below is that of libzip 1");
constexpr const char* kZipLibrary = "libzip.so.4";

struct ZipCalls {
#define TOVRIN_ZIP_MEMBER(name) decltype(&::name) name = nullptr;
  TOVRIN_ZIP_CALLS(TOVRIN_ZIP_MEMBER)
#undef TOVRIN_ZIP_MEMBER
};

// Null when the library or one of its calls is missing. Loaded once, kept for the whole run.
const ZipCalls* zipCalls() {
  static const std::optional<ZipCalls> calls = []() -> std::optional<ZipCalls> {
    void* library = ::dlopen(kZipLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library)
      return std::nullopt;
    ZipCalls found;
    bool complete = true;
#define TOVRIN_ZIP_RESOLVE(name)                                                \
  found.name = reinterpret_cast<decltype(found.name)>(::dlsym(library, #name)); \
  complete = complete && found.name != nullptr;
    TOVRIN_ZIP_CALLS(TOVRIN_ZIP_RESOLVE)
#undef TOVRIN_ZIP_RESOLVE
    if (!complete)
      return std::nullopt;
    return found;
  }();
  return calls ? &*calls : nullptr;
}

struct ZipCloser {
  const ZipCalls* zip;
  void operator()(zip_t* z) const { zip->zip_discard(z); }
};
struct ZipFileCloser {
  const ZipCalls* zip;
  void operator()(zip_file_t* f) const { zip->zip_fclose(f); }
};

struct Entry {
  zip_uint64_t index;
  QString name;
  bool folder;
  mode_t mode;
};

bool unsafeName(const QString& name, const QString& root) {
  if (name.isEmpty() || name.startsWith(QLatin1Char('/')))
    return true;
  if (name.size() >= 2 && name[1] == QLatin1Char(':') && name[0].isLetter() && name[0].unicode() < 128)
    return true;
  for (const QString& part : name.split(QLatin1Char('/'))) {
    if (part == QLatin1String(".."))
      return true;
  }
  const QString at = canonicalLoose(QDir::cleanPath(root + QLatin1Char('/') + name));
  return at != root && !strictlyInside(at, root);
}
}  // namespace

UnpackResult unpackInto(const QString& zipPath, const QString& target, const UnpackLimits& limits) {
  // Read from the file as entries need it; the package is never held whole in memory.
  const ZipCalls* zip = zipCalls();
  if (!zip)
    return {UnpackOutcome::failed, QStringLiteral("ZipLibraryMissing")};
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(
      zip->zip_open(QFile::encodeName(zipPath).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &code), ZipCloser{zip});
  if (!archive)
    return {UnpackOutcome::damaged, {}};

  const zip_int64_t count = zip->zip_get_num_entries(archive.get(), 0);
  if (count < 0)
    return {UnpackOutcome::damaged, {}};
  if (static_cast<std::uint64_t>(count) > limits.maxEntries)
    return {UnpackOutcome::unsafe, {}};
  const QString root = canonicalLoose(target);
  std::vector<Entry> entries;
  std::uint64_t declared = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip->zip_get_name(archive.get(), i, ZIP_FL_ENC_GUESS);
    if (!raw)
      return {UnpackOutcome::damaged, {}};
    QString name = QString::fromUtf8(raw);
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip->zip_file_get_external_attributes(archive.get(), i, 0, &system, &attributes);
    const mode_t mode = system == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    // A link entry could point anywhere once written; the package has no reason to hold one.
    if (unsafeName(name, root) || (mode != 0 && S_ISLNK(mode)))
      return {UnpackOutcome::unsafe, {}};
    zip_stat_t st;
    zip->zip_stat_init(&st);
    if (zip->zip_stat_index(archive.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
      return {UnpackOutcome::damaged, {}};
    // The sizes the package declares; the bytes actually read are counted again below.
    declared += st.size;
    if (st.size > limits.maxBytes || declared > limits.maxBytes)
      return {UnpackOutcome::unsafe, {}};
    const bool folder = name.endsWith(QLatin1Char('/'));
    entries.push_back({i, folder ? name.chopped(1) : name, folder, mode});
  }

  try {
    removeTree(target);
    makeFolders(target);
    std::uint64_t left = limits.maxBytes;
    for (const Entry& e : entries) {
      const QString path = QDir::cleanPath(target + QLatin1Char('/') + e.name);
      if (e.folder) {
        makeFolders(path);
        continue;
      }
      makeFolders(QFileInfo(path).path());
      std::unique_ptr<zip_file_t, ZipFileCloser> in(zip->zip_fopen_index(archive.get(), e.index, 0),
                                                    ZipFileCloser{zip});
      if (!in)
        return {UnpackOutcome::damaged, {}};
      if (existsAt(path) && !isFolder(path))
        removeFile(path);
      bool tooLarge = false;
      const bool written = writeSyncedFrom(path, [&](char* buffer, long long capacity) -> long long {
        const zip_int64_t n = zip->zip_fread(in.get(), buffer, static_cast<zip_uint64_t>(capacity));
        if (n > 0 && static_cast<std::uint64_t>(n) > left) {
          tooLarge = true;
          return -1;
        }
        if (n > 0)
          left -= static_cast<std::uint64_t>(n);
        return n;
      });
      if (tooLarge)
        return {UnpackOutcome::unsafe, {}};
      if (!written)
        return {UnpackOutcome::damaged, {}};
      // Keep the program's execute bit; nothing else of the archive's mode matters here.
      const mode_t wanted = (e.mode & 0111) ? 0755 : 0644;
      ::chmod(QFile::encodeName(path).constData(), wanted);
    }
  } catch (const std::exception& e) {
    return {UnpackOutcome::failed, typeName(typeid(e))};
  }
  return {UnpackOutcome::ok, {}};
}

}  // namespace tovrin::app
