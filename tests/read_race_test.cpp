// A folder swapped for a link to somewhere outside the grant while the reading commands run: the
// granted folder itself, or a folder in the middle of the path, exchanged in a loop with a link
// (renameat2 RENAME_EXCHANGE). Whatever the timing, no answer names, measures, reads or hands
// the desktop anything outside the granted folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/write_fixture.h"

using confine::Bridge;

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Every file inside holds this; its twin outside holds something of another length.
const std::string kInside = "inside needle";
const std::string kOutside = "outside needle, longer";

enum class Swap { granted_folder, middle_folder };

struct Case {
  const char* name;
  Swap swap;
  // One call; an empty text when the answer shows nothing of the outside, else what it showed.
  std::function<std::string(const Bridge&, const std::string& folder_path)> call;
};

// The same names inside and outside, so a walk led outside finds what it looks for.
void make_tree(const fs::path& top, const std::string& content, bool outside) {
  fs::create_directories(top / "sub/inner");
  for (const char* dir : {"", "sub", "sub/inner"}) {
    write_file(top / dir / "f.txt", content);
    if (outside) write_file(top / dir / "outside-only.txt", content);
  }
}

// The path a command is given: deep for a middle-folder swap, so the walk crosses "sub".
std::string file_for(Swap s) { return s == Swap::middle_folder ? "sub/inner/f.txt" : "f.txt"; }

// What read_bytes gave when it was not the file inside the grant; "" otherwise.
std::string bytes_not_inside(const Bridge& b, Swap s) {
  auto r = fsops::read_bytes(b, kProj, file_for(s), 100);
  if (!r) return "";
  std::string got(r->begin(), r->end());
  return got != kInside ? got : "";
}

// A search hit in a file that lies outside the grant; "" when there is none.
std::string hit_outside(const Bridge& b) {
  auto r = fsops::search(b, kProj, "needle", std::nullopt);
  if (r)
    for (const auto& h : r->hits)
      if (h.find("outside") != std::string::npos) return h;
  return "";
}

std::string shows_outside_listing(const Result<fsops::ListResult>& r) {
  if (!r) return {};
  for (const auto& e : r->entries) {
    if (e.path.find("outside-only") != std::string::npos) return e.path;
    if (!e.dir && e.size != kInside.size()) return e.path + " of " + std::to_string(e.size.value_or(0)) + " bytes";
  }
  return {};
}

// A path handed to the desktop is read back from the descriptor of what was resolved: it names
// the granted folder wherever that folder lies at that moment, which during the swap of the
// granted folder is half the time under the link's name.
std::string handed_outside(const Result<std::string>& r, const std::string& folder_path) {
  if (!r || confine::lies_in(*r, folder_path) || confine::lies_in(*r, folder_path + "-swap")) return {};
  return *r;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReadRace : public WriteFixture, public testing::WithParamInterface<Case> {};

}  // namespace

