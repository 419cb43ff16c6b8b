#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tovrin::testing {

/// One line of the rules file: sources under `folders` (minus `excluded`) may not include what
/// matches one of `includes`.
struct LayerRule {
  std::vector<std::string> folders;
  std::vector<std::string> excluded;
  std::vector<std::string> includes;  // "prefix, <prefix or <QtWidgets>
  int line = 0;
};

struct LayerViolation {
  std::string file;  // relative to the root, with '/'
  int line = 0;
  std::string include;  // as written, with its brackets or quotes
  int ruleLine = 0;
};

/// Reads the rules; a malformed line sets `error` (with its number) and yields nothing.
std::vector<LayerRule> parse_layer_rules(const std::string& text, std::string* error);

/// The header names of Qt Widgets: every file in `widgetsDir`, less those that QtCore or QtGui
/// (its siblings) also ship, which are forwarding headers.
std::set<std::string> qt_widgets_headers(const std::filesystem::path& widgetsDir);

/// Every include under `root` (C++ sources and headers; build folders and .git skipped) that
/// breaks a rule, in file order.
std::vector<LayerViolation> check_layers(const std::filesystem::path& root, const std::vector<LayerRule>& rules,
                                         const std::set<std::string>& widgetsHeaders);

}  // namespace tovrin::testing
