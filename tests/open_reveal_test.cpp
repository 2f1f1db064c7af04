// Open and reveal: the checks of the bodies, and the commands that queue the desktop's work.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands.h"
#include "confine.h"
#include "fsops.h"
#include "shell/headless/headless.h"
#include "support/fixtures.h"

using confine::Bridge;
using confine::GrantId;

namespace fs = std::filesystem;
using jsonx::Json;
using testing_support::Driver;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

class OpenReveal : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root + "/sub");
    fs::create_directories(root + "/Archive.zip");
    fs::create_directories(root + "/Report.pages");  // a document kept as a folder
    for (const char* f : {"Report.PDF", "notes", "script.sh", "sub/photo.JPEG", "deck.key", ".bashrc", "data.tar.gz",
                          "run.txt.exe", "table.csv"}) {
      write_file(root + "/" + f, "x");
    }
    fs::create_symlink("script.sh", root + "/looks.txt");
    fs::create_symlink("table.csv", root + "/looks.exe");
    fs::create_symlink("missing.txt", root + "/dangling.txt");
    write_file(tmp / "outside.txt", "x");
    fs::create_symlink(tmp / "outside.txt", root + "/out.txt");
    bridge = Bridge::load(tmp / "data", fsops::journal_folder);
    auto g = confine::record_grant(*bridge, root, tmp / "home");
    ASSERT_TRUE(g) << g.error().code;
    id = g->grant_id;
    real_root = g->folder.path;
  }
  TempDir tmp;
  std::string root = tmp / "proj";
  std::string real_root;
  std::shared_ptr<Bridge> bridge;
  GrantId id;
};

TEST_F(OpenReveal, OpenChecksTheFileThatWouldOpen) {
  struct Case {
    std::string path;
    std::string answer;  // the path below the folder, or the error code
  };
  const std::vector<Case> cases = {
      {"Report.PDF", "/Report.PDF"},
      {"sub/photo.JPEG", "/sub/photo.JPEG"},
      {"./sub/../sub/photo.JPEG", "refused"},
      {"table.csv", "/table.csv"},
      {"looks.exe", "/table.csv"},  // the link's target decides
      {"looks.txt", "not_openable"},
      {"notes", "not_openable"},
      {"script.sh", "not_openable"},
      {".bashrc", "not_openable"},
      {"run.txt.exe", "not_openable"},
      {"data.tar.gz", "not_openable"},
      {"Archive.zip", "not_openable"},
      {"Report.pages", "not_openable"},
      {"sub", "not_openable"},
      {"deck.key", "sensitive"},
      {"", "refused"},
      {".", "refused"},
      {"missing.pdf", "not_found"},
      {"dangling.txt", "refused"},
      {"out.txt", "refused"},
  };
  for (const auto& c : cases) {
    auto r = fsops::open(*bridge, id, c.path);
    EXPECT_EQ(r ? r->substr(real_root.size()) : std::string(r.error().code), c.answer) << c.path;
  }
  EXPECT_EQ(fsops::open(*bridge, id, "notes").error().message,
            "This kind of file is not opened from Talvenmir. Show it in the file manager instead.");
  EXPECT_STREQ(fsops::open(*bridge, "0123456789abcdef0123456789abcdef", "notes").error().code, "no_grant");
}

TEST_F(OpenReveal, RevealShowsAnyEntryAsNamed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {".", ""},
      {"sub", "/sub"},
      {"Archive.zip", "/Archive.zip"},
      {"script.sh", "/script.sh"},
      {"looks.txt", "/looks.txt"},  // the link itself
      {"deck.key", "sensitive"},
      {"missing", "not_found"},
      {"../outside.txt", "refused"},
  };
  for (const auto& [path, answer] : cases) {
    auto r = fsops::reveal(*bridge, id, path);
    EXPECT_EQ(r ? r->substr(real_root.size()) : std::string(r.error().code), answer) << path;
  }
}

TEST_F(OpenReveal, CommandsQueueTheDesktopsWork) {
  Driver d({"--data", tmp / "data", "--home", tmp / "home"});
  auto call = [&](const std::string& cmd, Json args) {
    return d.send(Json{{"id", 1}, {"cmd", cmd}, {"args", std::move(args)}});
  };
  // The queued work runs on the main thread after the answer; the log line is answered only once
  // what was queued before it has run, so one read holds it all.
  auto desktop = [&] { return d.send(Json{{"log", true}})["log"]; };

  d.send(Json{{"log", true}});  // what start-up asked of the desktop
  auto opened = call("open", {{"grantId", id}, {"path", "Report.PDF"}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_TRUE(opened["json"].is_null());
  auto revealed = call("reveal", {{"grantId", id}, {"path", ""}});
  ASSERT_EQ(revealed["ok"], true) << revealed.dump();
  EXPECT_TRUE(revealed["json"].is_null());
  auto link = call("reveal", {{"grantId", id}, {"path", "looks.txt"}});
  ASSERT_EQ(link["ok"], true);
  auto log = desktop();
  ASSERT_EQ(log.size(), 3u) << log.dump();
  EXPECT_EQ(log[0], Json({{"open", real_root + "/Report.PDF"}}));
  EXPECT_EQ(log[1], Json({{"reveal", real_root}}));
  EXPECT_EQ(log[2], Json({{"reveal", real_root + "/looks.txt"}}));

  auto refused = call("open", {{"grantId", id}, {"path", "script.sh"}});
  EXPECT_EQ(
      refused["error"].dump(),
      R"({"code":"not_openable","message":"This kind of file is not opened from Talvenmir. Show it in the file manager instead."})");
  EXPECT_EQ(call("reveal", {{"grantId", id}, {"path", "missing"}})["error"]["code"], "not_found");
  EXPECT_EQ(call("open", {{"grantId", id}})["ok"], false);
  // Nothing was queued for the refusals: the desktop takes its tasks in order, so a reveal
  // queued after them is the first thing it sees.
  ASSERT_EQ(call("reveal", {{"grantId", id}, {"path", ""}})["ok"], true);
  EXPECT_EQ(desktop(), Json::array({Json({{"reveal", real_root}})}));
  EXPECT_EQ(d.finish(), 0);
}

TEST(DesktopQueue, RefusedWhenTheLoopTakesNoMoreTasks) {
  shell::headless::HeadlessPlatform platform(shell::headless::Folders{});
  platform.set_accepting(false);
  EXPECT_FALSE(commands::open_on_main_thread(platform, "/x/a.pdf"));
  EXPECT_FALSE(commands::reveal_on_main_thread(platform, "/x"));
  EXPECT_EQ(platform.take_log().size(), 0u);
}

}  // namespace
