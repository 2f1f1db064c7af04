// The release journey end to end: scripts/install puts a copy in a fresh program folder,
// scripts/release makes three newer releases, and the installed copy updates itself through them
// from a loopback HTTPS server, restarting into each; then a release whose program does not start
// is refused and a server that stalls is given up on, both leaving the installed copy as it was.
//
// The copies are the test driver under a small launcher that answers --version and --update-key
// as the app does and otherwise starts the driver with the feed, its CA, the key, the program
// folder and the version it stands for; the driver's restart starts the folder's current copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "support/child_process.h"
#include "support/update_fixtures.h"

using namespace testing_support;
using namespace std::chrono_literals;
using jsonx::Json;
namespace fs = std::filesystem;

namespace {

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

struct Journey {
  TempDir dir;
  std::string root = dir / "root";
  TestCertificate cert;
  HttpsServer server{cert};
  std::string key_file = dir / "k.key";
  std::string pubkey;  // Base64 of the public-key file

  Journey() {
    fs::create_directories(dir / "home");
    if (run("minisign -G -W -p " + sh_word(dir / "k.pub") + " -s " + sh_word(key_file)) != 0) {
      throw std::runtime_error("minisign -G failed");
    }
    pubkey = testing_support::base64(read_file(dir / "k.pub"));
  }

  std::string feed() const { return server.origin() + "/downloads/files/updates/{{target}}/latest.json"; }

  // A copy of the app that stands for `version`; `says` answers --version in its place. Each
  // `place` is a program of its own.
  std::string program(const std::string& version, const std::string& trusted = {}, const std::string& says = {},
                      const std::string& place = {}) {
    const std::string path = dir / ("programs/" + (place.empty() ? version : place) + "/talvenmir");
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, "#!/bin/sh\n"
                     "case \"$1\" in\n"
                     "  --version) " + (says.empty() ? "echo " + version : says) + "; exit 0 ;;\n"
                     "  --update-key) echo " + (trusted.empty() ? pubkey : trusted) + "; exit 0 ;;\n"
                     "esac\n"
                     "exec " + sh_word(TALVENMIR_IPC_BIN) + " --data " + sh_word(dir / "data") + " --home " +
                     sh_word(dir / "home") + " --update-feed " + sh_word(feed()) + " --update-ca " + sh_word(cert.cert) +
                     " --update-pubkey " + pubkey + " --update-root " + sh_word(root) +
                     " --update-stall-ms 500 --update-running " + version +
                     " --exec-restart\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  std::string env(const std::string& program) const {
    return "TALVENMIR_PROGRAM=" + sh_word(program) + " HOME=" + sh_word(dir / "home") +
           " XDG_DATA_HOME=" + sh_word(dir / "home/share") + " XDG_CONFIG_HOME=" + sh_word(dir / "home/config") + " ";
  }

  // scripts/release for the copy that stands for `version`; answers the exit status.
  int release(const std::string& version, const std::string& out, const std::string& trusted = {},
              const std::string& says = {}) {
    return run(env(program(version, trusted, says)) + sh_word(std::string(TALVENMIR_SOURCE_DIR) + "/scripts/release") +
               " --key " + sh_word(key_file) + " --url-base " + sh_word(server.origin() + "/files") + " --out " +
               sh_word(out));
  }

  // Serves a release made by scripts/release and offers it in the feed.
  void offer(const std::string& out) {
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().extension() == ".gz") server.route("/files/" + e.path().filename().string(), ok(read_file(e.path())));
    }
    server.route(kFeedPath, ok(read_file(out + "/latest.json")));
  }

  static Route ok(std::string body) {
    Route r;
    r.body = std::move(body);
    return r;
  }

  std::string current() const { return fs::read_symlink(root + "/current").string(); }
  std::vector<std::string> versions() const { return names_in(root + "/versions"); }
};

Json call(Driver& d, const std::string& cmd) { return d.send(Json{{"id", 1}, {"cmd", cmd}})["json"]; }

// Polls update_state while the download runs.
Json after_download(Driver& d) {
  Json s;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    s = call(d, "update_state");
    if (s["phase"] != "downloading") break;
    std::this_thread::sleep_for(20ms);
  }
  return s;
}

