// The search body: its refusals, the walk's filter and order, the per-file rules and the limits.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "confine.h"
#include "fsops.h"
#include "support/fixtures.h"
#include "util/text.h"

using confine::Bridge;
using confine::GrantedFolder;
using confine::GrantMap;

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";

class Search : public testing::Test {
 protected:
  void SetUp() override { grant(tmp / "root"); }

  void grant(const std::string& path) {
    root = path;
    fs::create_directories(root);
    struct stat st {};
    ASSERT_EQ(::lstat(root.c_str(), &st), 0);
    folder = *confine::check_folder(root);
    GrantMap grants{{kId, testing_support::grant_of(root, "root")}};
    bridge = std::make_unique<Bridge>(tmp / "data/grants.json", grants, tmp / "data/undo", fsops::journal_folder);
  }

  void put(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    write_file(root + "/" + rel, content);
  }

  fsops::SearchResult run(const std::string& query, std::optional<std::string> glob = std::nullopt,
                          const fsops::SearchBounds& bounds = {}) {
    auto r = fsops::search_folder(folder, query, glob, bounds);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : fsops::SearchResult{};
  }

  TempDir tmp;
  std::string root;
  GrantedFolder folder;
  std::unique_ptr<Bridge> bridge;
};

// ---- refusals ------------------------------------------------------------------------------------

TEST_F(Search, QueryLengthIsCheckedBeforeTheGrant) {
  const std::string long_query(501, 'x');
  EXPECT_EQ(fsops::search(*bridge, "unknown", long_query, std::nullopt).error(),
            BridgeError("refused", "The query is too long."));
  // Counted in characters: 500 two-byte characters are allowed.
  std::string five_hundred;
  for (int i = 0; i < 500; ++i) five_hundred += "é";
  EXPECT_TRUE(fsops::search(*bridge, kId, five_hundred, std::nullopt).has_value());
  EXPECT_EQ(fsops::search(*bridge, "unknown", five_hundred, std::nullopt).error().code, std::string_view("no_grant"));
  EXPECT_EQ(fsops::search(*bridge, "unknown", "  ", std::nullopt).error().code, std::string_view("no_grant"));
}

TEST_F(Search, RefusalsInOrder) {
  const BridgeError no_query("refused", "The search needs a query.");
  const BridgeError relative("refused", "The glob must be relative to the chosen folder and use /.");
  const BridgeError invalid("refused", "The glob is not valid.");
  struct Case {
    const char* query;
    std::optional<std::string> glob;
    BridgeError error;
  } cases[] = {
      {"", std::nullopt, no_query},
      {"  \t ", std::nullopt, no_query},
      {"\u3000", "/etc/*", no_query},
      {"x", "/etc/*", relative},
      {"x", "../x", relative},
      {"x", "a/../b", relative},
      {"x", "a\\b", relative},
      {"x", " /a", relative},
      {"x", "[", invalid},
      {"x", "{a,b", invalid},
      {"x", "[z-a]", invalid},
      {"x", "a}", invalid},
  };
  for (const auto& c : cases) {
    auto r = fsops::search(*bridge, kId, c.query, c.glob);
    ASSERT_FALSE(r) << c.query << " " << c.glob.value_or("(none)");
    EXPECT_EQ(r.error(), c.error) << c.query << " " << c.glob.value_or("(none)");
  }
}

// ---- matching ------------------------------------------------------------------------------------

TEST_F(Search, QueryIsPlainTextMatchedLowerCased) {
  put("a.txt", "see README\nReadMe first\nreadme.md\nnothing\nread me\n[a-z]+ literal\n");
  auto r = run("README");
  EXPECT_THAT(r.hits, ElementsAre("a.txt:1: see README", "a.txt:2: ReadMe first", "a.txt:3: readme.md"));
  EXPECT_THAT(run("[A-Z]+").hits, ElementsAre("a.txt:6: [a-z]+ literal"));
  EXPECT_FALSE(r.more);
}

TEST_F(Search, LeadingWhiteSpaceOfTheQueryCounts) {
  put("a.txt", "foo\n x foo\nafoo\n");
  EXPECT_THAT(run(" foo").hits, ElementsAre("a.txt:2: x foo"));
}

