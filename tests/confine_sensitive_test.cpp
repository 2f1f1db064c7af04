#include <gtest/gtest.h>

#include "confine.h"
#include "fsops.h"

namespace {

std::vector<std::string> split(const std::string& rel) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= rel.size()) {
    auto slash = rel.find('/', i);
    if (slash == std::string::npos) slash = rel.size();
    if (slash > i) out.push_back(rel.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

}  // namespace

TEST(SensitiveNames, RelativePaths) {
  struct Case {
    const char* rel;
    bool sensitive;
  } cases[] = {
      {".env", true},
      {".ENV", true},
      {".env.local", true},
      {"x/.env.production.local", true},
      {".envrc", false},
      {"prod.env", false},
      {"env", false},
      {"x/notes.env", false},
      {"id_rsa", true},
      {"ID_RSA.pub", true},
      {"keys/id_ed25519.pub", true},
      {"id_ed25519-backup", true},
      {"my_id_rsa", false},
      {"server.PEM", true},
      {"wallet.kdbx", true},
      {"login.keychain-db", true},
      {"a.key", true},
      {"notes.keynote", false},
      {".ssh/config", true},
      {".aws/credentials", true},
      {"a/.Docker/x.json", true},
      {".sshkeys/x", false},
      {"id_rsa/notes.txt", false},
      {"secrets.pem/readme.md", false},
      {".gnupg", true},
      {"docs/.password-store/x", true},
      // Spellings that a case-insensitive or trailing-dot-stripping file system opens as the
      // secret itself.
      {"\xC5\xBF\xC5\xBF", false},          // "ſſ" alone is nothing
      {".\xC5\xBF\xC5\xBFh/config", true},  // .ſſh
      {"\xC4\xB1"
       "d_rsa",
       true},                                 // ıd_rsa
      {".password-\xEF\xAC\x86ore/x", true},  // .password-ﬆore
      {".ssh./x", true},
      {".SSH /x", true},
      {".env.", true},
      {"a.pem. .", true},
      {"Stra\xC3\x9F"
       "e/notes.txt",
       false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(confine::components_are_sensitive(split(c.rel)), c.sensitive) << c.rel;
  }
}

TEST(SensitiveNames, AbsolutePathsTestEveryFolderOnTheWay) {
  EXPECT_TRUE(confine::path_is_sensitive("/home/u/.aws/project/readme.md"));
  EXPECT_TRUE(confine::path_is_sensitive("/home/u/.ssh"));
  EXPECT_TRUE(confine::path_is_sensitive("/home/u/docs/.env"));
  EXPECT_FALSE(confine::path_is_sensitive("/home/u/docs/id_rsa/notes.txt"));
  EXPECT_FALSE(confine::path_is_sensitive("/"));
  EXPECT_FALSE(confine::path_is_sensitive("/home/u/docs/"));
  // Bytes that are not UTF-8 do not hide the names around them.
  EXPECT_TRUE(confine::path_is_sensitive("/home/\xFF\xFE/.ssh/known_hosts"));
  EXPECT_FALSE(confine::path_is_sensitive("/home/\xFF\xFE/notes"));
}

TEST(SensitiveNames, IgnoredNames) {
  for (const char* n : {".DS_Store", "Thumbs.db", "DESKTOP.INI", ".localized", ".ds_store"}) {
    EXPECT_TRUE(fsops::is_ignored_name(n)) << n;
  }
  for (const char* n : {"._notes", ".DS_Store.bak", "thumbs.db2", "desktop", ""}) {
    EXPECT_FALSE(fsops::is_ignored_name(n)) << n;
  }
}
