/*
 * Turns argv into a string list and folds that list into two independent flags, so one run can
 * both start hidden and go unguarded.
 */
#include "host/src/start_options.h"

#include <QStringDecoder>

#include <cstring>

namespace tovrin::host {

QStringList ArgumentList(int argc, const char* const* argv) {
  QStringList out;
  for (int i = 1; i < argc; ++i) {
    // A decoder for each argument, so that hasError() speaks of this one alone.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(QByteArrayView(argv[i], static_cast<qsizetype>(std::strlen(argv[i]))));
    out.append(decoder.hasError() ? QString() : text);
  }
  return out;
}

StartOptions ParseStartOptions(const QStringList& arguments) {
  StartOptions options;
  for (const QString& argument : arguments) {
    if (argument == QLatin1String("--tray")) {
      options.start_hidden = true;
    } else {
      options.guard_off = true;
    }
  }
  return options;
}

}  // namespace tovrin::host