TEST_F(Search, HitTextIsTrimmedAndCut) {
  put("docs/a.md", "one\ntwo\n  Hello world  \n");
  EXPECT_THAT(run("hello").hits, ElementsAre("docs/a.md:3: Hello world"));

  std::string line = "x";
  for (int i = 0; i < 299; ++i) line += "é";
  put("long.txt", "\t" + line + "\n");
  auto r = run("xé");
  ASSERT_EQ(r.hits.size(), 1u);
  std::string expected = "long.txt:1: x";
  for (int i = 0; i < 199; ++i) expected += "é";
  EXPECT_EQ(r.hits[0], expected);
}

TEST_F(Search, WindowsLineEnds) {
  put("w.txt", "a\r\nb match\r\n\r\nmatch again\r\r\nlast match");
  EXPECT_THAT(run("match").hits, ElementsAre("w.txt:2: b match", "w.txt:4: match again", "w.txt:5: last match"));
  // Only one "\r" is removed from a line, and a match may not use that one.
  put("w.txt", "ax\r\nbx\r\r\n");
  EXPECT_THAT(run("x\r").hits, ElementsAre("w.txt:2: bx"));
}

TEST_F(Search, OneHitPerLine) {
  put("a.txt", "foo foo foo\nbar\nfoo");
  EXPECT_THAT(run("foo").hits, ElementsAre("a.txt:1: foo foo foo", "a.txt:3: foo"));
}

TEST_F(Search, NonAsciiLinesAreLowerCasedInFull) {
  // U+0130 lower-cases to two characters (three bytes): the lines after it keep their numbers
  // and their own text.
  put("u.txt", "İstanbul\nfoo bar\nİİİ foo\nKELVIN \u212A\nÉTÉ\n");
  EXPECT_THAT(run("foo").hits, ElementsAre("u.txt:2: foo bar", "u.txt:3: İİİ foo"));
  EXPECT_THAT(run("été").hits, ElementsAre("u.txt:5: ÉTÉ"));
  EXPECT_THAT(run("i\u0307stanbul").hits, ElementsAre("u.txt:1: İstanbul"));
  EXPECT_THAT(run("kelvin k").hits, ElementsAre("u.txt:4: KELVIN \u212A"));
}

TEST_F(Search, InvalidUtf8IsReplaced) {
  put("bad.txt", "caf\xe9 match\n");
  EXPECT_THAT(run("match").hits, ElementsAre("bad.txt:1: caf\uFFFD match"));
  // A bad byte after a line whose lower-cased form is longer: the lines stay in step.
  put("bad.txt", "İİ match\nok\ncaf\xe9 match\nMATCH \xff\xfe end");
  EXPECT_THAT(run("match").hits,
              ElementsAre("bad.txt:1: İİ match", "bad.txt:3: caf\uFFFD match", "bad.txt:4: MATCH \uFFFD\uFFFD end"));
}

TEST_F(Search, ANewlineInTheQueryMatchesNothing) {
  put("a.txt", "a\nb\n");
  EXPECT_TRUE(run("a\nb").hits.empty());
}

// ---- glob ----------------------------------------------------------------------------------------

