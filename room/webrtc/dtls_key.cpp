#include <gst/gst.h>

#include "room/webrtc/dtls_key.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QStandardPaths>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace tovrin::room::webrtc {
namespace {

// OpenSSL's types, only ever handled through pointers.
struct Rsa;
struct RsaMethod;
struct BigNum;
struct BnGenCb;
using Keygen = int (*)(Rsa*, int, BigNum*, BnGenCb*);

// The calls of the libcrypto the DTLS plug-in loaded: the program links no OpenSSL of its own,
// and a plug-in built on another library is left as it is.
struct Crypto {
  const RsaMethod* (*defaultMethod)() = nullptr;
  RsaMethod* (*dupMethod)(const RsaMethod*) = nullptr;
  int (*setKeygen)(RsaMethod*, Keygen) = nullptr;
  void (*setDefaultMethod)(const RsaMethod*) = nullptr;
  const RsaMethod* (*builtinMethod)() = nullptr;
  Rsa* (*newRsa)() = nullptr;
  void (*freeRsa)(Rsa*) = nullptr;
  int (*setMethod)(Rsa*, const RsaMethod*) = nullptr;
  int (*generate)(Rsa*, int, BigNum*, BnGenCb*) = nullptr;
  int (*bits)(const Rsa*) = nullptr;
  void (*getKey)(const Rsa*, const BigNum**, const BigNum**, const BigNum**) = nullptr;
  void (*getFactors)(const Rsa*, const BigNum**, const BigNum**) = nullptr;
  void (*getCrt)(const Rsa*, const BigNum**, const BigNum**, const BigNum**) = nullptr;
  int (*setKey)(Rsa*, BigNum*, BigNum*, BigNum*) = nullptr;
  int (*setFactors)(Rsa*, BigNum*, BigNum*) = nullptr;
  int (*setCrt)(Rsa*, BigNum*, BigNum*, BigNum*) = nullptr;
  BigNum* (*dup)(const BigNum*) = nullptr;
  int (*compare)(const BigNum*, const BigNum*) = nullptr;
  int (*toDer)(const Rsa*, unsigned char**) = nullptr;
  Rsa* (*fromDer)(Rsa**, const unsigned char**, long) = nullptr;
};

Crypto crypto;

// Past a day a key is made afresh, as a long-running process keeps its own no longer than that.
constexpr std::time_t kKeyLifetimeS = 24 * 60 * 60;
constexpr off_t kKeyMaxBytes = 8192;

QByteArray keyPath() {
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return dir.isEmpty() ? QByteArray() : QDir(dir).filePath(QStringLiteral("tovrin-dtls-key")).toLocal8Bit();
}

// A key file that only this user could have written, recent enough.
std::optional<QByteArray> readKey(const QByteArray& path) {
  const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  struct stat st {};
  std::optional<QByteArray> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
      st.st_size > 0 && st.st_size <= kKeyMaxBytes && std::time(nullptr) - st.st_mtime < kKeyLifetimeS) {
    QByteArray bytes(static_cast<qsizetype>(st.st_size), '\0');
    if (::read(fd, bytes.data(), static_cast<size_t>(bytes.size())) == bytes.size()) {
      out = std::move(bytes);
    }
  }
  ::close(fd);
  return out;
}

// Written whole under another name, then renamed: a process reading meanwhile sees the old key or
// the new one, never a part.
void writeKey(const QByteArray& path, const QByteArray& der) {
  QByteArray temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());  // mode 0600
  if (fd < 0) {
    return;
  }
  const bool written = ::write(fd, der.constData(), static_cast<size_t>(der.size())) == der.size();
  ::close(fd);
  if (!written || ::rename(temporary.constData(), path.constData()) != 0) {
    ::unlink(temporary.constData());
  }
}

