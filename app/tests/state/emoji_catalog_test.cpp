#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/state/emoji_catalog.h"

namespace tovrin::app {
namespace {

const QByteArray kData = R"([
  {"label":"grinning face","emoji":"😀","group":0,"order":1,"tags":["face","grin"],"version":1},
  {"label":"thumbs up","emoji":"👍","group":1,"order":2,"tags":["+1","hand"],"version":0.6,
   "skins":[{"label":"thumbs up: light skin tone","emoji":"👍🏻"}]},
  {"label":"light skin tone","emoji":"🏻","group":2,"order":3,"tags":[],"version":1},
  {"label":"future face","emoji":"🫩","group":0,"order":4,"tags":["face"],"version":16},
  {"label":"no group","emoji":"x"},
  "not an object"
])";

TEST(EmojiCatalog, KeepsDrawableEmojiAndFindsThemByEnglishNames) {
  const auto catalog = EmojiCatalog::fromJson(kData);
  ASSERT_TRUE(catalog);
  QStringList labels;
  for (const EmojiEntry& e : catalog->entries()) {
    labels << e.label;
  }
  EXPECT_EQ(labels, (QStringList{"grinning face", "thumbs up"}));
  EXPECT_EQ(catalog->entries()[1].skins, QStringList{QString::fromUtf8("👍🏻")});
  const auto found = [&](const char* query) {
    QStringList out;
    for (const EmojiEntry& e : catalog->search(QString::fromUtf8(query))) {
      out << e.emoji;
    }
    return out;
  };
  EXPECT_EQ(found("FACE"), QStringList{QString::fromUtf8("😀")});
  EXPECT_EQ(found("thumbs hand"), QStringList{QString::fromUtf8("👍")});
  EXPECT_EQ(found("face hand"), QStringList());
  EXPECT_FALSE(EmojiCatalog::fromJson("{\"not\":\"a list\"}"));
  EXPECT_FALSE(EmojiCatalog::fromJson("[[[[[[[[[[[[1]]]]]]]]]]]]"));
}

TEST(EmojiRecents, KeepTheNewestFirstAcrossRestarts) {
  QTemporaryDir dir;
  {
    EmojiRecents recents(dir.path());
    EXPECT_TRUE(recents.list().isEmpty());
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(recents.use(QString::number(i)));
    }
    ASSERT_TRUE(recents.use(QStringLiteral("5")));
  }
  const EmojiRecents again(dir.path());
  ASSERT_EQ(again.list().size(), EmojiRecents::kLimit);
  EXPECT_EQ(again.list().first(), QStringLiteral("5"));
  EXPECT_EQ(again.list()[1], QStringLiteral("29"));
  EXPECT_EQ(again.list().count(QStringLiteral("5")), 1);

  QFile broken(dir.path() + QStringLiteral("/emoji-recents.json"));
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  broken.write("not json");
  broken.close();
  EXPECT_TRUE(EmojiRecents(dir.path()).list().isEmpty());
}

}  // namespace
}  // namespace tovrin::app
