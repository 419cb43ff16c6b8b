/*
 * Checks which variable decides the data folder, with a map in place of the process environment so
 * that the machine's own settings play no part. The override counts for data_folder() alone, so
 * each case lists the default folder separately.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/data_folder.h"

using tovrin::base::data_folder;
using tovrin::base::default_data_folder;

TEST(DataFolder, FollowsTheOverrideThenAppDataThenHome) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* folder;
    const char* defaultFolder;
  };
  const Case cases[] = {
      {{{"TOVRIN_APP_DATA", "/srv/second"}, {"APPDATA", "/a"}, {"HOME", "/h"}}, "/srv/second", "/a/tovrin-app"},
      {{{"TOVRIN_APP_DATA", ""}, {"APPDATA", "/a"}, {"HOME", "/h"}}, "/a/tovrin-app", "/a/tovrin-app"},
      {{{"APPDATA", "/a/"}, {"HOME", "/h"}}, "/a/tovrin-app", "/a/tovrin-app"},
      {{{"APPDATA", ""}, {"HOME", "/home/ann"}}, "/home/ann/.config/tovrin-app", "/home/ann/.config/tovrin-app"},
      {{{"HOME", "/home/ann/"}}, "/home/ann/.config/tovrin-app", "/home/ann/.config/tovrin-app"},
      {{{"HOME", ""}}, "./.config/tovrin-app", "./.config/tovrin-app"},
      {{}, "./.config/tovrin-app", "./.config/tovrin-app"},
      {{{"TOVRIN_APP_DATA", "relative/dir"}}, "relative/dir", "./.config/tovrin-app"},
  };
  for (const auto& c : cases) {
    const auto env = [&](const char* name) {
      const auto it = c.env.find(name);
      // A variable that is not set reads as an empty string, so unset and empty look the same to
      // the functions under test and must lead to the same folder.
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(data_folder(env), c.folder) << c.folder;
    EXPECT_EQ(default_data_folder(env), c.defaultFolder) << c.folder;
  }
}