QByteArray derOf(const Rsa* key) {
  const int size = crypto.toDer(key, nullptr);
  if (size <= 0) {
    return {};
  }
  QByteArray der(size, '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  return crypto.toDer(key, &p) == size ? der : QByteArray();
}

Rsa* storedKey(const QByteArray& path, int bits, const BigNum* exponent) {
  const std::optional<QByteArray> der = readKey(path);
  if (!der) {
    return nullptr;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der->constData());
  Rsa* key = crypto.fromDer(nullptr, &p, static_cast<long>(der->size()));
  const BigNum* e = nullptr;
  if (key) {
    crypto.getKey(key, nullptr, &e, nullptr);
  }
  if (key && (crypto.bits(key) != bits || !e || crypto.compare(e, exponent) != 0)) {
    crypto.freeRsa(key);
    key = nullptr;
  }
  return key;
}

// In place of OpenSSL's own key generation, for every RSA key the process asks for: the kept
// key when there is one of the size asked for, else a new one (made by OpenSSL) that is kept.
int keepOrMake(Rsa* rsa, int bits, BigNum* exponent, BnGenCb* progress) {
  const QByteArray path = keyPath();
  Rsa* key = path.isEmpty() ? nullptr : storedKey(path, bits, exponent);
  if (!key) {
    key = crypto.newRsa();
    // OpenSSL's own method has no generator of its own to call back here.
    if (!key || !crypto.setMethod(key, crypto.builtinMethod()) || !crypto.generate(key, bits, exponent, progress)) {
      if (key) {
        crypto.freeRsa(key);
      }
      return 0;
    }
    if (const QByteArray der = derOf(key); !der.isEmpty() && !path.isEmpty()) {
      writeKey(path, der);
    }
  }
  const BigNum *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr, *dp = nullptr, *dq = nullptr,
               *qi = nullptr;
  crypto.getKey(key, &n, &e, &d);
  crypto.getFactors(key, &p, &q);
  crypto.getCrt(key, &dp, &dq, &qi);
  const bool ok = n && e && d && p && q && dp && dq && qi &&
                  crypto.setKey(rsa, crypto.dup(n), crypto.dup(e), crypto.dup(d)) &&
                  crypto.setFactors(rsa, crypto.dup(p), crypto.dup(q)) &&
                  crypto.setCrt(rsa, crypto.dup(dp), crypto.dup(dq), crypto.dup(qi));
  crypto.freeRsa(key);
  return ok ? 1 : 0;
}

template <typename F>
bool find(void* library, const char* name, F& into) {
  into = reinterpret_cast<F>(dlsym(library, name));
  return into != nullptr;
}

}  // namespace

void reuse_dtls_key() {
  // The plug-in brings its libcrypto; the key generator is set before its first element asks.
  if (GstPlugin* dtls = gst_plugin_load_by_name("dtls")) {
    gst_object_unref(dtls);
  }
  void* library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  if (!library) {
    return;
  }
  Crypto c;
  const bool all = find(library, "RSA_get_default_method", c.defaultMethod) &&
                   find(library, "RSA_meth_dup", c.dupMethod) && find(library, "RSA_meth_set_keygen", c.setKeygen) &&
                   find(library, "RSA_set_default_method", c.setDefaultMethod) &&
                   find(library, "RSA_PKCS1_OpenSSL", c.builtinMethod) && find(library, "RSA_new", c.newRsa) &&
                   find(library, "RSA_free", c.freeRsa) && find(library, "RSA_set_method", c.setMethod) &&
                   find(library, "RSA_generate_key_ex", c.generate) && find(library, "RSA_bits", c.bits) &&
                   find(library, "RSA_get0_key", c.getKey) && find(library, "RSA_get0_factors", c.getFactors) &&
                   find(library, "RSA_get0_crt_params", c.getCrt) && find(library, "RSA_set0_key", c.setKey) &&
                   find(library, "RSA_set0_factors", c.setFactors) && find(library, "RSA_set0_crt_params", c.setCrt) &&
                   find(library, "BN_dup", c.dup) && find(library, "BN_cmp", c.compare) &&
                   find(library, "i2d_RSAPrivateKey", c.toDer) && find(library, "d2i_RSAPrivateKey", c.fromDer);
  if (!all) {
    return;
  }
  crypto = c;
  // Kept for the process: OpenSSL's default method points at it from now on.
  RsaMethod* method = crypto.dupMethod(crypto.defaultMethod());
  if (method && crypto.setKeygen(method, keepOrMake)) {
    crypto.setDefaultMethod(method);
  }
}

}  // namespace tovrin::room::webrtc
