#pragma once

// The people rows of both sections, online then offline, laid end to end. Every person has a
// small entry; only the entries in and near the part of the view that shows the column have a
// widget, so a server of thousands costs a screenful of widgets.

#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "app/ui/shell/people_list.h"

class QLabel;
class QScrollArea;
class QScrollBar;

namespace tovrin::app {

class UiMetrics;

class PeopleColumn : public QWidget {
 public:
  /// `view` scrolls this column, or a longer list that holds it; before it is shown, `frame`'s
  /// height is the most the view can show. `margin` (logical pixels) goes above and below.
  PeopleColumn(UiMetrics& metrics, QScrollArea* view, QWidget* frame, int margin, QWidget* parent = nullptr);
  ~PeopleColumn() override;
  void setInputs(PeopleInputs inputs);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  // What a person's row shows; a row whose facts did not change is kept as it is.
  struct RowFacts {
    bool online = false;
    QString display;
    std::optional<Profile> profile;
    UserStatus status = UserStatus::online;
    QStringList watching;
    std::optional<QString> activity;
    std::optional<LiveStreamInfo> stream;
    bool canWatch = false;
    bool operator==(const RowFacts&) const = default;
  };
  // Only the entries near the view have a widget and the facts it was made from.
  struct Row {
    qint64 id = 0;
    std::unique_ptr<const RowFacts> facts;  // with the widget only
    QWidget* widget = nullptr;
    int height = -1;  // measured on its widget; -1 until then
    int top = 0;
    int shape = 0;
    bool online = false;
  };
  void rebuild();
  RowFacts factsOf(qint64 id, bool online) const;
  QWidget* made(const Row& row);
  int shapeOf(qint64 id, bool online) const;
  int heightOf(const Row& row) const;
  int measured(QWidget* widget) const;
  // The view's top in the column's own coordinates.
  int viewTop() const;
  void place();
  void fill();

  UiMetrics& metrics_;
  QPointer<QWidget> viewport_;
  QPointer<QScrollBar> bar_;
  QWidget* frame_;
  int margin_;
  PeopleInputs in_;
  QList<QLabel*> headers_;
  std::vector<Row> rows_;
  // The last ordering and the names it was made from: a frame that changes no name keeps it.
  struct Order {
    PersistentMap<qint64, User> users;
    PersistentMap<qint64, QString> nicknames;
    PersistentSet<qint64> online;
    QList<qint64> onlineIds;
    QList<qint64> offlineIds;
  };
  std::optional<Order> order_;
  size_t firstOffline_ = 0;
  // Heights of rows of each shape already measured, for the rows not made yet.
  std::map<int, int> shapeHeights_;
  int width_ = -1;
  bool filling_ = false;
  std::optional<std::tuple<AppLanguage, double, bool, bool, bool>> look_;
};

}  // namespace tovrin::app
