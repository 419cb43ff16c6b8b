/*
 * Runs searches from a text field and shows each outcome in the panel. Return calls _go, which
 * trims the text, takes the next number from searches_ and starts the coroutine run. Only the
 * search with the newest number may replace the spinner with an error line, a line for no matches
 * or the list.
 */
#include "app/ui/chat/search_panel.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QToolButton>

#include "app/diag/logger.h"
#include "app/l10n/app_localizations.h"
#include "app/net/error_detail.h"
#include "app/ui/widgets/code_point_limit.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"

namespace tovrin::app {

SearchPanel::SearchPanel(const QString& channelName, Search search, AuthorName authorName,
                         const AppLocalizations& texts, QWidget* parent)
    : MessagePanel(QStringLiteral("search"), QSize(520, 600), -0.6, std::move(authorName), texts, parent),
      search_(std::move(search)) {
  field_ = new QLineEdit(card());
  field_->setObjectName(QStringLiteral("search-field"));
  field_->setPlaceholderText(texts.text(TextKey::searchFieldHint, channelName));
  field_->addAction(glyphIconPx(icon::search, 16, palette::dim), QLineEdit::LeadingPosition);
  limitCodePoints(field_, kMaxQuery);
  connect(field_, &QLineEdit::returnPressed, this, &SearchPanel::_go);
  header()->addWidget(field_, 1);
  header()->addWidget(closeButton());
  setFocusProxy(field_);
  showLine(QStringLiteral("search-prompt"), texts.text(TextKey::searchPromptText), palette::dim);
}

void SearchPanel::showEvent(QShowEvent* event) {
  MessagePanel::showEvent(event);
  field_->setFocus(Qt::OtherFocusReason);
}

void SearchPanel::_go() {
  const QString query = field_->text().trimmed();
  // A blank query changes nothing: the view stays, and a search on its way keeps the newest number
  // and may still show its result.
  if (query.isEmpty()) {
    return;
  }
  auto task = run(query, ++searches_);
  Q_UNUSED(task);  // started eagerly; its end checks the dialog and the newest search
}

// The query is taken by value, as the coroutine can go on after the local string in _go is gone.
QCoro::Task<> SearchPanel::run(QString query, int n) {
  showSpinner();
  const QPointer<SearchPanel> self(this);
  std::exception_ptr error;
  HistoryResponse page;
  try {
    auto pending = search_(query);
    page = co_await std::move(pending);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    Logger("chat").warning(QStringLiteral("search failed: ") + exceptionTypeName(error));
  }
  // self comes first, since searches_ can't be read from a destroyed panel. If search 2 starts
  // while 1 waits, 1 resumes with n = 1 against 2 and leaves the panel to search 2.
  if (!self || n != searches_) {
    co_return;  // closed, or a newer search replaced this one
  }
  if (error) {
    showLine(QStringLiteral("search-failed"), texts().text(TextKey::searchFailedLine), palette::error);
  } else if (page.messages.isEmpty()) {
    showLine(QStringLiteral("search-nothing"), texts().text(TextKey::searchNothingText), palette::dim);
  } else {
    showList(page.messages, false);
  }
}

}  // namespace tovrin::app
