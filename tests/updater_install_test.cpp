// Installing a verified release archive into the program folder, and the restart into it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>  // environ

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>

#include "shell/relaunch.h"
#include "support/child_process.h"
#include "support/update_fixtures.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// <root>/versions/1.0.31/bin/talvenmir with <root>/current -> versions/1.0.31. The root sits in
// a folder of the test's own, so that what an archive could write beside it is seen there alone.
struct Layout {
  TempDir dir;
  std::string root = fs::canonical(dir.path()).string() + "/app";
  Layout() {
    fs::create_directories(root + "/versions/1.0.31/bin");
    write_file(root + "/versions/1.0.31/bin/talvenmir", "old");
    fs::create_symlink("versions/1.0.31", root + "/current");
  }
  std::string current() const { return fs::read_symlink(root + "/current").string(); }
  std::vector<std::string> versions() const { return names_in(root + "/versions"); }
};

updater::VerifiedFile verified(const Layout& l, const std::vector<std::uint8_t>& archive,
                               const std::string& version = "1.0.32") {
  return verified_file(l.root + "/versions", archive, version);
}

ArchiveEntry program(unsigned mode = 0755) { return {"bin/talvenmir", version_program("1.0.32"), mode}; }

// "d/d/.../": `depth` folders, one inside the other.
std::string nested(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "d/";
  return out;
}

// One record of a tar extended header: "<length> <key>=<value>\n", the length counting itself.
std::string pax(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  std::size_t n = body.size() + 1;
  while (std::to_string(n).size() + body.size() != n) n = std::to_string(n).size() + body.size();
  return std::to_string(n) + body;
}

// An access list of `n` users, as tar writes it into an extended header.
std::string access_list(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + ("user:u" + std::to_string(i) + ":r--");
  return out;
}

TarEntry program_entry() { return {"bin/talvenmir", '0', version_program("1.0.32"), 0755}; }

// The process may open at most `n` descriptors while this lives (0: no change).
class OpenFilesLimit {
 public:
  explicit OpenFilesLimit(rlim_t n) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    if (n == 0) return;
    rlimit lower = saved_;
    lower.rlim_cur = n;
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~OpenFilesLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

}  // namespace