// The process has become the copy that stands for `version` (the launcher hands it on).
bool became(int pid, const std::string& version) {
  const std::string mark = std::string("--update-running") + '\0' + version + '\0';
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find(mark) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

TEST(ReleaseJourney, InstallThreeUpdatesABrokenReleaseAndAStalledServer) {
  if (run("minisign -v") != 0) GTEST_SKIP() << "minisign is not installed (scripts/deps)";
  Journey j;
  const std::string scripts = std::string(TALVENMIR_SOURCE_DIR) + "/scripts/";
  ASSERT_EQ(run(j.env(j.program("2.0.0")) + "TALVENMIR_INSTALL_ROOT=" + sh_word(j.root) + " " + sh_word(scripts + "install")),
            0);
  EXPECT_EQ(j.current(), "versions/2.0.0");

  // A release signed with a key the program does not trust is never made.
  TestKey stranger = TestKey::make();
  EXPECT_NE(j.release("2.0.1", j.dir / "refused", stranger.pubkey()), 0);
  EXPECT_FALSE(fs::exists(j.dir / "refused/latest.json"));

  Driver d({}, j.root + "/current/bin/talvenmir");
  EXPECT_EQ(call(d, "update_state")["running"], "2.0.0");
  for (const std::string version : {"2.0.1", "2.0.2", "2.0.3"}) {
    SCOPED_TRACE(version);
    const std::string out = j.dir / ("dist/" + version);
    ASSERT_EQ(j.release(version, out), 0);
    j.offer(out);
    EXPECT_EQ(call(d, "update_check")["version"], version);
    call(d, "update_download");
    ASSERT_EQ(after_download(d)["phase"], "ready") << d.error_output();
    d.post(R"({"id":2,"cmd":"update_install"})" "\n");
    ASSERT_TRUE(became(d.pid(), version)) << d.error_output();
    Json s = call(d, "update_state");
    EXPECT_EQ(s["running"], version);
    EXPECT_EQ(s["phase"], "idle");
    EXPECT_EQ(j.current(), "versions/" + version);
  }
  // The version running before the last update stays to go back to; older ones are gone.
  EXPECT_EQ(j.versions(), (std::vector<std::string>{"2.0.2", "2.0.3"}));

  // A genuinely signed release whose program exits at once.
  auto broken = make_archive({{"bin/talvenmir", "#!/bin/sh\nexit 1\n", 0755}});
  write_file(j.dir / "broken.tar.gz", text_of(broken));
  ASSERT_EQ(run("minisign -S -s " + sh_word(j.key_file) + " -m " + sh_word(j.dir / "broken.tar.gz") +
                " -t version:2.0.4"),
            0);
  j.server.route("/files/broken.tar.gz", Journey::ok(text_of(broken)));
  j.server.route(kFeedPath, Journey::ok(feed_json("2.0.4", j.server.origin() + "/files/broken.tar.gz",
                                                  testing_support::base64(read_file(j.dir / "broken.tar.gz.minisig")))));
  EXPECT_EQ(call(d, "update_check")["version"], "2.0.4");
  call(d, "update_download");
  ASSERT_EQ(after_download(d)["phase"], "ready") << d.error_output();
  Json failed = call(d, "update_install");
  EXPECT_EQ(failed["phase"], "failed");
  EXPECT_EQ(failed["error"], (Json{{"step", "install"}, {"message", "the new version did not start"}}));
  EXPECT_EQ(j.current(), "versions/2.0.3");
  EXPECT_EQ(j.versions(), (std::vector<std::string>{"2.0.2", "2.0.3"})) << "no staging folder is left";

  // A server that stops sending half-way.
  auto gate = std::make_shared<Gate>();
  Route stalled = Journey::ok(std::string(4096, 's'));
  stalled.pause_at = 1000;
  stalled.gate = gate;
  j.server.route("/files/stalled.tar.gz", stalled);
  j.server.route(kFeedPath, Journey::ok(feed_json("2.0.5", j.server.origin() + "/files/stalled.tar.gz",
                                                  testing_support::base64(read_file(j.dir / "broken.tar.gz.minisig")))));
  EXPECT_EQ(call(d, "update_check")["version"], "2.0.5");
  call(d, "update_download");
  Json given_up = after_download(d);
  gate->open();
  EXPECT_EQ(given_up["phase"], "failed");
  EXPECT_EQ(given_up["error"], (Json{{"step", "download"}, {"message", "the download stalled"}}));
  EXPECT_EQ(j.current(), "versions/2.0.3");
  EXPECT_EQ(j.versions(), (std::vector<std::string>{"2.0.2", "2.0.3"}));
  EXPECT_EQ(d.finish(), 0);
}

// The release scripts refuse what every installed copy would refuse, before anything is signed or
// installed: a version the program cannot read as its own, byte for byte, and a program that fails
// the start check (no display, no input, exactly the version and a line feed, exit status 0,
// within 5 s). The version is read only through that check, so a program that hangs or fails
// when asked with the caller's display cannot hold the scripts up either; each refusal says why,
// and leaves nothing behind.
TEST(ReleaseJourney, TheScriptsRefuseWhatEveryCopyWouldRefuse) {
  if (run("minisign -v") != 0) GTEST_SKIP() << "minisign is not installed (scripts/deps)";
  Journey j;
  struct Case {
    const char* name;
    std::string says;  // the program's answer to --version, with a display
  };
  const Case cases[] = {
      {"a version with a leading zero", "echo 2.0.035"},
      {"a pre-release", "echo 2.0.1-beta.1"},
      {"a build part", "echo 2.0.1+build.7"},
      {"an answer only with a display", "[ -n \"$DISPLAY\" ] && echo 2.0.1"},
      {"the version without its newline", "printf 2.0.1"},
      {"an answer after the time limit", "[ -n \"$DISPLAY\" ] || sleep 6; echo 2.0.1"},
      {"a blank after the version", "echo '2.0.1 '"},
      {"a carriage return after the version", "printf '2.0.1\\r\\n'"},
      {"a tab after the version", "printf '2.0.1\\t\\n'"},
      {"an answer and a failure", "echo 2.0.1; exit 3"},
      {"no answer ever", "exec sleep 120"},
      {"a process left holding the output", "echo 2.0.1; (sleep 8 &)"},
  };
  const std::string scripts = std::string(TALVENMIR_SOURCE_DIR) + "/scripts/";
  // Every program is written before any is started: a process started while one is being
  // written would keep it open for writing, and it could not be run.
  std::vector<std::string> envs;
  for (const auto& c : cases) {
    envs.push_back("DISPLAY=:99 " + j.env(j.program("2.0.1", {}, c.says, "case-" + std::to_string(&c - cases))));
  }
  // The cases side by side: most wait out the check's time.
  std::vector<std::future<void>> done;
  for (const auto& c : cases) {
    const std::string n = std::to_string(&c - cases);
    const std::string out = j.dir / ("refused/" + n);
    const std::string root = j.dir / ("roots/" + n);
    const std::string env = envs[&c - cases];
    done.push_back(std::async(std::launch::async, [&c, &j, scripts, out, root, env] {
      SCOPED_TRACE(c.name);
      const auto [released, said] =
          run_shell(env + "timeout 60 " + sh_word(scripts + "release") + " --key " + sh_word(j.key_file) +
                    " --url-base " + sh_word(j.server.origin() + "/files") + " --out " + sh_word(out) + " 2>&1");
      EXPECT_EQ(released, 1) << said;
      EXPECT_NE(said.find("release: "), std::string::npos) << said;
      EXPECT_FALSE(fs::exists(out)) << "nothing is signed, nothing is left";
      const auto [installed, told] = run_shell(env + "TALVENMIR_INSTALL_ROOT=" + sh_word(root) + " timeout 60 " +
                                               sh_word(scripts + "install") + " 2>&1");
      EXPECT_EQ(installed, 1) << told;
      EXPECT_NE(told.find("install: "), std::string::npos) << told;
      EXPECT_FALSE(fs::exists(root + "/current"));
      EXPECT_TRUE(!fs::exists(root + "/versions") || fs::is_empty(root + "/versions")) << "no staging folder is left";
    }));
  }
  for (auto& d : done) d.get();
}

// An instance of the app that starts while scripts/install stages its copy (another session of
// the same user, on the same program folder) removes the staging folders nobody holds, not the
// one the script is working in.
TEST(ReleaseJourney, AnInstanceStartingDuringAnInstallLeavesItAlone) {
  if (run("minisign -v") != 0) GTEST_SKIP() << "minisign is not installed (scripts/deps)";
  Journey j;
  const std::string scripts = std::string(TALVENMIR_SOURCE_DIR) + "/scripts/";
  fs::create_directories(j.root + "/versions/.incoming-killed");
  // The copy, asked its version by the script's start check, first starts an instance of the app
  // on the program folder and waits for it to end.
  const std::string instance = sh_word(TALVENMIR_IPC_BIN) + " --data " + sh_word(j.dir / "data") + " --home " +
                               sh_word(j.dir / "home") + " --update-root " + sh_word(j.root) +
                               " </dev/null >/dev/null 2>&1; echo 2.0.0";
  const auto [status, output] = run_shell(j.env(j.program("2.0.0", {}, instance)) + "TALVENMIR_INSTALL_ROOT=" +
                                          sh_word(j.root) + " " + sh_word(scripts + "install") + " 2>&1");
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(j.current(), "versions/2.0.0");
  EXPECT_EQ(j.versions(), std::vector<std::string>{"2.0.0"}) << "the instance removed what nobody held";
}
