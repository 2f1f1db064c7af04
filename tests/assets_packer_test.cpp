// The packer over a small fixture web folder: every file becomes one exact-path entry that
// decompresses to its bytes, the perfect hash places every path, and the policy hashes list the
// scripts and the entry pages' inline scripts.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <bit>
#include <filesystem>
#include <random>

#include "../tools/store_tables.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using assets::pack::File;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

const std::string kFixture = std::string(TALVENMIR_SOURCE_DIR) + "/tests/fixtures/asset-web";

std::vector<File> fixture_files() {
  auto files = assets::pack::collect(kFixture);
  EXPECT_TRUE(files.has_value()) << files.error();
  return files.value_or(std::vector<File>{});
}

std::shared_ptr<const assets::AssetStore> fixture_store() {
  auto packed = assets::pack::pack(fixture_files(), {"/index.html", "/computer/bar.html"}, 5);
  EXPECT_TRUE(packed.has_value()) << packed.error();
  return assets::pack::to_store(std::move(*packed));
}

TEST(AssetPacker, CollectsEveryFileUnderItsPath) {
  std::vector<std::string> paths;
  for (const File& f : fixture_files()) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/.well-known/security.txt",
                       "/Assets/Style.css",
                       "/computer/bar.html",
                       "/dir with space/na\xc3\xafve caf\xc3\xa9.txt",
                       "/empty.txt",
                       "/index.html",
                       "/lib/app.js",
                       "/lib/data.json",
                       "/lib/mod.mjs",
                       "/lib/same-as-app.js",
                       "/other.html",
                   }));
}

TEST(AssetPacker, EveryFileRoundTripsByteForByte) {
  auto store = fixture_store();
  const auto files = fixture_files();
  ASSERT_EQ(store->entries().size(), files.size());
  for (const File& f : files) {
    auto bytes = store->read(f.path);
    ASSERT_TRUE(bytes.has_value()) << f.path;
    EXPECT_EQ(*bytes, f.bytes) << f.path;
    // Each read decompresses anew and answers the same bytes.
    EXPECT_EQ(store->read(f.path), bytes) << f.path;
  }
}

TEST(AssetPacker, BinaryAndLargeFilesRoundTrip) {
  TempDir dir;
  std::mt19937_64 rng(7);
  std::string noise(300000, '\0');
  for (char& c : noise) c = static_cast<char>(rng() & 0xFF);
  std::string zeros(5u << 20, '\0');  // larger than the default window
  write_file(dir / "noise.bin", noise);
  write_file(dir / "zeros.bin", zeros);
  auto files = assets::pack::collect(dir.path());
  ASSERT_TRUE(files.has_value()) << files.error();
  auto packed = assets::pack::pack(std::move(*files), {}, 1);
  ASSERT_TRUE(packed.has_value()) << packed.error();
  auto store = assets::pack::to_store(std::move(*packed));
  EXPECT_EQ(store->read("/noise.bin"), noise);
  EXPECT_EQ(store->read("/zeros.bin"), zeros);
  EXPECT_LT(store->compressed_bytes(), noise.size() + zeros.size() / 100);
}

TEST(AssetPacker, LookupIsExact) {
  auto store = fixture_store();
  ASSERT_NE(store->find("/index.html"), nullptr);
  ASSERT_NE(store->find("/Assets/Style.css"), nullptr);
  for (const char* miss : {"index.html", "/Index.html", "/INDEX.HTML", "/index.htm", "/index.html/", "//index.html",
                           "/index.html ", "/assets/Style.css", "/Assets/style.css", "/lib", "/lib/", "/", ""}) {
    EXPECT_EQ(store->find(miss), nullptr) << miss;
    EXPECT_FALSE(store->read(miss).has_value()) << miss;
  }
  EXPECT_EQ(store->find(std::string_view("/index.html\0", 12)), nullptr);
}

