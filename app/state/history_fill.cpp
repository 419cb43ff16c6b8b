/*
 * Fetches the newest history page and walks back from its oldest message until the known id is
 * reached, nothing older is left or the page limit is used up.
 */
#include "app/state/history_fill.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include <QLoggingCategory>

namespace tovrin::app {

namespace {

Q_LOGGING_CATEGORY(chatHistory, "chat.history")

constexpr int kFillPageLimit = 100;
constexpr int kMaxOlderPages = 2;

QString typeName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates its buffer with malloc, hence std::free. On failure the raw name is
  // used; otherwise "std::runtime_error" is cut to "runtime_error".
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  QString name = QString::fromUtf8(status == 0 && demangled ? demangled.get() : type.name());
  const qsizetype colon = name.lastIndexOf(QLatin1String("::"));
  return colon >= 0 ? name.mid(colon + 2) : name;
}

// Call it only inside a catch handler: the bare throw rethrows the current exception and would end
// the program if there were none.
QString currentErrorType() {
  try {
    throw;
  } catch (const std::exception& e) {
    return typeName(typeid(e));
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    return t ? typeName(*t) : QStringLiteral("unknown");
  }
}

}  // namespace

QCoro::Task<FillResult> newestJoined(HistoryFetch fetch, qint64 channelId, qint64 knownId) {
  FillResult result;
  result.page = co_await fetch(channelId, std::nullopt, std::nullopt);
  result.pages = 1;
  int older = 0;
  while (result.page.hasMore && !result.page.messages.isEmpty() && result.page.messages.first().id > knownId &&
         older < kMaxOlderPages) {
    const qint64 before = result.page.messages.first().id;
    HistoryResponse olderPage;
    bool failed = false;
    QString errorType;
    try {
      olderPage = co_await fetch(channelId, before, kFillPageLimit);
    } catch (...) {
      failed = true;
      errorType = currentErrorType();
    }
    if (failed) {
      qCWarning(chatHistory).noquote() << "ch " + QString::number(channelId) + ": fill page failed (" + errorType + ")";
      // The pages gathered so far are still returned, so the caller must check `joined` before
      // treating them as continuous with what it holds.
      result.joined = false;
      co_return result;
    }
    ++older;
    ++result.pages;
    // The older page goes in front to keep the oldest message first, and its hasMore replaces the
    // old one because it now describes the front of the list.
    result.page.messages = olderPage.messages + result.page.messages;
    result.page.hasMore = olderPage.hasMore;
  }
  result.joined =
      !result.page.hasMore || (!result.page.messages.isEmpty() && result.page.messages.first().id <= knownId);
  co_return result;
}

}  // namespace tovrin::app
