#pragma once

#include <QString>

#include <cstdint>
#include <exception>
#include <string>

namespace tovrin::app {

/// The one failure of a REST call. Codes: "network" (status 0: no complete reply in time, or the
/// connection failed), "unauthorized" (401), the server's own code from its error body,
/// "http_<status>" without one, and "bad_response" for a 2xx reply that cannot be read.
class ApiException : public std::exception {
 public:
  ApiException(std::int64_t status, QString code, QString message)
      : status_(status), code_(std::move(code)), message_(std::move(message)), what_(toString().toStdString()) {}

  std::int64_t status() const { return status_; }
  const QString& code() const { return code_; }
  const QString& message() const { return message_; }
  const char* what() const noexcept override { return what_.c_str(); }

  QString toString() const { return QStringLiteral("ApiException(%1, %2, %3)").arg(status_).arg(code_, message_); }
  bool operator==(const ApiException& o) const {
    return status_ == o.status_ && code_ == o.code_ && message_ == o.message_;
  }

  static inline const QString kTimeoutMessage = QStringLiteral("The server did not answer in time.");
  static inline const QString kBadResponseMessage = QStringLiteral("The server sent a reply Tovrin cannot read.");

 private:
  std::int64_t status_;
  QString code_;
  QString message_;
  std::string what_;
};

}  // namespace tovrin::app