TEST_F(Search, GlobTargets) {
  put("notes.md", "hit");
  put("docs/a.md", "hit");
  put("docs/deep/b.md", "hit");
  put("docs/c.txt", "hit");
  struct Case {
    std::optional<std::string> glob;
    std::vector<std::string> files;
  } cases[] = {
      {"*.md", {"docs/a.md", "docs/deep/b.md", "notes.md"}},
      {"docs/*.md", {"docs/a.md"}},
      {"**/*.md", {"docs/a.md", "docs/deep/b.md", "notes.md"}},
      {"*.MD", {"docs/a.md", "docs/deep/b.md", "notes.md"}},
      {"  *.txt ", {"docs/c.txt"}},
      {"   ", {"docs/a.md", "docs/c.txt", "docs/deep/b.md", "notes.md"}},
      {std::nullopt, {"docs/a.md", "docs/c.txt", "docs/deep/b.md", "notes.md"}},
      {"docs/**", {"docs/a.md", "docs/c.txt", "docs/deep/b.md"}},
      {"*.{md,txt}", {"docs/a.md", "docs/c.txt", "docs/deep/b.md", "notes.md"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> files;
    for (const auto& h : run("hit", c.glob).hits) files.push_back(h.substr(0, h.find(':')));
    EXPECT_EQ(files, c.files) << c.glob.value_or("(none)");
  }
}

// ---- kinds and files -----------------------------------------------------------------------------

TEST_F(Search, DocumentsAreCountedOtherKindsPassedOver) {
  for (const char* f : {"a.pdf", "b.docx", "c.png", "d.zip", "e.xls", "f.doc", "g.txt", "Makefile"}) put(f, "needle");
  auto r = run("needle");
  EXPECT_THAT(r.hits, ElementsAre("Makefile:1: needle", "g.txt:1: needle"));
  EXPECT_EQ(r.skipped_docs, 2u);
  EXPECT_THAT(r.doc_paths, ElementsAre("a.pdf", "b.docx"));
  // Only documents that match the glob are counted.
  auto only_pdf = run("needle", "*.pdf");
  EXPECT_EQ(only_pdf.skipped_docs, 1u);
  EXPECT_TRUE(only_pdf.hits.empty());
}

TEST_F(Search, DocPathsKeepTheFirst200) {
  for (int i = 0; i < 205; ++i) put("d/" + std::to_string(1000 + i) + ".pdf", "");
  auto r = run("x");
  EXPECT_EQ(r.skipped_docs, 205u);
  ASSERT_EQ(r.doc_paths.size(), 200u);
  EXPECT_EQ(r.doc_paths.front(), "d/1000.pdf");
  EXPECT_EQ(r.doc_paths.back(), "d/1199.pdf");
}

TEST_F(Search, BinaryAndOversizedFilesAreSilentlyLeftOut) {
  std::string binary = "needle\n" + std::string(9000, 'a');
  binary[7990] = '\0';
  put("bin.txt", binary);
  std::string late_zero = "needle\n" + std::string(8000, 'a');
  late_zero[8000] = '\0';
  put("late.txt", late_zero);
  std::string exact(fsops::kMaxSearchFileBytes - 7, 'a');
  put("exact.txt", exact + "\nneedle");
  put("over.txt", exact + "\nneedle!");
  auto r = run("needle");
  EXPECT_THAT(r.hits, ElementsAre("exact.txt:2: needle", "late.txt:1: needle"));
  EXPECT_EQ(r.skipped_docs, 0u);
  EXPECT_EQ(r.skipped_sensitive, 0u);
}

TEST_F(Search, EmptyFilesAndEmptyLastLines) {
  put("empty.txt", "");
  put("nl.txt", "x\n");
  EXPECT_THAT(run("x").hits, ElementsAre("nl.txt:1: x"));
}

// ---- the walk ------------------------------------------------------------------------------------

TEST_F(Search, ByteOrderDepthFirst) {
  put("a.md", "hit");
  put("B.md", "hit");
  put("a/x.md", "hit");
  put("_.md", "hit");
  EXPECT_THAT(run("hit").hits, ElementsAre("B.md:1: hit", "_.md:1: hit", "a/x.md:1: hit", "a.md:1: hit"));
}

TEST_F(Search, SkippedFoldersAndIgnoredNames) {
  for (const char* f : {".git/config", "node_modules/x/y.js", "Node_Modules/z.js", ".svn/a", ".HG/b", "src/.git/c",
                        ".DS_Store", "sub/Thumbs.db"}) {
    put(f, "hit");
  }
  put("src/.gitignore", "hit");
  put("file/.hg", "hit");  // a file of a skipped folder's name is searched
  EXPECT_THAT(run("hit").hits, ElementsAre("file/.hg:1: hit", "src/.gitignore:1: hit"));
}

TEST_F(Search, AFileNamedGitIsSearched) {
  put(".git", "hit");
  EXPECT_THAT(run("hit").hits, ElementsAre(".git:1: hit"));
}

TEST_F(Search, SensitiveEntriesAreCountedAndNotEntered) {
  put(".env", "hit");
  put("prod.env", "hit");
  put(".ssh/config", "hit");
  put(".ssh/more/deep", "hit");
  put("keys/id_rsa.pub", "hit");
  auto r = run("hit");
  EXPECT_THAT(r.hits, ElementsAre("prod.env:1: hit"));
  EXPECT_EQ(r.skipped_sensitive, 3u);  // .env, the .ssh folder once, id_rsa.pub
}

TEST_F(Search, AGrantedFolderWithASkippedOrIgnoredNameGivesNothing) {
  for (const char* name : {"node_modules", ".Git", "desktop.ini"}) {
    grant(tmp / name);
    put("a.txt", "hit");
    auto r = run("hit");
    EXPECT_TRUE(r.hits.empty()) << name;
    EXPECT_EQ(r.skipped_sensitive, 0u);
  }
  grant(tmp / ".aws");
  put("a.txt", "hit");
  auto secret = run("hit");
  EXPECT_TRUE(secret.hits.empty());
  EXPECT_EQ(secret.skipped_sensitive, 1u);
}

TEST_F(Search, LinksAreNotFollowed) {
  put("real/t.txt", "hit");
  ASSERT_EQ(::symlink("real/t.txt", (root + "/a-link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("real", (root + "/a-dir").c_str()), 0);
  EXPECT_THAT(run("hit").hits, ElementsAre("real/t.txt:1: hit"));
}

// ---- limits --------------------------------------------------------------------------------------

TEST_F(Search, HundredHitsThenMore) {
  std::string hundred, hundred_one;
  for (int i = 0; i < 100; ++i) hundred += "hit\n";
  put("a.txt", hundred);
  auto exact = run("hit");
  EXPECT_EQ(exact.hits.size(), 100u);
  EXPECT_FALSE(exact.more);
  put("b.txt", "hit\nhit\n");
  put("c.txt", "hit\n");
  auto more = run("hit");
  EXPECT_EQ(more.hits.size(), 100u);
  EXPECT_TRUE(more.more);
  EXPECT_EQ(more.hits.back(), "a.txt:100: hit");
}

TEST_F(Search, MoreStopsTheWholeSearch) {
  std::string lines;
  for (int i = 0; i < 101; ++i) lines += "hit\n";
  put("a.txt", lines);
  put("b.pdf", "");
  auto r = run("hit");
  EXPECT_TRUE(r.more);
  EXPECT_EQ(r.skipped_docs, 0u);  // b.pdf comes after the stop
}

TEST_F(Search, FileLimitEndsTheWalkWithoutMore) {
  for (int i = 0; i < 5; ++i) put((std::string("f") += std::to_string(i)) + ".txt", "hit");
  put("doc.pdf", "");
  fsops::SearchBounds bounds;
  bounds.max_files = 3;
  auto r = run("hit", std::nullopt, bounds);
  EXPECT_THAT(r.hits, ElementsAre("f0.txt:1: hit", "f1.txt:1: hit", "f2.txt:1: hit"));
  EXPECT_FALSE(r.more);
  EXPECT_EQ(r.skipped_docs, 1u);  // documents are not examined files: doc.pdf sorts first
}

TEST_F(Search, TimeLimitEndsTheWalkWithoutMore) {
  for (int i = 0; i < 20; ++i) put((std::string("f") += std::to_string(10 + i)) + ".txt", "hit");
  fsops::SearchBounds bounds;
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
  // Every look at the clock moves it one second on: the root and each file take one look
  // before the file (twice for a regular file), so the walk ends after a few files.
  bounds.now = [clock] { return *clock += std::chrono::seconds(1); };
  auto r = run("hit", std::nullopt, bounds);
  EXPECT_THAT(r.hits, ElementsAre("f10.txt:1: hit", "f11.txt:1: hit", "f12.txt:1: hit"));
  EXPECT_FALSE(r.more);
}

// ---- threads -------------------------------------------------------------------------------------

// Trees where the walk ends early or passes over files for every reason it has; the answer of
// several threads must be the one-thread answer, counts and document paths included.
TEST_F(Search, ThreadsAnswerAsOneThreadDoes) {
  auto tree = [this](int files, int hits_each) {
    for (int i = 0; i < files; ++i) {
      const std::string n = std::to_string(100 + i);
      // Ten files a folder, named by the first two digits.
      const std::string dir = std::string("d").append(n, 0, 2) + "/";
      std::string text;
      for (int k = 0; k < 40; ++k)
        text += (k % (40 / std::max(hits_each, 1)) == 0 && hits_each > 0) ? "a Hit\n" : "filler\n";
      put(dir + "f" + n + ".txt", text);
      if (i % 7 == 0) put(dir + "doc" + n + ".pdf", "");
      if (i % 11 == 0) put(dir + "bin" + n + ".txt", std::string("hit\0hit\n", 8));
      if (i % 13 == 0) put(dir + ".env", "hit");
      if (i % 5 == 0) {
        ::symlink(("f" + n + ".txt").c_str(), (root + "/" + dir + "link" + n + ".txt").c_str());
      }
      if (i % 9 == 0) {
        put(dir + "locked" + n + ".txt", "hit\n");
        ::chmod((root + "/" + dir + "locked" + n + ".txt").c_str(), 0);
      }
    }
  };
  struct Case {
    const char* name;
    int files, hits_each;
    std::uint64_t max_files;
    int clock_steps;  // looks at the clock before the walk runs out of time; 0 for a real clock
  } cases[] = {
      {"hit limit reached", 60, 4, 5000, 0}, {"hit limit reached exactly", 25, 4, 5000, 0},
      {"file limit reached", 60, 1, 17, 0},  {"time limit reached", 60, 1, 5000, 45},
      {"everything read", 60, 1, 5000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    grant(root);
    tree(c.files, c.hits_each);
    auto answer = [&](unsigned threads) {
      fsops::SearchBounds bounds;
      bounds.threads = threads;
      bounds.max_files = c.max_files;
      if (c.clock_steps > 0) {
        auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
        bounds.now = [clock] { return *clock += std::chrono::seconds(1); };
        bounds.max_time = std::chrono::seconds(c.clock_steps);
      }
      return run("hit", std::nullopt, bounds);
    };
    const fsops::SearchResult one = answer(1);
    EXPECT_FALSE(one.hits.empty());
    for (unsigned threads : {2u, 4u, 8u, 0u}) {
      for (int round = 0; round < 3; ++round) {
        const fsops::SearchResult many = answer(threads);
        EXPECT_EQ(many.hits, one.hits) << threads;
        EXPECT_EQ(many.more, one.more) << threads;
        EXPECT_EQ(many.skipped_docs, one.skipped_docs) << threads;
        EXPECT_EQ(many.skipped_sensitive, one.skipped_sensitive) << threads;
        EXPECT_EQ(many.doc_paths, one.doc_paths) << threads;
      }
    }
  }
}

// The scan finds an ASCII query in the bytes with letters in either case and lower-cases only
// lines with KELVIN SIGN or CAPITAL I WITH DOT ABOVE: no other character may lower-case to
// anything holding ASCII.
TEST(SearchLowerCasing, OnlyTwoCharactersLowerCaseToAscii) {
  std::vector<char32_t> found;
  std::string chunk;
  std::vector<char32_t> in_chunk;
  auto check = [&] {
    const std::string lower = text::to_lower(chunk);
    const bool ascii_other_than_space = std::any_of(
        lower.begin(), lower.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != ' '; });
    if (ascii_other_than_space) {
      for (char32_t c : in_chunk) {
        std::string one;
        text::append_utf8(one, c);
        const std::string l = text::to_lower(one);
        if (std::any_of(l.begin(), l.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; })) {
          found.push_back(c);
        }
      }
    }
    chunk.clear();
    in_chunk.clear();
  };
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    text::append_utf8(chunk, c);
    chunk += ' ';
    in_chunk.push_back(c);
    if (in_chunk.size() == 512) check();
  }
  check();
  EXPECT_THAT(found, ElementsAre(char32_t{0x0130}, char32_t{0x212A}));
}

TEST_F(Search, CharactersThatLowerCaseToAsciiAreFound) {
  put("k.txt", "300 \u212A\nX\u0130X\nplain\n");
  EXPECT_THAT(run("300 k").hits, ElementsAre("k.txt:1: 300 \u212A"));
  EXPECT_THAT(run("xi").hits, ElementsAre("k.txt:2: X\u0130X"));
  EXPECT_THAT(run("i").hits, ElementsAre("k.txt:2: X\u0130X", "k.txt:3: plain"));
}

}  // namespace
