// The updater end to end through talvenmir-ipc against a loopback HTTPS server: check, download
// with progress, install, and the restart into the new version.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "support/update_fixtures.h"

using namespace testing_support;
using namespace std::chrono_literals;
using jsonx::Json;
namespace fs = std::filesystem;

namespace {

struct Release {
  TempDir dir;
  std::string root = fs::canonical(dir.path()).string();
  TestCertificate cert;
  HttpsServer server{cert};
  TestKey key = TestKey::make();
  std::string marker = dir / "marker";

  Release() {
    fs::create_directories(root + "/versions/1.0.31/bin");
    fs::create_symlink("versions/1.0.31", root + "/current");
    auto archive = make_archive({{"bin/talvenmir", marker_program(marker), 0755}});
    Route file;
    file.body = text_of(archive);
    server.route("/files/Talvenmir_1.0.32_x86_64.tar.gz", file);
    Route feed;
    feed.body = feed_json("1.0.32", server.origin() + "/files/Talvenmir_1.0.32_x86_64.tar.gz",
                          b64(key.sign(archive, "timestamp:1\tversion:1.0.32")));
    server.route(kFeedPath, feed);
  }
  std::vector<std::string> args() const {
    return {"--data",      dir / "data",    "--home",
            dir / "home",  "--update-feed", server.origin() + "/downloads/files/updates/{{target}}/latest.json",
            "--update-ca", cert.cert,       "--update-pubkey",
            key.pubkey()};
  }
};

Json call(Driver& d, const std::string& cmd) { return d.send(Json{{"id", 1}, {"cmd", cmd}})["json"]; }

Json wait_ready(Driver& d) {
  Json s;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    s = call(d, "update_state");
    if (s["phase"] != "downloading") break;
    std::this_thread::sleep_for(10ms);
  }
  return s;
}

}  // namespace

TEST(UpdaterDriver, CheckDownloadInstallAndARecordedRestart) {
  Release r;
  // What an earlier instance killed mid-download and mid-switch left: a staging folder, and the
  // new version in place but never made current.
  fs::create_directories(r.root + "/versions/.incoming-killed");
  write_file(r.root + "/versions/.incoming-killed/release", std::string(4096, 'k'));
  fs::create_directories(r.root + "/versions/1.0.32/bin");
  write_file(r.root + "/versions/1.0.32/bin/talvenmir", "never synced");
  auto args = r.args();
  args.insert(args.end(), {"--update-root", r.root});
  Driver d(args);
  EXPECT_EQ(four_keys(call(d, "update_state")), R"({"channel":"server","phase":"idle","version":null,"percent":null})");
  EXPECT_FALSE(fs::exists(r.root + "/versions/.incoming-killed")) << "gone at start";
  EXPECT_EQ(four_keys(call(d, "update_check")),
            R"({"channel":"server","phase":"available","version":"1.0.32","percent":null})");
  EXPECT_EQ(call(d, "update_download")["phase"], "downloading");
  EXPECT_EQ(four_keys(wait_ready(d)), R"({"channel":"server","phase":"ready","version":"1.0.32","percent":100})");
  EXPECT_EQ(four_keys(call(d, "update_install")),
            R"({"channel":"server","phase":"installing","version":"1.0.32","percent":null})");
  Json log = d.send(Json{{"log", true}})["log"];
  EXPECT_NE(std::find(log.begin(), log.end(), Json{{"restart", true}}), log.end()) << log.dump();
  EXPECT_EQ(fs::read_symlink(r.root + "/current"), "versions/1.0.32");
  EXPECT_EQ(read_file(r.root + "/current/bin/talvenmir"), marker_program(r.marker));
  EXPECT_TRUE(fs::exists(r.root + "/versions/1.0.31"));
  // The placement was saved for the next start.
  EXPECT_TRUE(fs::exists(r.dir / "data/update-window.json"));
  EXPECT_EQ(d.finish(), 0);
  const auto seen = r.server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, kFeedPath);
  EXPECT_EQ(seen[1].headers.at("accept"), "application/octet-stream");
}

