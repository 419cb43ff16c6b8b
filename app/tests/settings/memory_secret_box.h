#pragma once

// A secret box in memory, for tests and benchmarks that store a session without a keyring.

#include <QString>

#include <map>
#include <optional>

#include "app/settings/secure_secret_box.h"

namespace tovrin::app::testing {

class MemoryBox final : public SecureSecretBox {
 public:
  QCoro::Task<base::Result<std::optional<QString>>> read(QString key) override {
    const auto it = values.find(key);
    co_return it == values.end() ? std::optional<QString>() : std::optional<QString>(it->second);
  }
  QCoro::Task<base::Result<void>> write(QString key, QString value) override {
    values[key] = value;
    co_return base::Result<void>();
  }
  std::map<QString, QString> values;
};

}  // namespace tovrin::app::testing
