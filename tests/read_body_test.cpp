// The reading bodies: read_bytes, read_text, stat and list, and the file classifiers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "confine.h"
#include "fsops.h"
#include "support/fixtures.h"

using confine::Bridge;
using confine::GrantMap;

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";

class Reading : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
    GrantMap grants{{kId, testing_support::grant_of(root, "root")}};
    bridge = std::make_unique<Bridge>(tmp / "data/grants.json", grants, tmp / "data/undo", fsops::journal_folder);
  }

  void put(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    write_file(root + "/" + rel, content);
  }
  void dir(const std::string& rel) { fs::create_directories(root + "/" + rel); }

  std::vector<std::string> paths(const fsops::ListResult& r) {
    std::vector<std::string> out;
    for (const auto& e : r.entries) out.push_back(e.path);
    return out;
  }

  TempDir tmp;
  std::string root = tmp / "root";
  std::unique_ptr<Bridge> bridge;
};

// ---- classifiers ---------------------------------------------------------------------------------

TEST(Classify, ExtensionOf) {
  struct Case {
    const char* in;
    const char* ext;
  } cases[] = {{"Report.PDF", "pdf"}, {"archive.tar.gz", "gz"},  {".bashrc", ""},
               {"notes.", ""},        {"old.docs/Makefile", ""}, {"a/b/c.TXT", "txt"},
               {"Makefile", ""},      {"ÉTÉ.ÄÖ", "äö"},          {"x/.env", ""}};
  for (const auto& c : cases) EXPECT_EQ(fsops::extension_of(c.in), c.ext) << c.in;
}

TEST(Classify, FileKindByTableOrder) {
  using K = fsops::FileKind;
  struct Case {
    const char* in;
    K kind;
  } cases[] = {{"a.md", K::Text},          {"image.svg", K::Text},  {"n.ipynb", K::Document},
               {"data.XLS", K::Data},      {"r.xlsx", K::Document}, {"p.doc", K::LegacyOffice},
               {"p.PPT", K::LegacyOffice}, {"x.heic", K::Image},    {"Makefile", K::Other},
               {"x.unknown", K::Other},    {".env", K::Other},      {"d/.git/x.rs", K::Text}};
  for (const auto& c : cases) EXPECT_EQ(fsops::file_kind(c.in), c.kind) << c.in;
  EXPECT_EQ(fsops::TEXT_EXTENSIONS.size(), 71u);
  EXPECT_EQ(fsops::DATA_EXTENSIONS.size(), 27u);
}

