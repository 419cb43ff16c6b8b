/*
 * Builds the list of people offered for a mention as a fixed column of rows. The constructor
 * clamps the selection, asks mentionWindow which part of the candidates fits, and creates one
 * OptionRow for each of those. A left press on a row calls the pick callback with its user.
 * Nothing here scrolls or updates in place: a new selection or candidate list needs a new
 * MentionList.
 */
#include "app/ui/chat/mention_list.h"

#include <algorithm>
#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "app/ui/widgets/avatar.h"
#include "app/ui/widgets/theme.h"

namespace tovrin::app {

// At a height of 150 without touch, (150 - 14) / 30 rounds down to 4 rows. With 10 candidates and
// number 6 selected, the window starts at 6 - 4 + 1 = 3 and shows 3 to 6, the selected one last.
// While the selection lies within the first 4, the window starts at 0.
std::pair<int, int> mentionWindow(int candidates, int selected, std::optional<double> availableHeight, bool touch) {
  const int rowHeight = touch ? 48 : 30;
  // The frame: 4 px inside above and below, a 1 px border above and below, 4 px under the box.
  int room = candidates;
  // A missing or non-finite height sets no limit, and is kept away from the cast to int.
  if (availableHeight && std::isfinite(*availableHeight)) {
    room = static_cast<int>(std::floor((*availableHeight - 14) / rowHeight));
  }
  // At least one row is shown however little room there is. The inner max keeps the upper bound
  // from falling below the lower one, which std::clamp requires, when there are no candidates.
  const int count = std::clamp(room, 1, std::max(1, candidates));
  const int first = selected < count ? 0 : selected - count + 1;
  return {count, first};
}

namespace {

// One candidate's row. It keeps its own copies of the user and the callback, and its selected
// state is fixed at construction.
class OptionRow : public QWidget {
 public:
  OptionRow(const User& user, bool selected, bool online, bool touch, std::function<void(const User&)> pick,
            QWidget* parent)
      : QWidget(parent), user_(user), selected_(selected), pick_(std::move(pick)) {
    setObjectName(QStringLiteral("mention-option-") + user.username);
    setFixedHeight(touch ? 48 : 30);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(user.username);
    setProperty("selected", selected);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(0);
    auto* avatar = new Avatar(user.username, 20, std::nullopt, AvatarFiles{}, this);
    // Presses on the avatar and the name pass through to the row, which does the picking.
    avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(avatar);
    row->addSpacing(8);
    auto* name = new QLabel(this);
    name->setObjectName(QStringLiteral("mention-name"));
    name->setTextFormat(Qt::PlainText);
    name->setText(user.username);
    name->setStyleSheet(
        QStringLiteral("color: %1;").arg(selected ? palette::bright.name() : QStringLiteral("#C3C9D3")));
    name->setAttribute(Qt::WA_TransparentForMouseEvents);
    name->setMinimumWidth(0);
    // The label's own width is ignored, so a long name cannot push the list wider; it gets
    // whatever space the row has left.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(name, 1);
    if (online) {
      row->addSpacing(6);
      auto* dot = new QWidget(this);
      dot->setObjectName(QStringLiteral("mention-online"));
      dot->setFixedSize(7, 7);
      dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 3px;").arg(palette::mint.name()));
      row->addWidget(dot);
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (selected_) {
      QPainter painter(this);
      painter.fillRect(rect(), palette::raised);
    }
  }
  void mousePressEvent(QMouseEvent* event) override {
    // On the press, so the field never sees a click outside it.
    if (event->button() == Qt::LeftButton && pick_) {
      pick_(user_);
    }
  }

 private:
  User user_;
  bool selected_;
  std::function<void(const User&)> pick_;
};

}  // namespace

MentionList::MentionList(Inputs inputs, QWidget* parent) : QFrame(parent), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("mention-list"));
  setFocusPolicy(Qt::NoFocus);
  setFrameShape(QFrame::NoFrame);
  setStyleSheet(
      QStringLiteral("#mention-list { border: 1px solid #2A2F37; border-radius: 8px; background: #14171C; }"));
  auto* column = new QVBoxLayout(this);
  // The 1 px border plus, above and below, 4 px of inner space; mentionWindow subtracts these same
  // amounts, so the two must change together.
  column->setContentsMargins(1, 5, 1, 5);
  column->setSpacing(0);
  const int total = static_cast<int>(inputs_.candidates.size());
  // An out-of-range selection moves to the nearest candidate, and the inner max keeps the bounds
  // valid for an empty list.
  const int selected = std::clamp(inputs_.selected, 0, std::max(0, total - 1));
  const auto [count, first] = mentionWindow(total, selected, inputs_.availableHeight, inputs_.touch);
  for (int i = first; i < std::min(total, first + count); ++i) {
    const User& user = inputs_.candidates.at(i);
    // Filled in row order, so shownNames lists just the visible window and not every candidate.
    shown_.append(user.username);
    column->addWidget(
        new OptionRow(user, i == selected, inputs_.online.contains(user.id), inputs_.touch, inputs_.pick, this));
  }
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QStringList MentionList::shownNames() const {
  return shown_;
}

}  // namespace tovrin::app
