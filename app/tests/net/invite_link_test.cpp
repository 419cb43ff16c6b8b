/*
 * Checks both directions of an invite link: `inviteLink` builds one from a server address and a
 * code, and `parseInviteInput` reads back whatever a user may paste. The parser gives a code and,
 * where the text names a usable http or https server, its origin. `inviteFromFragment` is also
 * tried alone on the part after `#`.
 */
#include <gtest/gtest.h>

#include "app/net/invite_link.h"

namespace tovrin::app {
namespace {

// Path, query and fragment of the server address are dropped, and so is port 443, the default for
// https, while 8080 stays. The code is percent-encoded because a bare `&` would end the `invite`
// value: `a b&c` becomes `a%20b%26c`.
TEST(InviteLink, IsTheOriginThenTheEncodedCode) {
  EXPECT_EQ(inviteLink(QUrl("https://chat.example/chat/?q=1#x"), "AB-12"), "https://chat.example/#invite=AB-12");
  EXPECT_EQ(inviteLink(QUrl("https://chat.example:443"), "AB-12"), "https://chat.example/#invite=AB-12");
  EXPECT_EQ(inviteLink(QUrl("http://10.0.0.2:8080"), "a b&c"), "http://10.0.0.2:8080/#invite=a%20b%26c");
  const InviteInput back = parseInviteInput(inviteLink(QUrl("http://10.0.0.2:8080/x"), "WXYZ-1234"));
  EXPECT_EQ(back, (InviteInput{"WXYZ-1234", QString("http://10.0.0.2:8080")}));
}

// A code from a link is decoded, trimmed and upper-cased, then checked. The rows fix the edges: 4
// and 40 characters pass, 3 and 41 do not, and neither does an underscore or a broken escape. The
// first `invite` decides, so `AB` followed by a good `ABCD` still counts as no code.
TEST(InviteInputTable, LinksFragmentsAndBareCodes) {
  const QString forty(40, 'A');
  const std::pair<QString, InviteInput> cases[] = {
      {"  https://chat.example/#invite=ab-cd  ", {"AB-CD", QString("https://chat.example")}},
      {"https://chat.example/#invite=%20wxyz%20", {"WXYZ", QString("https://chat.example")}},
      {"invite=ABCD", {"ABCD", std::nullopt}},
      {"#invite=ABCD", {"ABCD", std::nullopt}},
      {"https://h.example/#x=1&invite=ABCD&invite=EFGH", {"ABCD", QString("https://h.example")}},
      {"https://h.example/#invite=" + forty, {forty, QString("https://h.example")}},
      // No usable code in the link: the whole text, upper-cased, is taken as the code.
      {"https://h.example/#invite=ABC", {"HTTPS://H.EXAMPLE/#INVITE=ABC", std::nullopt}},
      {"https://h.example/#invite=" + forty + "A", {"HTTPS://H.EXAMPLE/#INVITE=" + forty + "A", std::nullopt}},
      {"https://h.example/#invite=AB_CD", {"HTTPS://H.EXAMPLE/#INVITE=AB_CD", std::nullopt}},
      {"https://h.example/#invite=AB&invite=ABCD", {"HTTPS://H.EXAMPLE/#INVITE=AB&INVITE=ABCD", std::nullopt}},
      {"https://h.example/#invite=AB%zzCD", {"HTTPS://H.EXAMPLE/#INVITE=AB%ZZCD", std::nullopt}},
      {"https://h.example/#invite=AB%FFCD", {"HTTPS://H.EXAMPLE/#INVITE=AB%FFCD", std::nullopt}},
      {"https://h.example/#invite=AB%4", {"HTTPS://H.EXAMPLE/#INVITE=AB%4", std::nullopt}},
      // A code but no server the form could use.
      {"h.example/#invite=ABCD", {"ABCD", std::nullopt}},
      {"ftp://h.example/#invite=ABCD", {"ABCD", std::nullopt}},
      {"HTTPS://H.example/#invite=ABCD", {"ABCD", QString("https://h.example")}},
      {"abcd-efgh", {"ABCD-EFGH", std::nullopt}},
      {"   ", {"", std::nullopt}},
      {"", {"", std::nullopt}},
  };
  for (const auto& [input, want] : cases) {
    const InviteInput got = parseInviteInput(input);
    EXPECT_EQ(got.code, want.code) << input.toStdString();
    EXPECT_EQ(got.server, want.server) << input.toStdString();
  }
  // `%41` decodes to `A`, and the part `b`, which has no `=`, is passed over without ending the
  // search.
  EXPECT_EQ(inviteFromFragment("a=1&b&invite=%41BCD"), QString("ABCD"));
  EXPECT_EQ(inviteFromFragment("nothing"), std::nullopt);
}

}  // namespace
}  // namespace tovrin::app
