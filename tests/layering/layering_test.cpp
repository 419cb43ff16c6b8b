// The layers of architecture.md hold in the real tree, and the checker does catch a forbidden
// include in a made-up one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/layering/layering_check.h"

namespace fs = std::filesystem;
using namespace tovrin::testing;

namespace {

// A file that cannot be opened reads as empty text, which parses to no rules and no error; the
// tree test's minimum rule count catches that.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An unset variable becomes an empty string, since a std::string must not be built from null.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// checker reads it.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string describe(const std::vector<LayerViolation>& found) {
  std::string out;
  for (const auto& v : found) {
    out += v.file + ":" + std::to_string(v.line) + " includes " + v.include + " (rule of line " +
           std::to_string(v.ruleLine) + ")\n";
  }
  return out;
}

}  // namespace

TEST(Layering, TheSourceTreeKeepsItsLayers) {
  const fs::path root = env("TOVRIN_SOURCE_DIR");
  // A wrong root could hold no sources at all and pass with nothing checked, so a known folder is
  // required first.
  ASSERT_TRUE(fs::is_directory(root / "app")) << root;
  std::string error;
  const auto rules = parse_layer_rules(readFile(root / "tests/layering/rules.txt"), &error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_GE(rules.size(), 4u);
  const auto widgets = qt_widgets_headers(env("TOVRIN_QT_WIDGETS_DIR"));
  // With an empty set, `<QtWidgets>` would no longer recognise class headers such as `<QWidget>`,
  // and the check could pass without looking for them.
  ASSERT_TRUE(widgets.count("QWidget")) << "no Qt Widgets headers found";
  const auto found = check_layers(root, rules, widgets);
  EXPECT_TRUE(found.empty()) << describe(found);
}

TEST(Layering, AForbiddenIncludeInAMadeUpTreeIsFound) {
  const fs::path root = fs::path(::testing::TempDir()) / "layering_tree";
  // Files left by an earlier run would be scanned too and could add violations that are not
  // expected below.
  fs::remove_all(root);
  write(root / "app/state/model.cpp", "#include \"app/state/world.h\"\n#include \"app/ui/chat/pane.h\"\n");
  // Nothing from this file is expected in the result: code under `app/ui/` may use Widgets and the
  // state layer.
  write(root / "app/ui/chat/pane.cpp", "#include <QWidget>\n#include \"app/state/model.h\"\n");
  // The first include is expected to pass and the next two to be reported. `app/start/wiring.cpp`
  // includes the same `voice_session.h` without a report, so the outcome depends on the including
  // folder.
  write(root / "app/ui/shell/home.cpp",
        "#include \"app/voice/voice_controls.h\"\n#include \"app/stream/session.h\"\n"
        "#include \"app/voice/voice_session.h\"\n");
  write(root / "app/start/wiring.cpp", "#include \"app/voice/voice_session.h\"\n");
  // The second line tests blanks around the `#`. `<QAction>` must pass, because the made-up QtGui
  // folder below holds that name too and so takes it out of the Widgets set.
  write(root / "app/settings/store.cpp", "#include <QString>\n  #  include <QLabel>\n#include <QAction>\n");
  write(root / "os/audio/pulse.h", "#include \"base/clock.h\"\n#include \"app/diag/app_log.h\"\n");
  write(root / "native/src/bridge.cpp", "#include <opus.h>\n#include <QByteArray>\n");
  // The text contains an include, but the line's first character is `/`, so it must not be read as
  // one.
  write(root / "room/client/room.cpp", "// #include \"app/x.h\" is only a comment\n");
  write(root / "build/ci/app/gen.cpp", "#include <QWidget>\n");  // build output is not source
  // This folder lies inside the scanned tree, but its files have no extension and so are not
  // checked as sources.
  const fs::path widgetsDir = root / "qt/QtWidgets";
  write(widgetsDir / "QWidget", "");
  write(widgetsDir / "QLabel", "");
  write(widgetsDir / "QAction", "");
  write(root / "qt/QtGui/QAction", "");  // a forwarding header: QAction lives in Qt Gui

  std::string error;
  // The made-up tree is judged by the project's real rules, so a change to those rules can require
  // a change to the expected list.
  const auto rules =
      parse_layer_rules(readFile(fs::path(env("TOVRIN_SOURCE_DIR")) / "tests/layering/rules.txt"), &error);
  ASSERT_TRUE(error.empty()) << error;
  const auto found = check_layers(root, rules, qt_widgets_headers(widgetsDir));
  std::vector<std::string> got;
  for (const auto& v : found) {
    got.push_back(v.file + ":" + std::to_string(v.line) + " " + v.include);
  }
  // Whole vectors are compared, so the order matters: by path, then by line within a file. The
  // rule's line number is left out, so moving a rule within its file does not disturb this list.
  const std::vector<std::string> want = {
      "app/settings/store.cpp:2 <QLabel>",
      "app/state/model.cpp:2 \"app/ui/chat/pane.h\"",
      "app/ui/shell/home.cpp:2 \"app/stream/session.h\"",
      "app/ui/shell/home.cpp:3 \"app/voice/voice_session.h\"",
      "native/src/bridge.cpp:2 <QByteArray>",
      "os/audio/pulse.h:2 \"app/diag/app_log.h\"",
  };
  EXPECT_EQ(got, want) << describe(found);
}

TEST(Layering, MalformedRulesAreRefusedWithTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  // In order: a good first rule does not save the bad second one, and a comment line is counted
  // but no folder precedes the colon; an include lacks its bracket; nothing follows the colon.
  const Case cases[] = {
      {"app/ : <QtWidgets>\nos/ \"app/\n", "line 2: want <folders> : <includes>"},
      {"# only a comment\n : \"app/\n", "line 2: want <folders> : <includes>"},
      {"os/ : app/\n", "line 1: want <folders> : <includes>"},
      {"os/ :\n", "line 1: want <folders> : <includes>"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_TRUE(parse_layer_rules(c.text, &error).empty()) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  std::string error;
  // One line exercises an exclusion, two kinds of include pattern and a trailing comment. `"x/`
  // has no closing quote because patterns are prefixes.
  const auto rules = parse_layer_rules("app/ !app/ui/ : <QtWidgets> \"x/  # why\n", &error);
  ASSERT_EQ(rules.size(), 1u) << error;
  EXPECT_EQ(rules[0].folders, std::vector<std::string>{"app/"});
  EXPECT_EQ(rules[0].excluded, std::vector<std::string>{"app/ui/"});
  EXPECT_EQ(rules[0].includes, (std::vector<std::string>{"<QtWidgets>", "\"x/"}));
}