TEST(Classify, ModifiedMs) {
  EXPECT_EQ(fsops::modified_ms(0, 0), 0u);
  EXPECT_EQ(fsops::modified_ms(1, 999'999'999), 1999u);
  EXPECT_EQ(fsops::modified_ms(1'700'000'000, 123'456'789), 1'700'000'000'123u);
  EXPECT_EQ(fsops::modified_ms(-1, 999'999'999), std::nullopt);
  EXPECT_EQ(fsops::modified_ms(5, 1'000'000'000), std::nullopt);
  EXPECT_EQ(fsops::modified_ms(INT64_MAX, 0), std::nullopt);
}

// ---- read_bytes ----------------------------------------------------------------------------------

TEST_F(Reading, ReadBytesAnswersTheBytesAsTheyAre) {
  const std::string bytes("\0\x01\xff text\r\n", 10);
  put("bin.dat", bytes);
  auto r = fsops::read_bytes(*bridge, kId, "bin.dat", 1000);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(std::string(r->begin(), r->end()), bytes);
}

TEST_F(Reading, ReadBytesCap) {
  put("empty", "");
  put("one", "x");
  put("big", std::string(fsops::kMaxReadBytes + 1, 'a'));
  put("three", std::string(3 * 1048576, 'a'));
  auto empty = fsops::read_bytes(*bridge, kId, "empty", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(fsops::read_bytes(*bridge, kId, "one", 0).error(),
            BridgeError("too_large", "The file is larger than 0 MB."));
  EXPECT_EQ(fsops::read_bytes(*bridge, kId, "big", 30'000'000).error(),
            BridgeError("too_large", "The file is larger than 25 MB."));
  EXPECT_EQ(fsops::read_bytes(*bridge, kId, "three", 2 * 1048576 + 5).error(),
            BridgeError("too_large", "The file is larger than 2 MB."));
  auto exact = fsops::read_bytes(*bridge, kId, "three", 3 * 1048576);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 3u * 1048576);
}

TEST_F(Reading, ReadBytesRefusals) {
  dir("docs");
  put(".env", "SECRET=1");
  EXPECT_EQ(fsops::read_bytes(*bridge, kId, "docs", 10).error(),
            BridgeError("is_folder", "docs is a folder. Use list_folder to see what is in it."));
  EXPECT_EQ(fsops::read_bytes(*bridge, kId, "nope.txt", 10).error().code, std::string_view("not_found"));
  EXPECT_EQ(fsops::read_bytes(*bridge, kId, ".env", 10).error().code, std::string_view("sensitive"));
  EXPECT_EQ(fsops::read_bytes(*bridge, kId, "", 10).error().code, std::string_view("refused"));
  EXPECT_EQ(fsops::read_bytes(*bridge, "ffffffffffffffffffffffffffffffff", "x", 10).error().code,
            std::string_view("no_grant"));
}

// ---- read_text -----------------------------------------------------------------------------------

TEST_F(Reading, ReadTextSizeLimit) {
  put("max.txt", std::string(fsops::kMaxReadBytes, 'a'));
  put("over.txt", std::string(fsops::kMaxReadBytes + 1, 'a'));
  auto ok = fsops::read_text(*bridge, kId, "max.txt", 0, 5);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->text, "aaaaa");
  EXPECT_EQ(ok->total, fsops::kMaxReadBytes);
  EXPECT_EQ(fsops::read_text(*bridge, kId, "over.txt", 0, 5).error(),
            BridgeError("too_large", "The file is larger than 25 MB, which is more than a task can read."));
}

TEST_F(Reading, ReadTextSlicesByCharacter) {
  put("jp.txt", "日本語テキスト");
  struct Case {
    std::uint64_t offset, max;
    const char* text;
    std::uint64_t start, end;
  } cases[] = {
      {0, 0, "日", 0, 1},  // max 0 reads one character
      {2, 3, "語テキ", 2, 5},
      {5, 100, "スト", 5, 7},
      {7, 10, "", 7, 7},   // at the end
      {99, 10, "", 7, 7},  // beyond the end: no error
      {UINT64_MAX, UINT64_MAX, "", 7, 7},
      {1, UINT64_MAX, "本語テキスト", 1, 7},  // start + n saturates
  };
  for (const auto& c : cases) {
    auto r = fsops::read_text(*bridge, kId, "jp.txt", c.offset, c.max);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->text, c.text) << c.offset << "/" << c.max;
    EXPECT_EQ(r->start, c.start);
    EXPECT_EQ(r->end, c.end);
    EXPECT_EQ(r->total, 7u);
    EXPECT_EQ(r->size, 21u);
  }
}

TEST_F(Reading, ReadTextSliceIsAtMost60000Characters) {
  put("long.txt", std::string(70'000, 'x'));
  auto r = fsops::read_text(*bridge, kId, "long.txt", 0, 100'000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text.size(), 60'000u);
  EXPECT_EQ(r->end, 60'000u);
  EXPECT_EQ(r->total, 70'000u);
}

TEST_F(Reading, ReadTextDropsOneByteOrderMark) {
  put("bom.txt", "\xEF\xBB\xBF\xEF\xBB\xBFhé");
  auto r = fsops::read_text(*bridge, kId, "bom.txt", 0, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "\xEF\xBB\xBFhé");  // only the first one is a byte-order mark
  EXPECT_EQ(r->total, 3u);
  EXPECT_EQ(r->size, 9u);
}

TEST_F(Reading, ReadTextReplacesInvalidSequences) {
  put("bad.txt",
      "a\xff"
      "b\xe0\x80"
      "c");
  auto r = fsops::read_text(*bridge, kId, "bad.txt", 0, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "a\uFFFDb\uFFFD\uFFFDc");
  EXPECT_EQ(r->total, 6u);
  auto tail = fsops::read_text(*bridge, kId, "bad.txt", 3, 100);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->text, "\uFFFD\uFFFDc");
}

TEST_F(Reading, ReadTextBinarySniffCoversTheFirst8000Bytes) {
  std::string at_8000(9000, 'a');
  at_8000[7999] = '\0';
  std::string at_8001(9000, 'a');
  at_8001[8000] = '\0';
  put("zero8000.txt", at_8000);
  put("zero8001.txt", at_8001);
  put("short.txt", std::string("ab\0", 3));
  EXPECT_EQ(fsops::read_text(*bridge, kId, "zero8000.txt", 0, 1).error(),
            BridgeError("binary", "This looks like a binary file, which cannot be read as text."));
  EXPECT_EQ(fsops::read_text(*bridge, kId, "short.txt", 0, 1).error().code, std::string_view("binary"));
  auto ok = fsops::read_text(*bridge, kId, "zero8001.txt", 8000, 1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, std::string(1, '\0'));
}

// ---- stat ----------------------------------------------------------------------------------------

TEST_F(Reading, Stat) {
  put("docs/a.txt", "hello");
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("docs/a.txt", (root + "/link").c_str()), 0);

  auto missing = fsops::stat(*bridge, kId, "docs/nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto through_file = fsops::stat(*bridge, kId, "docs/a.txt/x");
  ASSERT_TRUE(through_file);
  EXPECT_FALSE(through_file->has_value());

  for (const char* p : {"", "."}) {
    auto r = fsops::stat(*bridge, kId, p);
    ASSERT_TRUE(r && *r) << p;
    EXPECT_STREQ((*r)->kind, "dir");
  }
  auto file = fsops::stat(*bridge, kId, "docs/a.txt");
  ASSERT_TRUE(file && *file);
  EXPECT_STREQ((*file)->kind, "file");
  EXPECT_EQ((*file)->size, 5u);
  ASSERT_TRUE((*file)->modified_ms.has_value());
  EXPECT_NEAR(static_cast<double>(*(*file)->modified_ms), static_cast<double>(fsops::now_ms()), 60'000.0);

  auto link = fsops::stat(*bridge, kId, "link");
  ASSERT_TRUE(link && *link);
  EXPECT_STREQ((*link)->kind, "file");
  EXPECT_EQ((*link)->size, 5u);

  auto pipe = fsops::stat(*bridge, kId, "pipe");
  ASSERT_TRUE(pipe && *pipe);
  EXPECT_STREQ((*pipe)->kind, "other");

  EXPECT_EQ(fsops::stat(*bridge, kId, "../x").error().code, std::string_view("refused"));
}

TEST_F(Reading, StatBeforeTheEpochHasNoTime) {
  put("old.txt", "x");
  timespec times[2] = {{-86400, 0}, {-86400, 0}};
  if (::utimensat(AT_FDCWD, (root + "/old.txt").c_str(), times, 0) != 0) GTEST_SKIP() << "no times before 1970 here";
  struct stat st {};
  ASSERT_EQ(::stat((root + "/old.txt").c_str(), &st), 0);
  if (st.st_mtim.tv_sec >= 0) GTEST_SKIP() << "the file system clamps times before 1970";
  auto r = fsops::stat(*bridge, kId, "old.txt");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->modified_ms, std::nullopt);
}

// ---- list ----------------------------------------------------------------------------------------

TEST_F(Reading, ListOrdersFoldersFirstThenLowerCasedName) {
  put("b.txt", "bb");
  put("A", "");
  put("a.md", "");
  put("a", "");
  dir("Z");
  auto r = fsops::list(*bridge, kId, "", 1);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_THAT(paths(*r), testing::ElementsAre("Z", "A", "a", "a.md", "b.txt"));
  EXPECT_EQ(r->total, 5u);
  EXPECT_FALSE(r->ceiling);
  EXPECT_TRUE(r->entries[0].dir);
  EXPECT_EQ(r->entries[0].size, std::nullopt);
  EXPECT_EQ(r->entries[0].modified_ms, std::nullopt);
  EXPECT_FALSE(r->entries[4].dir);
  EXPECT_EQ(r->entries[4].size, 2u);
  EXPECT_TRUE(r->entries[4].modified_ms.has_value());
}

TEST_F(Reading, ListDepthAndRelativePaths) {
  put("top/one/two/three/deep.txt", "x");
  put("top/f.txt", "x");
  auto d1 = fsops::list(*bridge, kId, "top", 0);  // 0 counts as 1
  ASSERT_TRUE(d1);
  EXPECT_THAT(paths(*d1), testing::ElementsAre("top/one", "top/f.txt"));
  auto d3 = fsops::list(*bridge, kId, "top", 7);  // above 3 counts as 3
  ASSERT_TRUE(d3);
  EXPECT_THAT(paths(*d3), testing::ElementsAre("top/one", "top/one/two", "top/one/two/three", "top/f.txt"));
  auto max = fsops::list(*bridge, kId, ".", UINT32_MAX);
  ASSERT_TRUE(max);
  EXPECT_THAT(paths(*max), testing::ElementsAre("top", "top/one", "top/one/two", "top/f.txt"));
}

TEST_F(Reading, ListOfAFileIsRefusedWithItsResolvedPath) {
  put("docs/a.txt", "x");
  EXPECT_EQ(fsops::list(*bridge, kId, "docs/./a.txt", 1).error(),
            BridgeError("not_folder", "docs/a.txt is a file, not a folder."));
  EXPECT_EQ(fsops::list(*bridge, kId, "docs/none", 1).error().code, std::string_view("not_found"));
}

TEST_F(Reading, ListLeavesOutClutterAndCountsSecrets) {
  put(".DS_Store", "");
  put("Thumbs.db", "");
  put(".env", "");
  put("server.PEM", "");
  put(".ssh/id_rsa", "");
  put("ok.txt", "");
  auto r = fsops::list(*bridge, kId, "", 3);
  ASSERT_TRUE(r);
  EXPECT_THAT(paths(*r), testing::ElementsAre("ok.txt"));
  EXPECT_EQ(r->total, 1u);
  EXPECT_EQ(r->skipped_sensitive, 3u);  // .env, server.PEM and the .ssh folder (not entered)
}

TEST_F(Reading, ListLinks) {
  put("target.txt", "12345");
  dir("sub");
  put("sub/inner.txt", "x");
  fs::create_directories(tmp / "outside");
  write_file(tmp / "outside/o.txt", "x");
  ASSERT_EQ(::symlink("target.txt", (root + "/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (root + "/to-dir").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "outside/o.txt").c_str(), (root + "/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (root + "/dangling").c_str()), 0);
  dir("keys");
  put("keys/real.key", "k");
  ASSERT_EQ(::symlink("keys/real.key", (root + "/innocent").c_str()), 0);
  auto r = fsops::list(*bridge, kId, "", 2);
  ASSERT_TRUE(r);
  // Folders first (a link by its target), never entering the link to a folder.
  EXPECT_THAT(paths(*r), testing::ElementsAre("keys", "sub", "sub/inner.txt", "to-dir", "target.txt", "to-file"));
  EXPECT_TRUE(r->entries[3].dir);
  EXPECT_EQ(r->entries[3].size, std::nullopt);
  EXPECT_EQ(r->entries[5].size, 5u);
  // keys/real.key itself and the link whose target is that key file.
  EXPECT_EQ(r->skipped_sensitive, 2u);
  EXPECT_EQ(r->total, 6u);
}

TEST_F(Reading, ListKeeps500AndCounts20000) {
  dir("six");
  for (int i = 0; i < 600; ++i) put("six/f" + std::to_string(1000 + i), "");
  auto six = fsops::list(*bridge, kId, "six", 1);
  ASSERT_TRUE(six);
  EXPECT_EQ(six->entries.size(), 500u);
  EXPECT_EQ(six->total, 600u);
  EXPECT_FALSE(six->ceiling);
  EXPECT_EQ(six->entries.front().path, "six/f1000");
  EXPECT_EQ(six->entries.back().path, "six/f1499");

  // 20,000 entries exactly: complete; one more is the ceiling.
  dir("many");
  const std::string many = root + "/many";
  int fd = ::open(many.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 20'000; ++i) {
    int f = ::openat(fd, (std::string("e") += std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
  }
  auto exact = fsops::list(*bridge, kId, "many", 1);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->total, 20'000u);
  EXPECT_FALSE(exact->ceiling);
  int f = ::openat(fd, "zz-extra", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  ::close(f);
  ::close(fd);
  auto over = fsops::list(*bridge, kId, "many", 1);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->total, 20'000u);
  EXPECT_TRUE(over->ceiling);
  EXPECT_EQ(over->entries.size(), 500u);
}

TEST_F(Reading, ListCeilingStopsTheFoldersAbove) {
  // The limit reached inside a subfolder ends the listing: the sibling after it is not counted.
  const std::string big = root + "/a";
  fs::create_directories(big);
  int fd = ::open(big.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 20'000; ++i) {
    int f = ::openat(fd, (std::string("e") += std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
  }
  ::close(fd);
  put("b.txt", "");
  auto r = fsops::list(*bridge, kId, "", 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->total, 20'000u);  // "a" and 19,999 of its entries
  EXPECT_TRUE(r->ceiling);
  for (const auto& e : r->entries) EXPECT_NE(e.path, "b.txt");
}

TEST_F(Reading, ListShowsInvalidNamesReplaced) {
  put("ok\xff.txt", "");
  auto r = fsops::list(*bridge, kId, "", 1);
  ASSERT_TRUE(r);
  EXPECT_THAT(paths(*r), testing::ElementsAre("ok\uFFFD.txt"));
}

}  // namespace
