#include <gtest/gtest.h>

#include "app/state/format_parts.h"
#include "app/state/links.h"
#include "app/tests/l10n/qstring_printer.h"

namespace tovrin::app {
namespace {

// Parts as compact text: P[...] for a paragraph of runs "text"/flags, B"code"/flags for a block;
// flags b(old) i(talic) c(ode) and sN for spoiler N.
QString describe(const QList<FormatPart>& parts) {
  QStringList out;
  for (const FormatPart& part : parts) {
    if (const auto* block = std::get_if<FormatBlock>(&part)) {
      QString b = QStringLiteral("B\"") + block->text + QLatin1Char('"');
      if (block->spoiler) {
        b += QStringLiteral("/s") + QString::number(*block->spoiler);
      }
      out << b;
      continue;
    }
    QStringList runs;
    for (const FormatRun& r : std::get<FormatParagraph>(part).runs) {
      QString flags;
      if (r.bold)
        flags += u'b';
      if (r.italic)
        flags += u'i';
      if (r.code)
        flags += u'c';
      if (r.spoiler)
        flags += QStringLiteral("s") + QString::number(*r.spoiler);
      runs << QLatin1Char('"') + r.text + QLatin1Char('"') + (flags.isEmpty() ? QString() : QLatin1Char('/') + flags);
    }
    out << QStringLiteral("P[") + runs.join(QLatin1Char(' ')) + QLatin1Char(']');
  }
  return out.join(QLatin1Char(' ')).replace(QLatin1Char('\n'), QStringLiteral("\\n"));
}

struct Case {
  const char* text;
  const char* parts;
};

TEST(FormatParts, ReadsMarkup) {
  const Case cases[] = {
      {"", "P[]"},
      {"plain text", R"(P["plain text"])"},
      // Blocks
      {"```js\nlet x;\n```", R"(B"let x;")"},
      {"```a b\nx\n```", R"(B"a b\nx")"},  // a first line with a space is code
      {"```\n\n```", R"(P["```\n\n```"])"},
      {"```  ``` x ```", R"(P["```  "] B" x ")"},  // the second fence opens the block
      {"one ``` unclosed", R"(P["one ``` unclosed"])"},
      {"before\n```\ncode\n```\nafter", R"(P["before"] B"code" P["after"])"},
      {"||\n```\nsecret\n```\n||", R"(B"secret"/s0)"},
      {"|| x ||\n```\ncode\n```\n||", R"(P[" x "/s0] B"code" P["||"])"},  // the trailing bars close the earlier one
      {"`||` ||\n```\nsecret\n```\n||", R"(P["||"/c " "] B"secret"/s0)"},
      // Inline
      {"** word**", R"(P["** word**"])"},
      {"**word **", R"(P["*" "word *"/i])"},
      {"***word***", R"(P["word"/bi])"},
      {"* not italic*", R"(P["* not italic*"])"},
      {"**a `*b*` c**", R"(P["a "/b "*b*"/bc " c"/b])"},
      {"` `", R"(P["` `"])"},
      {"`a\nb`", R"(P["`a\nb`"])"},
      {"||a|| and ||b||", R"(P["a"/s0 " and " "b"/s1])"},
      {"**x ||y||** ||z||", R"(P["x "/b "y"/bs0 " " "z"/s1])"},
      {"||a ||b|| c||", R"(P["a "/s0 "b" " c"/s1])"},
      {"|| ||", R"(P["|| ||"])"},
      // Links are never read as markup
      {"see https://x.io/**a** now", R"(P["see https://x.io/**a** now"])"},
      {"||a https://x.io/||b|| c||", R"(P["a https://x.io/||b"/s0 " c||"])"},
      {"*a http://x.io/*b* c*", R"(P["a http://x.io/*b"/i " c*"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(formatParts(QString::fromUtf8(c.text))), QString::fromUtf8(c.parts)) << c.text;
  }
}

TEST(FormatParts, MarkupThatDoesNotFormStaysText) {
  // Nothing here forms a span or a block: the runs give the text back, markers included.
  const char* texts[] = {"a*b", "x ** y", "`", "||", "*", "**", "```", "a\n\nb", "💬 ok", "@me hi"};
  for (const char* t : texts) {
    QString joined;
    for (const FormatPart& part : formatParts(QString::fromUtf8(t))) {
      for (const FormatRun& r : std::get<FormatParagraph>(part).runs) {
        joined += r.text;
      }
    }
    EXPECT_EQ(joined, QString::fromUtf8(t));
  }
}

TEST(SplitLinks, FindsWebAddresses) {
  struct LinkCase {
    const char* text;
    QStringList links;
  };
  const LinkCase cases[] = {
      {"", {}},
      {"https:// x", {}},
      {"www.a", {"www.a"}},
      {"HTTPS://Example.com/x", {"HTTPS://Example.com/x"}},
      {"(https://a.io/x)", {"https://a.io/x"}},
      {"https://en.wiki/Foo_(bar) end", {"https://en.wiki/Foo_(bar)"}},
      {"go to www.a.io, www.b.io! www.c.io? 'www.d.io'", {"www.a.io", "www.b.io", "www.c.io", "www.d.io"}},
      {"**www.a.io** ||www.b.io||", {"www.a.io", "www.b.io"}},
      {"xhttps://a.io 1www.b.io", {}},
      {"[www.a.io] {www.b.io} <www.c.io> \"www.d.io\"", {"www.a.io", "www.b.io", "www.c.io", "www.d.io"}},
      {"www.a.io`x www.b.io<y", {"www.a.io", "www.b.io"}},
      {"ftp://a.io mailto:x", {}},
  };
  for (const auto& c : cases) {
    const QString text = QString::fromUtf8(c.text);
    const QList<LinkPiece> pieces = splitLinks(text);
    QStringList links;
    QString joined;
    for (const LinkPiece& p : pieces) {
      EXPECT_FALSE(p.text.isEmpty()) << c.text;
      joined += p.text;
      if (p.link) {
        links << p.text;
      }
    }
    EXPECT_EQ(joined, text);
    EXPECT_EQ(links, c.links) << c.text;
  }
  EXPECT_EQ(splitLinks(QStringLiteral("www.a.io")), (QList<LinkPiece>{{true, QStringLiteral("www.a.io")}}));
}

}  // namespace
}  // namespace tovrin::app