TEST_P(ReadRace, NothingOutsideTheGrantIsShown) {
  const Case& c = GetParam();
  make_tree(proj.path, kInside, false);
  make_tree(tmp / "outside", kOutside, true);
  const std::string real = c.swap == Swap::granted_folder ? tmp / "proj" : in("sub");
  const std::string link = real + "-swap";
  fs::create_symlink(c.swap == Swap::granted_folder ? tmp / "outside" : tmp / "outside/sub", link);
  if (::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) {
    GTEST_SKIP() << "this file system cannot exchange names";
  }
  ASSERT_EQ(::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) continue;
      std::this_thread::sleep_for(std::chrono::microseconds(30));
      while (::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) {
      }
      swaps.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(30));
    }
  });

  // At most 3,000 calls, and no more than two seconds of them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int calls = 0;
  std::vector<std::string> shown;
  for (; calls < 3000 && std::chrono::steady_clock::now() < until; ++calls) {
    std::string s = c.call(*bridge, proj.path);
    if (!s.empty()) shown.push_back(std::move(s));
  }
  stop = true;
  swapper.join();

  EXPECT_GT(swaps.load(), 0);
  EXPECT_TRUE(shown.empty()) << shown.size() << " of " << calls << " calls showed the outside, e.g. " << shown.front();
  // The tree ends as it began, and the commands still work on it.
  ASSERT_TRUE(fs::is_directory(real) && !fs::is_symlink(real));
  auto bytes = fsops::read_bytes(*bridge, kProj, file_for(c.swap), 1 << 20);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), kInside);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ReadRace,
    testing::ValuesIn(std::vector<Case>{
        {"ListGrantedFolder", Swap::granted_folder,
         [](const Bridge& b, const std::string&) { return shows_outside_listing(fsops::list(b, kProj, ".", 1)); }},
        {"ListMiddleFolder", Swap::middle_folder,
         [](const Bridge& b, const std::string&) { return shows_outside_listing(fsops::list(b, kProj, ".", 3)); }},
        {"StatGrantedFolder", Swap::granted_folder,
         [](const Bridge& b, const std::string&) -> std::string {
           auto r = fsops::stat(b, kProj, file_for(Swap::granted_folder));
           return r && *r && (*r)->size != kInside.size() ? "a size of " + std::to_string((*r)->size) : "";
         }},
        {"StatMiddleFolder", Swap::middle_folder,
         [](const Bridge& b, const std::string&) -> std::string {
           auto r = fsops::stat(b, kProj, file_for(Swap::middle_folder));
           return r && *r && (*r)->size != kInside.size() ? "a size of " + std::to_string((*r)->size) : "";
         }},
        {"OpenGrantedFolder", Swap::granted_folder,
         [](const Bridge& b, const std::string& folder) {
           return handed_outside(fsops::open(b, kProj, file_for(Swap::granted_folder)), folder);
         }},
        // A name that exists only outside: any answer at all came from a walk led outside.
        {"OpenMiddleFolder", Swap::middle_folder,
         [](const Bridge& b, const std::string&) {
           return fsops::open(b, kProj, "sub/inner/outside-only.txt").value_or("");
         }},
        {"RevealGrantedFolder", Swap::granted_folder,
         [](const Bridge& b, const std::string& folder) {
           return handed_outside(fsops::reveal(b, kProj, file_for(Swap::granted_folder)), folder);
         }},
        {"RevealGrantedFolderItself", Swap::granted_folder,
         [](const Bridge& b, const std::string& folder) {
           return handed_outside(fsops::reveal(b, kProj, "."), folder);
         }},
        {"RevealMiddleFolder", Swap::middle_folder,
         [](const Bridge& b, const std::string&) {
           return fsops::reveal(b, kProj, "sub/inner/outside-only.txt").value_or("");
         }},
        {"ReadTextGrantedFolder", Swap::granted_folder,
         [](const Bridge& b, const std::string&) -> std::string {
           auto r = fsops::read_text(b, kProj, file_for(Swap::granted_folder), 0, 100);
           return r && r->text != kInside ? r->text : "";
         }},
        {"ReadTextMiddleFolder", Swap::middle_folder,
         [](const Bridge& b, const std::string&) -> std::string {
           auto r = fsops::read_text(b, kProj, file_for(Swap::middle_folder), 0, 100);
           return r && r->text != kInside ? r->text : "";
         }},
        {"ReadBytesGrantedFolder", Swap::granted_folder,
         [](const Bridge& b, const std::string&) { return bytes_not_inside(b, Swap::granted_folder); }},
        {"ReadBytesMiddleFolder", Swap::middle_folder,
         [](const Bridge& b, const std::string&) { return bytes_not_inside(b, Swap::middle_folder); }},
        {"SearchGrantedFolder", Swap::granted_folder,
         [](const Bridge& b, const std::string&) { return hit_outside(b); }},
        {"SearchMiddleFolder", Swap::middle_folder, [](const Bridge& b, const std::string&) { return hit_outside(b); }},
    }),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });
