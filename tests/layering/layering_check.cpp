/*
 * Checks the `#include` lines of a source tree against a text file of folder rules. The rules are
 * parsed first, and the Qt Widgets header names are gathered from an installed include folder;
 * both are then passed to the tree walk. For each source file the walk picks the rules whose
 * folders cover it, reads it line by line, and reports each include that one of those rules
 * forbids. Matching is textual: no preprocessor runs, so includes inside an inactive `#if` count
 * too.
 */
#include "tests/layering/layering_check.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;

// A string shorter than the prefix simply compares unequal, and an empty prefix matches
// everything.
bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) {
    out.push_back(w);
  }
  return out;
}

// The first character of a pattern is the bracket and the rest is a prefix of the name: `"app/ui/`
// matches `"app/ui/chat/pane.h"` but not the same name in angle brackets. `<QtWidgets>` is the one
// special word, covering the module header, its folder and the names in the set. The pattern must
// not be empty, which the parser ensures.
bool matches(const std::string& pattern, char bracket, const std::string& name,
             const std::set<std::string>& widgetsHeaders) {
  if (pattern == "<QtWidgets>") {
    return bracket == '<' && (starts_with(name, "QtWidgets/") || name == "QtWidgets" || widgetsHeaders.count(name) > 0);
  }
  return pattern[0] == bracket && starts_with(name, pattern.substr(1));
}

// The bracket and the name of an #include line; false for any other line.
bool read_include(const std::string& line, char* bracket, std::string* name) {
  std::size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#') {
    return false;
  }
  // Blanks are allowed on both sides of the `#`, so `  #  include <QLabel>` is recognised. A line
  // starting with `//` has already failed at its first character.
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || line.compare(i, 7, "include") != 0) {
    return false;
  }
  i = line.find_first_not_of(" \t", i + 7);
  if (i == std::string::npos || (line[i] != '<' && line[i] != '"')) {
    return false;
  }
  const char close = line[i] == '<' ? '>' : '"';
  const std::size_t end = line.find(close, i + 1);
  if (end == std::string::npos) {
    return false;
  }
  *bracket = line[i];
  *name = line.substr(i + 1, end - i - 1);
  return true;
}

// Any folder whose name begins with `build` is skipped, at any depth, so sources put in such a
// folder go unchecked.
bool skipped_folder(const fs::path& p) {
  const std::string name = p.filename().string();
  return name == ".git" || starts_with(name, "build");
}

// Only the last extension counts, so a template such as `config.h.in` is taken through `.in`.
bool source_file(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".cc" || ext == ".in";
}

}  // namespace

// `error` is written only on failure, so the caller must pass it in empty to tell success from a
// refusal.
std::vector<LayerRule> parse_layer_rules(const std::string& text, std::string* error) {
  std::vector<LayerRule> rules;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // The comment is cut before the blank test, so a comment-only line is skipped, yet it still
    // counts towards the line number.
    if (const auto hash = line.find('#'); hash != std::string::npos) {
      line.erase(hash);
    }
    if (words(line).empty()) {
      continue;
    }
    // The separator needs a space on both sides. For `os/ :` it is not found, the rule stays empty
    // and the line is refused below.
    const auto colon = line.find(" : ");
    LayerRule rule;
    rule.line = number;
    if (colon != std::string::npos) {
      // A word with a leading `!` is stored among the exclusions without the mark; the others are
      // folders.
      for (const auto& w : words(line.substr(0, colon))) {
        (w[0] == '!' ? rule.excluded : rule.folders).push_back(w[0] == '!' ? w.substr(1) : w);
      }
      rule.includes = words(line.substr(colon + 3));
    }
    // A lone bracket is refused because its empty prefix would match every include of that kind.
    // `all_of` is true for an empty list, so emptiness is tested separately.
    const bool goodIncludes = std::all_of(rule.includes.begin(), rule.includes.end(), [](const std::string& w) {
      return w.size() > 1 && (w[0] == '"' || w[0] == '<');
    });
    if (rule.folders.empty() || rule.includes.empty() || !goodIncludes) {
      *error = "line " + std::to_string(number) + ": want <folders> : <includes>";
      return {};
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

// The error code keeps an unreadable folder from throwing: a missing `widgetsDir` gives an empty
// set, and a missing sibling removes nothing.
std::set<std::string> qt_widgets_headers(const fs::path& widgetsDir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(widgetsDir, ec)) {
    names.insert(e.path().filename().string());
  }
  for (const char* sibling : {"QtCore", "QtGui"}) {
    for (const auto& e : fs::directory_iterator(widgetsDir.parent_path() / sibling, ec)) {
      // If `QAction` is in both QtWidgets and QtGui, it is dropped here, so including it does not
      // count as using Widgets.
      names.erase(e.path().filename().string());
    }
  }
  return names;
}

std::vector<LayerViolation> check_layers(const fs::path& root, const std::vector<LayerRule>& rules,
                                         const std::set<std::string>& widgetsHeaders) {
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && skipped_folder(it->path())) {
      // Stops the walk from entering this folder. The root itself is never tested, so a checkout
      // may itself live in a folder named `build`.
      it.disable_recursion_pending();
    } else if (it->is_regular_file() && source_file(it->path())) {
      files.push_back(fs::relative(it->path(), root).generic_string());
    }
  }
  // Directory order is unspecified; sorting makes the report the same on every run.
  std::sort(files.begin(), files.end());
  std::vector<LayerViolation> out;
  for (const auto& file : files) {
    std::vector<const LayerRule*> applying;
    for (const auto& rule : rules) {
      const auto under = [&](const std::string& prefix) { return starts_with(file, prefix); };
      // An exclusion beats a folder whatever their order in the rule. Both are plain prefixes, so
      // the trailing slash matters: `app` would also cover `apple/x.cpp`.
      if (std::any_of(rule.folders.begin(), rule.folders.end(), under) &&
          std::none_of(rule.excluded.begin(), rule.excluded.end(), under)) {
        applying.push_back(&rule);
      }
    }
    if (applying.empty()) {
      continue;
    }
    std::ifstream in(root / file);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      char bracket = 0;
      std::string name;
      if (!read_include(line, &bracket, &name)) {
        continue;
      }
      for (const LayerRule* rule : applying) {
        const bool broken = std::any_of(rule->includes.begin(), rule->includes.end(), [&](const std::string& p) {
          return matches(p, bracket, name, widgetsHeaders);
        });
        if (broken) {
          out.push_back({file, number, bracket == '<' ? "<" + name + ">" : "\"" + name + "\"", rule->line});
          // One include is reported once, under the first applicable rule in the rules file, even
          // if later rules forbid it too.
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace tovrin::testing
