#include "app/controller/split_feedback.h"

#include <gtest/gtest.h>

namespace tovrin::app {
namespace {

TEST(SplitFeedback, Table) {
  const QString t121 = QString(120, 'x') + QString::fromUtf8("😀");
  const QString t117 = QString(117, 'x') + QStringLiteral("…");
  struct Case {
    QString text;
    FeedbackParts want;
  };
  const Case cases[] = {
      {"", {}},
      {" \n\t\n  ", {}},
      {"Crash", {"Crash", ""}},
      {"\n  Crash on join  \n\n  when muted \nagain\n", {"Crash on join", "when muted \nagain"}},
      {QString(120, 'y') + "\nbody", {QString(120, 'y'), "body"}},
      // Cut to 117 code points; the whole text (first line too) becomes the body.
      {"  " + t121 + "\nmore  ", {t117, t121 + "\nmore"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(splitFeedback(c.text), c.want) << c.text.toStdString();
}

}  // namespace
}  // namespace tovrin::app