TEST(UpdaterInstall, AValidArchiveBecomesCurrentAndTheOldVersionStays) {
  Layout l;
  auto archive = make_archive({{"./", "", 0755, ArchiveEntry::Dir},
                               {"./bin/", "", 0755, ArchiveEntry::Dir},
                               {"./bin/talvenmir", version_program("1.0.32"), 04777},
                               {"./lib/data.txt", "data", 0666},
                               {"./lib/program", "", 0, ArchiveEntry::Link, "../bin/talvenmir"}});
  // The modes are the archive's (masked), not the umask's.
  const mode_t umask_before = ::umask(077);
  auto dir = updater::install_archive(l.root, verified(l, archive));
  ::umask(umask_before);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, "1.0.32");
  EXPECT_EQ(l.current(), "versions/1.0.32");
  EXPECT_EQ(l.versions(), (std::vector<std::string>{"1.0.31", "1.0.32"}));
  EXPECT_EQ(read_file(l.root + "/current/lib/data.txt"), "data");
  EXPECT_EQ(read_file(l.root + "/versions/1.0.31/bin/talvenmir"), "old");
  struct stat st {};
  ASSERT_EQ(::stat((l.root + "/current/bin/talvenmir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-id bits and others' write are dropped";
  ASSERT_EQ(::stat((l.root + "/current/lib/data.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(fs::exists(l.root + "/.current.new", *std::make_unique<std::error_code>()));

  // The same version again is refused: another copy would crowd out the version to go back to.
  auto again = updater::install_archive(l.root, verified(l, archive));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Talvenmir 1.0.32 is already installed");
  EXPECT_EQ(l.current(), "versions/1.0.32");
  EXPECT_EQ(l.versions(), (std::vector<std::string>{"1.0.31", "1.0.32"}));
}

// The new program must start and say the signed version before it becomes current; otherwise
// the app stays as it was and nothing of the new version is left.
TEST(UpdaterInstall, ANewProgramThatDoesNotStartIsRefused) {
  struct Case {
    const char* name;
    std::string program;
  };
  const Case cases[] = {
      {"exits at once", "#!/bin/sh\nexit 1\n"},
      {"says its version and fails", "#!/bin/sh\necho 1.0.32\nexit 3\n"},
      {"says another version", version_program("1.0.31")},
      {"says more than its version", "#!/bin/sh\necho 1.0.32; echo ready\n"},
      {"needs a display", "#!/bin/sh\n[ -n \"$DISPLAY\" ] && echo 1.0.32\n"},
      {"never answers", "#!/bin/sh\nexec sleep 30\n"},
      {"answers and stays", "#!/bin/sh\necho 1.0.32\nexec sleep 30 >/dev/null\n"},
      {"cannot be run", "\x7f" "ELF not really"},
  };
  ::setenv("DISPLAY", ":99", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    updater::ArchiveLimits limits;
    limits.start_check = std::chrono::milliseconds(400);
    const auto began = std::chrono::steady_clock::now();
    auto r = updater::install_archive(l.root, verified(l, make_archive({{"bin/talvenmir", c.program, 0755}})), limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the new version did not start");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << "the check has a time limit";
    EXPECT_EQ(l.current(), "versions/1.0.31");
    EXPECT_EQ(l.versions(), std::vector<std::string>{"1.0.31"});
  }
  ::unsetenv("DISPLAY");
}

namespace {

// What a stand-in start check was asked, and what it saw of the program folder then.
struct StandInCall {
  std::string program, version, current;
  std::chrono::milliseconds limit{0};
  bool program_is_file = false;
};
StandInCall g_stand_in_call;
std::string g_stand_in_root;
bool g_stand_in_answer = false;

bool stand_in_check(const std::string& program, std::string_view version, std::chrono::milliseconds limit) {
  g_stand_in_call = {program, std::string(version), fs::read_symlink(g_stand_in_root + "/current").string(), limit,
                     fs::is_regular_file(fs::symlink_status(program))};
  return g_stand_in_answer;
}

}  // namespace

// A start check given in the limits takes the place of running the program: it is asked about
// the unpacked program under the signed version, before `current` changes, and its verdict
// stands; the program itself never runs. Left alone, the limits run the program (above).
TEST(UpdaterInstall, AStandInStartCheckIsAskedInsteadOfRunningTheProgram) {
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "answers with the version" : "answers no");
    Layout l;
    const std::string ran = l.root + "/ran";
    const std::string program = "#!/bin/sh\ntouch '" + ran + "'\necho 1.0.32\n";
    updater::ArchiveLimits limits;
    limits.start_check = std::chrono::milliseconds(1234);
    limits.check_start = stand_in_check;
    g_stand_in_root = l.root;
    g_stand_in_answer = answer;
    g_stand_in_call = {};
    auto r = updater::install_archive(l.root, verified(l, make_archive({{"bin/talvenmir", program, 0755}})), limits);
    EXPECT_TRUE(g_stand_in_call.program.starts_with(l.root + "/versions/.incoming-")) << g_stand_in_call.program;
    EXPECT_TRUE(g_stand_in_call.program.ends_with("/bin/talvenmir")) << g_stand_in_call.program;
    EXPECT_TRUE(g_stand_in_call.program_is_file);
    EXPECT_EQ(g_stand_in_call.version, "1.0.32");
    EXPECT_EQ(g_stand_in_call.limit, std::chrono::milliseconds(1234));
    EXPECT_EQ(g_stand_in_call.current, "versions/1.0.31") << "asked before the switch";
    EXPECT_FALSE(fs::exists(ran)) << "the program was run";
    if (answer) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(l.current(), "versions/1.0.32");
      EXPECT_EQ(read_file(l.root + "/current/bin/talvenmir"), program);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "the new version did not start");
      EXPECT_EQ(l.current(), "versions/1.0.31");
      EXPECT_EQ(l.versions(), std::vector<std::string>{"1.0.31"});
    }
  }
}

// A sparse file whose last part is a hole keeps the size it declares: its blocks alone would
// leave it short.
TEST(UpdaterInstall, ASparseFileEndingInAHoleKeepsItsSize) {
  Layout l;
  auto dir = updater::install_archive(
      l.root, verified(l, tar_of({{"bin/talvenmir", '0', version_program("1.0.32"), 0755},
                                  {"bin/sparse", 'S', std::string(512, 's'), 0644, 0, 8192}})));
  ASSERT_TRUE(dir) << dir.error();
  struct stat st {};
  ASSERT_EQ(::stat((l.root + "/versions/1.0.32/bin/sparse").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8192);
  std::ifstream in(l.root + "/versions/1.0.32/bin/sparse", std::ios::binary);
  std::string head(512, '\0');
  in.read(head.data(), 512);
  EXPECT_EQ(head, std::string(512, 's'));
}

TEST(UpdaterInstall, OlderVersionsAndStaleLeftoversArePruned) {
  Layout l;
  fs::create_directories(l.root + "/versions/1.0.29/bin");
  fs::create_directories(l.root + "/versions/.incoming-stale/" + nested(80));
  fs::create_directories(l.root + "/versions/.incoming-fresh");
  fs::create_directories(l.root + "/versions/not a version");
  write_file(l.root + "/versions/notes.txt", "kept");
  const auto hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(l.root + "/versions/.incoming-stale", hours_ago);
  auto archive = make_archive({program()});
  auto dir = [&] {
    OpenFilesLimit limit(64);  // the leftover is deeper than that
    return updater::install_archive(l.root, verified(l, archive));
  }();
  ASSERT_TRUE(dir) << dir.error();
  // The running version and the new one stay; so does an install that may still be unpacking,
  // and whatever is not ours to judge.
  EXPECT_EQ(l.versions(),
            (std::vector<std::string>{".incoming-fresh", "1.0.31", "1.0.32", "not a version", "notes.txt"}));
}

TEST(UpdaterInstall, NothingIsPrunedWhenTheRunningVersionIsUnknown) {
  Layout l;
  fs::remove(l.root + "/current");
  fs::create_directories(l.root + "/versions/1.0.29");
  auto dir = updater::install_archive(l.root, verified(l, make_archive({program()})));
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(l.versions(), (std::vector<std::string>{"1.0.29", "1.0.31", "1.0.32"}));
}

TEST(UpdaterInstall, RefusedArchivesLeaveNothingBehind) {
  std::vector<ArchiveEntry> many;
  many.push_back(program());
  for (int i = 0; i < 20; ++i) many.push_back({"f" + std::to_string(i), "x"});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> archive;
    std::string error;
    updater::ArchiveLimits limits{};
    std::string version = "1.0.32";
    rlim_t open_files = 0;  // the descriptor limit during the install (0: as it is)
  };
  const std::string bomb = "the update archive is larger than the install allows";
  const Case cases[] = {
      {"..", make_archive({program(), {"../x", "escape"}}), "the update archive holds an unsafe name: ../x"},
      {"inner ..", make_archive({program(), {"bin/../../x", "escape"}}),
       "the update archive holds an unsafe name: bin/../../x"},
      {"absolute", make_archive({program(), {"/tmp/abs-x", "escape"}}),
       "the update archive holds an unsafe name: /tmp/abs-x"},
      {"escaping link", make_archive({program(), {"bin/out", "", 0777, ArchiveEntry::Link, "../../../x"}}),
       "the update archive holds a link that leads out: bin/out"},
      {"absolute link", make_archive({program(), {"bin/etc", "", 0777, ArchiveEntry::Link, "/etc"}}),
       "the update archive holds a link that leads out: bin/etc"},
      {"link climbing after a name", make_archive({program(), {"l", "", 0777, ArchiveEntry::Link, "bin/../.."}}),
       "the update archive holds a link that leads out: l"},
      {"through a link", make_archive({{"bin", "", 0777, ArchiveEntry::Link, "."}, {"bin/talvenmir", "x", 0755}}),
       "the update archive could not be unpacked: bin/talvenmir: a part of the way to it is not a folder"},
      {"through a link, from another folder",
       make_archive({program(),
                     {"a/b/c/f1", "x"},
                     {"a/l", "", 0777, ArchiveEntry::Link, "b"},
                     {"x/f", "x"},
                     {"a/l/c/f2", "x"}}),
       "the update archive could not be unpacked: a/l/c/f2: a part of the way to it is not a folder"},
      {"a name twice", make_archive({program(), {"bin/talvenmir", "#!/bin/sh\nevil\n", 0755}}),
       "the update archive could not be unpacked: bin/talvenmir: the name is in the archive twice"},
      {"hardlink", make_archive({program(), {"bin/hard", "", 0644, ArchiveEntry::HardLink, "bin/talvenmir"}}),
       "the update archive holds a hard link: bin/hard"},
      {"fifo", make_archive({program(), {"bin/fifo", "", 0644, ArchiveEntry::Fifo}}),
       "the update archive holds a special file: bin/fifo"},
      {"no program", make_archive({{"bin/other", "x", 0755}}), "the update holds no program bin/talvenmir"},
      {"program not executable", make_archive({program(0644)}), "the update holds no program bin/talvenmir"},
      {"bin a link to a folder inside",
       make_archive({{"real/talvenmir", version_program("1.0.32"), 0755}, {"bin", "", 0777, ArchiveEntry::Link, "real"}}),
       "the update holds no program bin/talvenmir"},
      {"files that are all hole",
       tar_of({{"bin/talvenmir", '0', version_program("1.0.32"), 0755},
               {"hole1", 'S', "", 0644, 0, 3000},
               {"hole2", 'S', "", 0644, 0, 3000}}),
       bomb,
       {100, 4000}},
      {"entries jumping between deep folders",
       [] {
         std::vector<ArchiveEntry> jumps{program()};
         for (int i = 0; i < 30; ++i) {
           jumps.push_back({"a/" + nested(100) + "f" + std::to_string(i), "x"});
           jumps.push_back({"b/" + nested(100) + "f" + std::to_string(i), "x"});
         }
         return make_archive(jumps);
       }(),
       bomb,
       {1000, 1u << 30, 5000}},
      {"program is a link",
       make_archive({{"bin/real", "x", 0755}, {"bin/talvenmir", "", 0777, ArchiveEntry::Link, "real"}}),
       "the update holds no program bin/talvenmir"},
      {"not an archive", bytes_of(std::string(3000, 'z')), "the update is not a release archive"},
      {"empty", bytes_of(std::string()), "the update is not a release archive"},
      {"too many entries", make_archive(many), "the update archive is larger than the install allows", {10, 1u << 30}},
      {"too many bytes",
       make_archive({program(), {"big", std::string(5000, 'b')}}),
       "the update archive is larger than the install allows",
       {100, 4000}},
      {"data under the name \".\"", make_archive({program(), {".", std::string(5000, 'b')}}), bomb, {100, 4000}},
      {"a sparse block past the declared size",
       tar_of({{"bin/talvenmir", '0', "#!/bin/sh\n", 0755},
               {"bin/sparse", 'S', std::string(512, 's'), 0644, 1ull << 40, 1024}}),
       "the update archive is damaged"},
      {"folders deeper than the descriptor limit",
       make_archive({{nested(80) + "f", "x"}}),
       "the update holds no program bin/talvenmir",
       {},
       "1.0.32",
       64},
      {"names beyond their limit",
       make_archive({program(), {"bin/" + std::string(200, 'n'), "x"}, {"bin/" + std::string(200, 'm'), "x"}}),
       bomb,
       [] {
         updater::ArchiveLimits limits;
         limits.max_name_bytes = 300;
         return limits;
       }()},
      {"a link target beyond the names' limit",
       make_archive({program(), {"bin/l", "", 0777, ArchiveEntry::Link, nested(150) + "."}}),
       bomb,
       [] {
         updater::ArchiveLimits limits;
         limits.max_name_bytes = 250;
         return limits;
       }()},
      {"headers beyond their limit",
       make_archive({program(), {"bin/" + std::string(200, 'n'), "x"}, {"bin/" + std::string(200, 'm'), "x"}}),
       bomb,
       [] {
         updater::ArchiveLimits limits;
         limits.max_header_bytes = 3000;
         return limits;
       }()},
      {"a name deeper than the limit, refused before its folders are made",
       make_archive({program(), {nested(300) + "f", "x"}}),
       "the update archive holds a name deeper than the install allows: " + nested(100) + "\u2026",
       {100, 1u << 30, 10}},
      {"a long name, cut in the message",
       make_archive({program(), {"../" + std::string(60000, 'n'), "x"}}),
       "the update archive holds an unsafe name: ../" + std::string(197, 'n') + "\u2026"},
      {"a long name cut where a character starts",
       make_archive({program(), {[] {
                                   std::string name = "../";
                                   for (int i = 0; i < 200; ++i) name += "\u00e9";
                                   return name;
                                 }(),
                                 "x"}}),
       [] {
         std::string shown = "the update archive holds an unsafe name: ../";
         for (int i = 0; i < 98; ++i) shown += "\u00e9";
         return shown + "\u2026";
       }()},
      {"one entry's headers beyond their limit",
       tar_of({program_entry(), {"PaxHeader/f", 'x', pax("comment", std::string(40000, 'c'))}, {"f", '0', "x"}}),
       bomb,
       [] {
         updater::ArchiveLimits limits;
         limits.max_entry_header_bytes = 32 << 10;
         return limits;
       }()},
      {"headers after the last entry",
       [] {
         std::vector<TarEntry> entries{program_entry()};
         for (int i = 0; i < 8; ++i) entries.push_back({"PaxHeader/f", 'g', pax("comment", std::string(900, 'c'))});
         return tar_of(entries);
       }(),
       bomb,
       [] {
         updater::ArchiveLimits limits;
         limits.max_header_bytes = 6000;
         return limits;
       }()},
      {"a sparse map longer than an entry's headers may be",
       tar_of({program_entry(),
               {"PaxHeader/s", 'x',
                pax("GNU.sparse.major", "1") + pax("GNU.sparse.minor", "0") + pax("GNU.sparse.name", "bin/s") +
                    pax("GNU.sparse.realsize", "2")},
               {"GNUSparseFile/s", '0', "99999999\n0\n1\n" + std::string(509, '\0') + "s"}}),
       bomb},
      {"two extended headers for one entry",
       tar_of({program_entry(), {"PaxHeader/f", 'x', pax("path", "a")}, {"PaxHeader/f", 'x', pax("path", "b")},
               {"f", '0', "x"}}),
       "the update archive is damaged"},
      {"a link with data",
       tar_of({program_entry(), {"bin/l", '2', std::string(600, 'l')}, {"f", '0', "x"}}),
       "the update archive is damaged"},
      {"an access list in a header of its own",
       tar_of({program_entry(), {"f", 'A', "user::rw-"}, {"f", '0', "x"}}),
       "the update archive holds a header the install does not read"},
      {"a version that cannot name a folder",
       make_archive({program()}),
       "the version cannot name a folder: ../1",
       {},
       "../1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    auto r = [&] {
      OpenFilesLimit limit(c.open_files);
      return updater::install_archive(l.root, verified(l, c.archive, c.version), c.limits);
    }();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(l.current(), "versions/1.0.31");
    EXPECT_EQ(l.versions(), std::vector<std::string>{"1.0.31"}) << "the staging folder is removed";
    EXPECT_FALSE(fs::exists(l.root + "/x"));
    EXPECT_FALSE(fs::exists(fs::path(l.root).parent_path() / "x"));
  }
  EXPECT_FALSE(fs::exists("/tmp/abs-x"));
}

// Entries of one deep folder open it once, not once per entry: the folder-level limit that stops
// an archive jumping between deep folders leaves them alone.
TEST(UpdaterInstall, ManyFilesInOneDeepFolder) {
  Layout l;
  std::vector<ArchiveEntry> entries{program()};
  for (int i = 0; i < 200; ++i) entries.push_back({nested(100) + "f" + std::to_string(i), "x"});
  updater::ArchiveLimits limits;
  limits.max_folder_steps = 5000;
  auto dir = updater::install_archive(l.root, verified(l, make_archive(entries)), limits);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(read_file(l.root + "/current/" + nested(100) + "f199"), "x");
}

// What a release made with tar's --acls, --xattrs or --sparse carries installs: the access lists
// and extended attributes (which the install never applies, and whose access list of a quarter of
// a megabyte of named users would cost the archive library seconds) are passed over, a sparse file keeps
// its holes, and a name as deep as the limit allows is made.
TEST(UpdaterInstall, WhatTarAddsToAReleaseInstalls) {
  Layout l;
  const std::string deep = nested(255) + "f";
  std::vector<TarEntry> entries{
      {"PaxHeader/t", 'x',
       pax("SCHILY.acl.access", access_list(20000)) + pax("SCHILY.acl.default", access_list(100)) +
           pax("SCHILY.xattr.user.note", "kept?") + pax("LIBARCHIVE.xattr.user.b", "dg==") + pax("atime", "1.5")},
      program_entry(),
      {"PaxHeader/s", 'x',
       pax("GNU.sparse.major", "1") + pax("GNU.sparse.minor", "0") + pax("GNU.sparse.name", "bin/sparse") +
           pax("GNU.sparse.realsize", "8192")},
      {"GNUSparseFile/sparse", '0', "1\n1024\n3\n" + std::string(503, '\0') + "abc"},
      {"PaxHeader/d", 'x', pax("path", deep)},
      {"deep", '0', "x"},
  };
  auto dir = updater::install_archive(l.root, verified(l, tar_of(entries)));
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(read_file(l.root + "/current/bin/talvenmir"), version_program("1.0.32"));
  EXPECT_EQ(read_file(l.root + "/current/bin/sparse"), std::string(1024, '\0') + "abc" + std::string(8192 - 1027, '\0'));
  EXPECT_EQ(read_file(l.root + "/current/" + deep), "x");
}

// Tar blocks of `entries` without the archive's end: what one entry's data can hide.
std::string tar_blocks(const std::vector<TarEntry>& entries) {
  const std::string whole = text_of(tar_of(entries));
  return whole.substr(0, whole.size() - 1024);
}

// The extended header of a sparse file of the 1.0 form, with these records for its format.
TarEntry sparse_header(const std::string& format_records) {
  return {"PaxHeader/s", 'x', format_records + pax("GNU.sparse.name", "bin/s") + pax("GNU.sparse.realsize", "4096")};
}

// Archives the archive library reads differently from a plain reading of the headers: a file
// whose name ends in '/' is taken for a folder and its data for the next headers, and a sparse
// map is read whenever the format records come to 1.0 as the library keeps them (a missing
// minor is 0, a major is cut to 32 bits) and after lines that start with '#'. What those hide
// (an access list of a megabyte, a map of millions of blocks) would cost minutes or gigabytes;
// with the app's own limits each is refused before the library reads it.
TEST(UpdaterInstall, WhatTheArchiveLibraryReadsDifferentlyIsRefused) {
  const std::string damaged = "the update archive is damaged";
  const std::string bomb = "the update archive is larger than the install allows";
  // A map that says it has 300,000 blocks: 1.2 MB of map at least, past one entry's headers.
  const std::string long_map = "300000\n0\n1\n" + std::string(509, '\0') + "s";
  const std::string hidden =
      tar_blocks({{"PaxHeader/a", 'x', pax("SCHILY.acl.access", access_list(20000))}, {"bin/evil", '0', "evil"}});
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string error;
  };
  const Case cases[] = {
      {"a file named h/ with headers in its data", {program_entry(), {"h/", '0', hidden}, {"z", '0', "z"}}, damaged},
      {"a file named h/ by its extended header",
       {program_entry(), {"PaxHeader/h", 'x', pax("path", "h/")}, {"h", '0', hidden}},
       damaged},
      {"a file named h/ by a long name",
       {program_entry(), {"././@LongLink", 'L', std::string("h/\0", 3)}, {"h", '0', hidden}},
       damaged},
      {"a file of an unknown type named h/", {program_entry(), {"h/", '7', hidden}}, damaged},
      {"a sparse major without its minor",
       {program_entry(), sparse_header(pax("GNU.sparse.major", "1")), {"GNUSparseFile/s", '0', long_map}},
       bomb},
      {"a sparse major past 32 bits",
       {program_entry(), sparse_header(pax("GNU.sparse.major", "4294967297") + pax("GNU.sparse.minor", "0")),
        {"GNUSparseFile/s", '0', long_map}},
       bomb},
      {"a negative sparse major",
       {program_entry(), sparse_header(pax("GNU.sparse.major", "-4294967295") + pax("GNU.sparse.minor", "0")),
        {"GNUSparseFile/s", '0', long_map}},
       bomb},
      {"a sparse minor alone",
       {program_entry(), sparse_header(pax("GNU.sparse.minor", "0")), {"GNUSparseFile/s", '0', long_map}},
       bomb},
      {"comment lines before the map's count",
       {program_entry(), sparse_header(pax("GNU.sparse.major", "1") + pax("GNU.sparse.minor", "0")),
        {"GNUSparseFile/s", '0', "#a\n#b\n" + long_map}},
       bomb},
      {"a map's count past 64 bits",
       {program_entry(), sparse_header(pax("GNU.sparse.major", "1") + pax("GNU.sparse.minor", "0")),
        {"GNUSparseFile/s", '0', "99999999999999999999999\n0\n1\n" + std::string(485, '\0') + "s"}},
       bomb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    auto r = updater::install_archive(l.root, verified(l, tar_of(c.entries)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(l.versions(), std::vector<std::string>{"1.0.31"});
  }
}

// A sparse file whose format the library reads as 1.0 from a major alone installs like one
// that names both.
TEST(UpdaterInstall, ASparseMapNamedByItsMajorAloneInstalls) {
  Layout l;
  auto dir = updater::install_archive(
      l.root, verified(l, tar_of({program_entry(), sparse_header(pax("GNU.sparse.major", "1")),
                                  {"GNUSparseFile/s", '0', "#c\n1\n1024\n3\n" + std::string(500, '\0') + "abc"}})));
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(read_file(l.root + "/current/bin/s"), std::string(1024, '\0') + "abc" + std::string(4096 - 1027, '\0'));
}

// 780 files, each at the end of a chain of 255 folders of its own: 198,900 folders from a few
// kilobytes of names. The archive is checked whole before anything is written, so the folders
// it would make are refused before one is made, and an archive whose last entry is bad leaves
// nothing to remove.
std::vector<std::uint8_t> folder_chains(bool bad_last) {
  std::vector<ArchiveEntry> entries{program()};
  for (int i = 0; i < 780; ++i) entries.push_back({"t" + std::to_string(i) + "/" + nested(254) + "f", "x"});
  if (bad_last) entries.push_back({"../x", "x"});
  return make_archive(entries);
}

// The archive file `file` unpacked into `out`, a folder made here, under `limits`.
auto unpack_into(const std::string& file, const std::string& out, const updater::ArchiveLimits& limits) {
  fs::create_directory(out);
  const int archive_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto r = updater::unpack_archive(out_fd, archive_fd, limits);
  ::close(archive_fd);
  ::close(out_fd);
  return r;
}

TEST(UpdaterInstall, FolderChainsAreRefusedBeforeAnyIsMade) {
  for (const bool bad_last : {false, true}) {
    SCOPED_TRACE(bad_last ? "with a bad last entry" : "good");
    Layout l;
    auto r = updater::install_archive(l.root, verified(l, folder_chains(bad_last)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the update archive is larger than the install allows");
    EXPECT_EQ(l.versions(), std::vector<std::string>{"1.0.31"});
  }
  // Allowed as many folders and levels, the archive with a bad last entry is still refused
  // before the first.
  updater::ArchiveLimits limits;
  limits.max_folders = 1u << 20;
  limits.free_folder_steps = limits.max_folder_steps;
  TempDir dir;
  const std::string file = dir / "a.tgz", out = dir / "out";
  write_file(file, text_of(folder_chains(true)));
  auto r = unpack_into(file, out, limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update archive holds an unsafe name: ../x");
  EXPECT_TRUE(fs::is_empty(out));
}

// The folder levels the check counts are those the unpacking will open (from the top again for
// a folder beside the last one): entries each in a new folder beside the last, deep down, are
// refused before the first folder is made, past the limit of levels or, with the app's limits,
// past what the stream read pays for (a few kilobytes per entry, 250 levels each).
TEST(UpdaterInstall, FolderJumpsAreCountedBeforeAnyIsMade) {
  auto jumps = [](int count, int depth) {
    std::vector<ArchiveEntry> out{program()};
    for (int i = 0; i < count; ++i) out.push_back({"a/" + nested(depth) + "s" + std::to_string(i) + "/f", "x"});
    return out;
  };
  updater::ArchiveLimits few_levels;
  few_levels.max_folder_steps = 5000;
  few_levels.free_folder_steps = 1u << 20;
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    updater::ArchiveLimits limits;
  };
  const Case cases[] = {
      {"past the limit of levels", jumps(60, 100), few_levels},
      {"past what the stream pays for", jumps(780, 250), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir / "a.tgz", out = dir / "out";
    write_file(file, text_of(make_archive(c.entries)));
    auto r = unpack_into(file, out, c.limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the update archive is larger than the install allows");
    EXPECT_TRUE(fs::is_empty(out));
  }
}

// A tree whose entries leave a folder for one beside it, as an archiver that does not sort
// writes them, walks more levels than the free ones; its entries pay for them, and it installs,
// as does the jumping archive above once each of its files holds data enough.
TEST(UpdaterInstall, FolderLevelsPaidForByTheStreamInstall) {
  std::vector<ArchiveEntry> tree{program()};
  for (int i = 0; i < 2000; ++i) {
    const std::string folder = "share/icons/hicolor/s" + std::to_string(i) + "/apps/";
    tree.push_back({folder, "", 0755, ArchiveEntry::Dir});
    tree.push_back({folder + "icon", "x"});
  }
  std::vector<ArchiveEntry> paid_jumps{program()};
  for (int i = 0; i < 40; ++i) {
    paid_jumps.push_back({"a/" + nested(250) + "s" + std::to_string(i) + "/f", std::string(70000, 'z')});
  }
  updater::ArchiveLimits few_free;
  few_free.free_folder_steps = 100;
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    updater::ArchiveLimits limits;
    std::string last;
  };
  const Case cases[] = {
      {"a tree of sibling folders", tree, few_free, "share/icons/hicolor/s1999/apps/icon"},
      {"jumps that carry data", paid_jumps, {}, "a/" + nested(250) + "s39/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    auto dir = updater::install_archive(l.root, verified(l, make_archive(c.entries)), c.limits);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(fs::file_size(l.root + "/current/" + c.last), c.entries.back().content.size());
  }
}

// An entry that cannot be written says why.
TEST(UpdaterInstall, ANamePartTooLongIsNamedAsSuch) {
  Layout l;
  const std::string name = "bin/" + std::string(256, 'n');
  auto r = updater::install_archive(l.root, verified(l, make_archive({program(), {name, "x"}})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update archive holds a name with a part longer than the file system allows: " +
                           name.substr(0, 200) + "\u2026");
  EXPECT_EQ(l.versions(), std::vector<std::string>{"1.0.31"});
}

// Reading an entry's name costs the archive library far more than reading as many bytes of data,
// and names compress to almost nothing: an archive of 2300 names of 3.8 kB each (8.8 MB of names
// in a few hundred kB) is refused by the default limits once its names pass them.
TEST(UpdaterInstall, LongNamesHaveALimit) {
  Layout l;
  std::string folder;
  for (int i = 0; i < 19; ++i) folder += std::string(200, 'a' + i) + "/";
  std::vector<ArchiveEntry> entries{program()};
  for (int i = 0; i < 2300; ++i) entries.push_back({folder + std::to_string(i), ""});
  auto r = updater::install_archive(l.root, verified(l, make_archive(entries)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update archive is larger than the install allows");
  EXPECT_EQ(l.versions(), std::vector<std::string>{"1.0.31"});
}

// Only a folder is an installed version: a file or a link under the version's name (whatever
// `current` says) is a leftover, which goes, and the version installs.
TEST(UpdaterInstall, AFileOrALinkUnderTheVersionsNameGoes) {
  struct Case {
    const char* name;
    std::function<void(const Layout&)> make;
  };
  const Case cases[] = {
      {"a file", [](const Layout& l) { write_file(l.root + "/versions/1.0.32", "left over"); }},
      {"an empty file", [](const Layout& l) { write_file(l.root + "/versions/1.0.32", ""); }},
      {"a link to the running version",
       [](const Layout& l) { fs::create_directory_symlink("1.0.31", l.root + "/versions/1.0.32"); }},
      {"a file current points at",
       [](const Layout& l) {
         write_file(l.root + "/versions/1.0.32", "left over");
         fs::remove(l.root + "/current");
         fs::create_symlink("versions/1.0.32", l.root + "/current");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    c.make(l);
    auto dir = updater::install_archive(l.root, verified(l, make_archive({program()})));
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(l.current(), "versions/1.0.32");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(l.root + "/versions/1.0.32")));
    EXPECT_EQ(read_file(l.root + "/current/bin/talvenmir"), version_program("1.0.32"));
    EXPECT_EQ(read_file(l.root + "/versions/1.0.31/bin/talvenmir"), "old");
  }
}

namespace {

updater::SwitchStep g_cut_at = updater::SwitchStep::Rename;

int kill_at(updater::SwitchStep step) {
  if (step == g_cut_at) ::raise(SIGKILL);
  return 0;
}

int no_space_at(updater::SwitchStep step) { return step == g_cut_at ? ENOSPC : 0; }

}  // namespace

// An install cut short at a step of the switch (killed, or out of space) leaves the app as it
// was, and trying the same release again finishes the install; the start of the next instance
// clears what the cut left in versions/.
TEST(UpdaterInstall, ARetryFinishesAnInstallCutShortAtTheSwitch) {
  struct Case {
    const char* name;
    updater::SwitchStep step;
    bool kill;
    std::string error;  // of the failed step
  };
  const Case cases[] = {
      {"killed at the rename", updater::SwitchStep::Rename, true, {}},
      {"killed at the link", updater::SwitchStep::Link, true, {}},
      {"no space at the rename", updater::SwitchStep::Rename, false,
       "the update could not be put in place: the disk ran out of space"},
      {"no space at the link", updater::SwitchStep::Link, false,
       "the new version could not be made current: the disk ran out of space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    std::optional<updater::VerifiedFile> file = verified(l, make_archive({program()}));
    g_cut_at = c.step;
    if (c.kill) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        updater::set_switch_fault(kill_at);
        (void)updater::install_archive(l.root, *file);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      updater::set_switch_fault(no_space_at);
      auto cut = updater::install_archive(l.root, *file);
      updater::set_switch_fault(nullptr);
      ASSERT_FALSE(cut);
      EXPECT_EQ(cut.error(), c.error);
    }
    EXPECT_EQ(l.current(), "versions/1.0.31");

    auto again = updater::install_archive(l.root, *file);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(l.current(), "versions/1.0.32");
    EXPECT_EQ(read_file(l.root + "/current/bin/talvenmir"), version_program("1.0.32"));
    file.reset();
    updater::remove_stale_incoming(l.root);
    EXPECT_EQ(l.versions(), (std::vector<std::string>{"1.0.31", "1.0.32"}));
  }
}

// Staging folders of downloads and installs that never finished go at the next start, whatever
// their age; nothing else in versions/ is touched.
TEST(UpdaterInstall, StaleStagingFoldersGoAtStart) {
  Layout l;
  fs::create_directories(l.root + "/versions/.incoming-download");
  write_file(l.root + "/versions/.incoming-download/release", std::string(4096, 'r'));
  fs::create_directories(l.root + "/versions/.incoming-unpack/" + nested(40));
  write_file(l.root + "/versions/.incoming-note", "a file, not ours");
  fs::create_directories(l.root + "/versions/1.0.29");
  updater::remove_stale_incoming(l.root);
  EXPECT_EQ(l.versions(), (std::vector<std::string>{".incoming-note", "1.0.29", "1.0.31"}));
}

namespace {

std::string g_other_root;

// Another instance of the app starting on the same program folder, half-way through an install.
int another_instance_starts(updater::SwitchStep step) {
  if (step == updater::SwitchStep::Rename) updater::remove_stale_incoming(g_other_root);
  return 0;
}

}  // namespace

// A download or an install in progress holds its staging folder: another instance of the app that
// starts meanwhile on the same program folder (another session of the same user) removes only
// the staging folders nobody holds.
TEST(UpdaterInstall, AnotherInstanceLeavesStagingInUseAlone) {
  Layout l;
  fs::create_directories(l.root + "/versions/.incoming-killed");
  std::optional<updater::StagedFile> download = updater::StagedFile::create(l.root + "/versions").value();
  ASSERT_TRUE(download->append("abc", 3));
  const std::string folder = download->folder();
  updater::remove_stale_incoming(l.root);
  EXPECT_EQ(read_file(folder + "/release"), "abc");
  EXPECT_FALSE(fs::exists(l.root + "/versions/.incoming-killed"));

  // The install's own staging, while a download is staged too.
  g_other_root = l.root;
  updater::set_switch_fault(another_instance_starts);
  auto dir = updater::install_archive(l.root, verified(l, make_archive({program()})));
  updater::set_switch_fault(nullptr);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(l.current(), "versions/1.0.32");
  EXPECT_EQ(read_file(folder + "/release"), "abc");

  // Once the download is gone, its folder is too; nothing held is left behind.
  download.reset();
  EXPECT_EQ(l.versions(), (std::vector<std::string>{"1.0.31", "1.0.32"}));
  updater::remove_stale_incoming(l.root);
  EXPECT_EQ(l.versions(), (std::vector<std::string>{"1.0.31", "1.0.32"}));
}

TEST(UpdaterInstall, VersionTexts) {
  for (const std::string& ok : std::vector<std::string>{"1.0.32", "v1.0.32", "1.0.32-beta+7", std::string(64, '1')}) {
    EXPECT_TRUE(updater::is_folder_version(ok)) << ok;
  }
  for (std::string bad : std::vector<std::string>{"", ".", "..", "1/2", "1 2", "1\n2", std::string(65, '1'),
                                                  std::string("1\0", 2), "é"}) {
    EXPECT_FALSE(updater::is_folder_version(bad)) << bad;
  }
}

TEST(UpdaterInstall, OnlyACopyInTheLayoutUpdatesItself) {
  auto archive = make_archive({program()});
  {
    Layout l;
    auto file = verified(l, archive);
    fs::rename(l.root + "/versions", l.root + "/elsewhere");
    auto r = updater::install_archive(l.root, file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "this copy of Talvenmir cannot update itself");
  }
  if (::geteuid() != 0) {
    Layout l;
    auto file = verified(l, archive);
    fs::permissions(l.root, fs::perms::owner_read | fs::perms::owner_exec);
    auto r = updater::install_archive(l.root, file);
    fs::permissions(l.root, fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "this copy of Talvenmir cannot update itself");
  }
  {
    // Cut at the NUL, the root would be the layout itself.
    Layout l;
    auto file = verified(l, archive);
    auto r = updater::install_archive(l.root + std::string("\0/elsewhere", 11), file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "this copy of Talvenmir cannot update itself");
    EXPECT_EQ(l.current(), "versions/1.0.31");
  }
  // This test program does not run from a program folder.
  updater::LinuxPluginOptions o;
  o.endpoint = "https://127.0.0.1/{{target}}";
  o.target = "linux-x86_64";
  o.pubkey = TestKey::make().pubkey();
  auto plugin = updater::build_linux_plugin(o);
  ASSERT_TRUE(plugin);
  Layout l;
  auto r = (*plugin)->install(updater::Release{}, verified(l, archive));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "this copy of Talvenmir cannot update itself");
}

// A download is staged in a private folder of versions/ that goes with it; with no program
// folder of ours to stage in (none there, or a name the system would read cut short) nothing is
// made.
TEST(UpdaterStaging, AStagedFileAndItsFolderGoTogether) {
  Layout l;
  std::string folder;
  {
    auto staged = updater::StagedFile::create(l.root + "/versions");
    ASSERT_TRUE(staged) << staged.error();
    folder = staged->folder();
    ASSERT_TRUE(staged->append("abc", 3));
    EXPECT_EQ(fs::path(folder).parent_path(), fs::path(l.root + "/versions"));
    EXPECT_TRUE(fs::path(folder).filename().string().starts_with(".incoming-")) << folder;
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_EQ(read_file(folder + "/release"), "abc");
  }
  EXPECT_FALSE(fs::exists(folder));
  for (const std::string& dir : {l.root + "/missing", l.root + "/versions" + std::string("\0/x", 3)}) {
    auto staged = updater::StagedFile::create(dir);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), "this copy of Talvenmir cannot update itself");
  }
  EXPECT_EQ(l.versions(), std::vector<std::string>{"1.0.31"});
  EXPECT_FALSE(fs::exists(l.root + "/missing"));
}

TEST(UpdaterInstall, LayoutRoots) {
  using shell::relaunch::layout_root_of;
  EXPECT_EQ(layout_root_of("/home/u/.local/lib/talvenmir/versions/1.0.31/bin/talvenmir"),
            "/home/u/.local/lib/talvenmir");
  EXPECT_EQ(layout_root_of("/versions/1/bin/talvenmir"), "/");
  EXPECT_EQ(layout_root_of("/usr/bin/talvenmir"), std::nullopt);
  EXPECT_EQ(layout_root_of("/opt/versions/../bin/talvenmir"), std::nullopt);
  EXPECT_EQ(layout_root_of("/opt/versions/1/bin/talvenmir-ipc"), std::nullopt);
  EXPECT_EQ(layout_root_of("relative/versions/1/bin/talvenmir"), std::nullopt);
}

// A program in the layout installs the release and restarts into it: the same process, no
// arguments, signals unblocked, no descriptor it had left open.
TEST(UpdaterInstall, RestartsIntoTheNewVersion) {
  Layout l;
  const std::string marker = l.dir / "marker";
  const std::string self = l.root + "/versions/1.0.31/bin/talvenmir";
  fs::copy_file(TALVENMIR_RESTART_PROBE, self, fs::copy_options::overwrite_existing);
  fs::permissions(self, fs::perms::owner_all);
  auto archive = make_archive({{"bin/talvenmir", marker_program(marker), 0755}});
  TestKey key = TestKey::make();
  write_file(l.dir / "a.tgz", text_of(archive));
  write_file(l.dir / "a.minisig", key.sign(archive, "timestamp:1\tversion:1.0.32"));
  const std::string log = l.dir / "probe.log";

  std::vector<std::string> args = {self, l.dir / "a.tgz", l.dir / "a.minisig", key.pubkey(), "1.0.32"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(log);

  EXPECT_EQ(l.current(), "versions/1.0.32");
  EXPECT_TRUE(fs::exists(l.root + "/versions/1.0.31/bin/talvenmir"));
  const std::string seen = read_file(marker);
  EXPECT_NE(seen.find("pid " + std::to_string(pid) + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("args 0:\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("SigBlk: 0000000000000000\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(" 9 -> "), std::string::npos) << seen;
  EXPECT_EQ(seen.find("socket:"), std::string::npos) << seen;
}