TEST(AssetPacker, HashSourceOfKnownScript) {
  // The example of the content-security-policy recommendation.
  EXPECT_EQ(assets::pack::csp_hash("alert('Hello, world.');"), "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
  EXPECT_EQ(assets::pack::csp_hash("").size(), 53u);
}

TEST(AssetPacker, ScriptHashesCoverEveryScriptFileAndNothingElse) {
  auto store = fixture_store();
  std::vector<std::string> expected;
  for (const File& f : fixture_files()) {
    if (f.path.ends_with(".js") || f.path.ends_with(".mjs")) expected.push_back(assets::pack::csp_hash(f.bytes));
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(expected.size(), 3u);  // app.js and its twin are two files with one text: two entries
  std::vector<std::string> listed(store->script_hashes().begin(), store->script_hashes().end());
  EXPECT_EQ(listed, expected);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
}

TEST(AssetPacker, EntryPagesListTheirInlineScripts) {
  auto store = fixture_store();
  auto index = store->page_hashes("/index.html");
  ASSERT_TRUE(index.has_value());
  std::vector<std::string> listed(index->begin(), index->end());
  EXPECT_EQ(listed, (std::vector<std::string>{assets::pack::csp_hash("window.first = 1;"),
                                              assets::pack::csp_hash("import \"/lib/mod.mjs\";")}));
  auto bar = store->page_hashes("/computer/bar.html");
  ASSERT_TRUE(bar.has_value());
  EXPECT_TRUE(bar->empty());
  // Only entry pages have a list, even with inline scripts of their own.
  EXPECT_FALSE(store->page_hashes("/other.html").has_value());
  EXPECT_FALSE(store->page_hashes("/lib/app.js").has_value());
}

TEST(AssetPacker, InlineScriptReader) {
  struct Case {
    std::string html;
    std::vector<std::string> scripts;
  };
  const std::vector<Case> cases = {
      {"<script>a()</script>", {"a()"}},
      {"<script src=\"x.js\"></script>", {}},
      {"<script src=x.js>ignored()</script>", {}},
      {"<script type='module' SRC='x.js'></script><script>b()</script>", {"b()"}},
      {"<SCRIPT>c()</Script >", {"c()"}},
      {"<!-- <script>d()</script> --><script>e()</script>", {"e()"}},
      {"<scripts>f()</scripts>", {}},
      {"<script data-x=\">\" data-y='<'>g()</script>", {"g()"}},
      {"<script></script>", {}},
      {"<script>\n  h();\n</script>", {"\n  h();\n"}},
      {"<p>no script</p>", {}},
      {"<script", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(assets::pack::inline_scripts(c.html), c.scripts) << c.html;
}

TEST(AssetPacker, MissingEntryPageFailsThePack) {
  auto packed = assets::pack::pack(fixture_files(), {"/index.html", "/computer/frame.html"}, 1);
  ASSERT_FALSE(packed.has_value());
  EXPECT_NE(packed.error().find("/computer/frame.html"), std::string::npos) << packed.error();
}

TEST(AssetPacker, PerfectHashPlacesManyPaths) {
  std::vector<std::string> names;
  for (int i = 0; i < 6000; ++i) names.push_back("/assets/chunk-" + std::to_string(i * 7919) + ".js");
  std::vector<std::string_view> keys(names.begin(), names.end());
  auto ph = assets::pack::build_perfect_hash(keys);
  ASSERT_TRUE(ph.has_value()) << ph.error();
  ASSERT_TRUE(std::has_single_bit(ph->slots.size()));
  std::vector<bool> seen(keys.size(), false);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::uint64_t h = assets::path_hash(keys[k], ph->seed);
    const std::uint32_t d = ph->buckets[assets::bucket_of(h, ph->buckets.size())];
    const std::uint32_t index = ph->slots[assets::slot_of(h, d, ph->slots.size())];
    ASSERT_EQ(index, k) << keys[k];
  }
  auto twice = assets::pack::build_perfect_hash({"/a", "/b", "/a"});
  EXPECT_FALSE(twice.has_value());
}

TEST(AssetPacker, EmptyFolderGivesAnEmptyStore) {
  TempDir dir;
  auto files = assets::pack::collect(dir.path());
  ASSERT_TRUE(files.has_value());
  auto packed = assets::pack::pack(std::move(*files), {}, 1);
  ASSERT_TRUE(packed.has_value());
  auto store = assets::pack::to_store(std::move(*packed));
  EXPECT_TRUE(store->entries().empty());
  EXPECT_EQ(store->find("/index.html"), nullptr);
  EXPECT_EQ(store->find(""), nullptr);
}

TEST(AssetPacker, FolderProblemsAreReported) {
  EXPECT_FALSE(assets::pack::collect(kFixture + "/index.html").has_value());
  EXPECT_FALSE(assets::pack::collect(kFixture + "/no-such-folder").has_value());

  TempDir dir;
  write_file(dir / "real.txt", "linked");
  ASSERT_EQ(::symlink((dir / "real.txt").c_str(), (dir / "link.txt").c_str()), 0);
  auto files = assets::pack::collect(dir.path());
  ASSERT_TRUE(files.has_value()) << files.error();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].path, "/link.txt");
  EXPECT_EQ((*files)[0].bytes, "linked");

  ASSERT_EQ(::symlink((dir / "gone.txt").c_str(), (dir / "dangling.txt").c_str()), 0);
  auto dangling = assets::pack::collect(dir.path());
  ASSERT_FALSE(dangling.has_value());
  EXPECT_NE(dangling.error().find("dangling.txt"), std::string::npos) << dangling.error();

  TempDir other;
  fs::create_directory(other / "sub");
  ASSERT_EQ(::symlink((other / "sub").c_str(), (other / "loop").c_str()), 0);
  auto linked = assets::pack::collect(other.path());
  ASSERT_FALSE(linked.has_value());
  EXPECT_NE(linked.error().find("loop"), std::string::npos) << linked.error();
}

TEST(AssetPacker, DamagedStreamIsNotAnsweredAsTheFile) {
  auto packed = assets::pack::pack({File{"/a.txt", std::string(1000, 'a')}}, {}, 5);
  ASSERT_TRUE(packed.has_value());
  packed->entries[0].size += 1;  // the stream no longer decodes to the recorded size
  auto store = assets::pack::to_store(std::move(*packed));
  ASSERT_NE(store->find("/a.txt"), nullptr);
  EXPECT_FALSE(store->read("/a.txt").has_value());
}

TEST(AssetPacker, WritesTheGeneratedSources) {
  TempDir dir;
  auto packed = assets::pack::pack(fixture_files(), {"/index.html"}, 1);
  ASSERT_TRUE(packed.has_value());
  auto written = assets::pack::write_outputs(*packed, dir / "out");
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(read_file(dir / "out/assets_blob.bin"), packed->blob);
  const std::string table = read_file(dir / "out/assets_table.cpp");
  EXPECT_NE(table.find("Tables builtin_tables()"), std::string::npos);
  // Names are written with octal escapes, never raw bytes that could end the literal early.
  EXPECT_NE(table.find("na\\303\\257ve caf\\303\\251.txt"), std::string::npos);
  const std::string assembly = read_file(dir / "out/assets_blob.S");
  EXPECT_NE(assembly.find(".incbin \"" + fs::absolute(dir / "out/assets_blob.bin").string() + "\""), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "out/assets_table.cpp.tmp"));
}

}  // namespace
