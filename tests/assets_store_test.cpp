// The store linked into the program holds exactly the files of web/, byte for byte, with the
// script hashes of its scripts and empty inline lists for the three entry pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "../tools/store_tables.h"
#include "config/context.h"
#include "shell/assets.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

const fs::path kWeb = fs::path(TALVENMIR_SOURCE_DIR) / "web";

// Every file of the web folder by its store path, read straight from the source tree.
std::map<std::string, std::string> web_files() {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(kWeb)) {
    if (!entry.is_regular_file()) continue;
    std::string key = "/";
    key += entry.path().lexically_relative(kWeb).generic_string();
    out[key] = testing_support::read_file(entry.path().string());
  }
  return out;
}

TEST(BuiltinAssets, HoldsEveryWebFileByteForByte) {
  auto store = assets::builtin();
  const auto files = web_files();
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(store->entries().size(), files.size());
  for (const auto& [path, bytes] : files) {
    auto read = store->read(path);
    ASSERT_TRUE(read.has_value()) << path;
    EXPECT_TRUE(*read == bytes) << path;
  }
  EXPECT_EQ(assets::builtin(), store);  // one store for the whole process
}

TEST(BuiltinAssets, EntryPagesAndTheBarScriptAreFound) {
  auto store = assets::builtin();
  for (const char* path : {"/index.html", "/computer/bar.html", "/computer/bar.js", "/computer/frame.html"}) {
    EXPECT_NE(store->find(path), nullptr) << path;
  }
  for (const char* path :
       {"index.html", "/Index.html", "/computer/Bar.html", "computer/bar.js", "/COMPUTER/FRAME.HTML"}) {
    EXPECT_EQ(store->find(path), nullptr) << path;
  }
}

TEST(BuiltinAssets, ScriptHashesAreThoseOfTheScripts) {
  auto store = assets::builtin();
  std::vector<std::string> expected;
  for (const auto& [path, bytes] : web_files()) {
    if (path.ends_with(".js") || path.ends_with(".mjs")) expected.push_back(assets::pack::csp_hash(bytes));
  }
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> listed(store->script_hashes().begin(), store->script_hashes().end());
  EXPECT_EQ(listed, expected);
  for (const std::string& h : listed) {
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
  }
}

TEST(BuiltinAssets, EntryPagesHaveEmptyInlineLists) {
  auto store = assets::builtin();
  std::vector<std::string> pages;
  for (const auto& p : store->pages()) pages.emplace_back(p.page);
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(pages, (std::vector<std::string>{"/computer/bar.html", "/computer/frame.html", "/index.html"}));
  for (const std::string& page : pages) {
    auto list = store->page_hashes(page);
    ASSERT_TRUE(list.has_value()) << page;
    EXPECT_TRUE(list->empty()) << page;
  }
  EXPECT_FALSE(store->page_hashes("/computer/bar.js").has_value());
}

// The front page shows the version the program answers, never a copy of its own that a release
// could leave behind.
TEST(BuiltinAssets, FrontPageCarriesNoVersionOfItsOwn) {
  auto page = assets::builtin()->read("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("<span id=\"version\"></span>"), std::string::npos);
  EXPECT_EQ(page->find(config::version_text), std::string::npos);
}

}  // namespace