// Two instances of the app on one program folder (two sessions of the same user): the one that
// starts while the other downloads leaves the download's staging folder alone, and the download
// finishes and installs.
TEST(UpdaterDriver, AnInstanceStartingDuringADownloadLeavesItAlone) {
  Release r;
  auto gate = std::make_shared<Gate>();
  {
    auto archive = make_archive({{"bin/talvenmir", marker_program(r.marker), 0755}});
    Route paused;
    paused.body = text_of(archive);
    paused.pause_at = paused.body.size() / 2;
    paused.gate = gate;
    r.server.route("/files/Talvenmir_1.0.32_x86_64.tar.gz", paused);
  }
  auto args = r.args();
  args.insert(args.end(), {"--update-root", r.root});
  Driver first(args);
  EXPECT_EQ(call(first, "update_check")["version"], "1.0.32");
  call(first, "update_download");
  Json s;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    s = call(first, "update_state");
    if (s["phase"] != "downloading" || s["percent"] != 0) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(s["phase"], "downloading") << first.error_output();
  const auto staging = names_in(r.root + "/versions");
  ASSERT_EQ(staging.size(), 2u);
  ASSERT_TRUE(staging[0].starts_with(".incoming-")) << staging[0];

  {
    Driver second(args);
    EXPECT_EQ(call(second, "update_state")["phase"], "idle");
    EXPECT_EQ(second.finish(), 0);
  }
  EXPECT_EQ(names_in(r.root + "/versions"), staging) << "the download in progress is still staged";

  gate->open();
  EXPECT_EQ(wait_ready(first)["phase"], "ready") << first.error_output();
  EXPECT_EQ(call(first, "update_install")["phase"], "installing") << first.error_output();
  EXPECT_EQ(fs::read_symlink(r.root + "/current"), "versions/1.0.32");
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(names_in(r.root + "/versions"), (std::vector<std::string>{"1.0.31", "1.0.32"}));
}

TEST(UpdaterDriver, FailuresAreOneLineOnStandardError) {
  Release r;
  Route broken;
  broken.status = 500;
  r.server.route(kFeedPath, broken);
  Driver d(r.args());
  EXPECT_EQ(call(d, "update_check")["phase"], "idle");
  // Not in a program folder: the download is refused before a byte of the file is fetched.
  r.server.route(kFeedPath, [&] {
    Route ok;
    ok.body = feed_json("1.0.32", r.server.origin() + "/files/Talvenmir_1.0.32_x86_64.tar.gz",
                        b64(r.key.sign(bytes_of("other bytes"), "version:1.0.32")));
    return ok;
  }());
  EXPECT_EQ(call(d, "update_check")["version"], "1.0.32");
  call(d, "update_download");
  EXPECT_EQ(wait_ready(d)["phase"], "failed");
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(d.error_output(),
            "Talvenmir update: check failed: the update feed answered HTTP 500\n"
            "Talvenmir update: download failed: this copy of Talvenmir cannot update itself\n");
  for (const auto& seen : r.server.seen()) EXPECT_EQ(seen.path, kFeedPath);
}

// The driver itself runs from <root>/versions/1.0.31/bin/talvenmir and really restarts.
TEST(UpdaterDriver, RestartsIntoTheNewVersionAsTheSameProcess) {
  Release r;
  const std::string self = r.root + "/versions/1.0.31/bin/talvenmir";
  fs::copy_file(TALVENMIR_IPC_BIN, self);
  auto args = r.args();
  args.push_back("--exec-restart");
  Driver d(args, self);
  EXPECT_EQ(call(d, "update_check")["version"], "1.0.32");
  call(d, "update_download");
  EXPECT_EQ(wait_ready(d)["percent"], 100);
  EXPECT_THROW(d.send(Json{{"id", 2}, {"cmd", "update_install"}}), std::runtime_error)
      << "no answer: the process was replaced";
  const int pid = d.pid();
  EXPECT_EQ(d.finish(), 0) << d.error_output();
  EXPECT_EQ(fs::read_symlink(r.root + "/current"), "versions/1.0.32");
  EXPECT_TRUE(fs::exists(self));
  const std::string seen = read_file(r.marker);
  EXPECT_NE(seen.find("pid " + std::to_string(pid) + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("args 0:\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("SigBlk: 0000000000000000\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("socket:"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("anon_inode:"), std::string::npos) << seen;
}
