// The release journey end to end: scripts/install puts a copy in a fresh program folder,
// scripts/release makes three newer releases, and the installed copy updates itself through them
// from a loopback HTTPS server, restarting into each; then a release whose program does not start
// is refused and a server that stalls is given up on, both leaving the installed copy as it was.
//
// The copies are the test driver under a small launcher that answers --version and --update-key
// as the app does and otherwise starts the driver with the feed, its CA, the key, the program
// folder and the version it stands for; the driver's restart starts the folder's current copy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <semaphore>
#include <thread>

#include "support/child_process.h"
#include "support/update_fixtures.h"

using namespace testing_support;
using namespace std::chrono_literals;
using jsonx::Json;
namespace fs = std::filesystem;

namespace {

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The cases whose program sleeps or blocks wait out the start check's bound on the wall clock: a
// shorter one than the minute, which scripts/start-check and the client (the restart probe) both
// take from the environment, so that they keep one verdict. Their programs sleep past it.
constexpr int kWallBound = 8;
const std::string kWallBoundEnv = "TALVENMIR_START_CHECK_WALL_SECONDS=" + std::to_string(kWallBound) + " ";
const std::string kPastWallBound = std::to_string(kWallBound + 4);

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

// Every entry under `path`, hidden ones too: a folder as "name/", a link as "name -> target", a
// file as its name and its bytes.
std::map<std::string, std::string> tree_of(const std::string& path) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(path))) return out;
  for (auto it = fs::recursive_directory_iterator(path); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), path).string();
    if (it->is_symlink()) {
      out[name + " -> " + fs::read_symlink(it->path()).string()] = "";
    } else if (it->is_directory()) {
      out[name + "/"] = "";
    } else {
      out[name] = read_file(it->path());
    }
  }
  return out;
}

// Who starts the scripts and the app: a shell in a session of its own, with a terminal of its
// own as its controlling terminal or with none. Either way it leaves 32 and 33 (the C library's
// own signals) and SIGUSR2 ignored and SIGUSR1 blocked, as a program started by the C library's
// posix_spawn and a careless parent would. Answers the shell's exit status.
int run_as_caller(const std::string& command, bool terminal) {
  int controller = -1, own = -1;
  if (terminal && ::openpty(&controller, &own, nullptr, nullptr, nullptr) != 0) return -1;
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // System calls only, up to exec: the test may run other threads.
    ::setsid();
    int io = own;
    if (terminal) {
      ::ioctl(own, TIOCSCTTY, 0);
    } else {
      io = ::open("/dev/null", O_RDWR);
    }
    ::dup2(io, 0);
    ::dup2(io, 1);
    ::dup2(io, 2);
    if (io > 2) ::close(io);
    if (controller >= 0) ::close(controller);
    const std::uint64_t ignore[4] = {reinterpret_cast<std::uint64_t>(SIG_IGN), 0, 0, 0};
    for (int sig : {32, 33, SIGUSR2}) ::syscall(SYS_rt_sigaction, sig, ignore, nullptr, 8);
    const std::uint64_t usr1 = 1ull << (SIGUSR1 - 1);
    ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &usr1, nullptr, 8);
    ::execv(argv[0], const_cast<char**>(argv));
    ::_exit(127);
  }
  if (terminal) {
    ::close(own);
    // Whatever reaches the terminal is read (and dropped) until the shell has ended.
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
      pollfd p[2] = {{controller, POLLIN, 0}, {ended, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
      if (p[1].revents != 0) break;
      char buf[512];
      if ((p[0].revents & POLLIN) != 0 && ::read(controller, buf, sizeof buf) <= 0) break;
    }
    ::close(ended);
    ::close(controller);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
// within 5 s of processor time and 60 s in all, or the shorter bound a test gives it). The version
// is read only through that check, so a program that hangs or fails when asked with the caller's
// display cannot hold the scripts up either; each refusal says why, and leaves nothing behind.
TEST(ReleaseJourney, TheScriptsRefuseWhatEveryCopyWouldRefuse) {
  if (run("minisign -v") != 0) GTEST_SKIP() << "minisign is not installed (scripts/deps)";
  Journey j;
  struct Case {
    const char* name;
    std::string says;    // the program's answer to --version, with a display
    bool waits = false;  // it waits out the (shorter) bound on the wall clock
  };
  const Case cases[] = {
      {"a version with a leading zero", "echo 2.0.035"},
      {"a pre-release", "echo 2.0.1-beta.1"},
      {"a build part", "echo 2.0.1+build.7"},
      {"an answer only with a display", "[ -n \"$DISPLAY\" ] && echo 2.0.1"},
      {"the version without its newline", "printf 2.0.1"},
      {"an answer after the time limit", "[ -n \"$DISPLAY\" ] || sleep " + kPastWallBound + "; echo 2.0.1", true},
      {"an answer after more processor time than allowed",
       "[ -n \"$DISPLAY\" ] || exec perl -e '1 while (times)[0] < 6; print \"2.0.1\\n\"'; echo 2.0.1"},
      {"a blank after the version", "echo '2.0.1 '"},
      {"a carriage return after the version", "printf '2.0.1\\r\\n'"},
      {"a tab after the version", "printf '2.0.1\\t\\n'"},
      {"an answer and a failure", "echo 2.0.1; exit 3"},
      {"no answer ever", "exec sleep 120", true},
      {"a process left holding the output", "echo 2.0.1; (sleep " + kPastWallBound + " &)", true},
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
    const std::string env = (c.waits ? kWallBoundEnv : "") + envs[&c - cases];
    done.push_back(std::async(std::launch::async, [&c, &j, scripts, out, root, env] {
      SCOPED_TRACE(c.name);
      const auto [released, said] =
          run_shell(env + "timeout 200 " + sh_word(scripts + "release") + " --key " + sh_word(j.key_file) +
                    " --url-base " + sh_word(j.server.origin() + "/files") + " --out " + sh_word(out) + " 2>&1");
      EXPECT_EQ(released, 1) << said;
      EXPECT_NE(said.find("release: "), std::string::npos) << said;
      if (c.waits) {
        EXPECT_NE(said.find("within " + std::to_string(kWallBound) + " s"), std::string::npos) << said;
      }
      EXPECT_FALSE(fs::exists(out)) << "nothing is signed, nothing is left";
      const auto [installed, told] = run_shell(env + "TALVENMIR_INSTALL_ROOT=" + sh_word(root) + " timeout 200 " +
                                               sh_word(scripts + "install") + " 2>&1");
      EXPECT_EQ(installed, 1) << told;
      EXPECT_NE(told.find("install: "), std::string::npos) << told;
      if (c.waits) {
        EXPECT_NE(told.find("within " + std::to_string(kWallBound) + " s"), std::string::npos) << told;
      }
      EXPECT_FALSE(fs::exists(root + "/current"));
      EXPECT_TRUE(!fs::exists(root + "/versions") || fs::is_empty(root + "/versions")) << "no staging folder is left";
    }));
  }
  for (auto& d : done) d.get();
}

// A test may lower the start check's bound on the wall clock but never raise it: a whole number of
// seconds from 1 to 60 is taken (an empty value is as none), any other is refused with a reason,
// by scripts/start-check before the program is run and by the scripts that use it before they
// make anything, rather than read as a bound the caller did not mean.
TEST(ReleaseJourney, TheStartCheckBoundCanOnlyBeLowered) {
  if (run("minisign -v") != 0) GTEST_SKIP() << "minisign is not installed (scripts/deps)";
  Journey j;
  const std::string scripts = std::string(TALVENMIR_SOURCE_DIR) + "/scripts/";
  const std::string marker = j.dir / "asked";
  const std::string program = j.program("1.0.32", {}, "touch " + sh_word(marker) + "; echo 1.0.32");
  struct Case {
    const char* value;
    int bound;  // the bound taken, 0 when the value is refused
  };
  const Case cases[] = {
      {"", 60},    {"1", 1},     {"8", 8},    {"59", 59},   {"60", 60},   {"0", 0},      {"00", 0},
      {"61", 0},   {"600", 0},   {"08", 0},   {"+8", 0},    {"-8", 0},    {" 8", 0},     {"8 ", 0},
      {"8\n", 0}, {"8s", 0},    {"8.5", 0},  {"1e1", 0},   {"0x8", 0},   {"eight", 0},
      {"99999999999999999999", 0},
  };
  const std::string refusal = "TALVENMIR_START_CHECK_WALL_SECONDS must be a whole number of seconds from 1 to 60";
  for (const auto& c : cases) {
    const std::size_t n = &c - cases;
    SCOPED_TRACE("TALVENMIR_START_CHECK_WALL_SECONDS=" + sh_word(c.value));
    const std::string env = "TALVENMIR_START_CHECK_WALL_SECONDS=" + sh_word(c.value) + " ";
    const auto [asked, bound] = run_shell(env + sh_word(scripts + "start-check") + " --wall-bound 2>&1");
    fs::remove(marker);
    const auto [checked, check_said] =
        run_shell(env + sh_word(scripts + "start-check") + " " + sh_word(program) + " 1.0.32 2>&1");
    if (c.bound == 0) {
      EXPECT_EQ(asked, 2) << bound;
      EXPECT_NE(bound.find(refusal), std::string::npos) << bound;
      EXPECT_EQ(checked, 2) << check_said;
      EXPECT_NE(check_said.find(refusal), std::string::npos) << check_said;
      EXPECT_FALSE(fs::exists(marker)) << "the program is not run";
      const std::string out = j.dir / ("out/" + std::to_string(n));
      const auto [released, said] = run_shell(env + j.env(program) + sh_word(scripts + "release") + " --key " +
                                              sh_word(j.key_file) + " --url-base https://127.0.0.1/files --out " +
                                              sh_word(out) + " 2>&1");
      EXPECT_EQ(released, 2) << said;
      EXPECT_NE(said.find(refusal), std::string::npos) << said;
      EXPECT_FALSE(fs::exists(fs::symlink_status(j.dir / "out"))) << "nothing is made";
      const std::string root = j.dir / ("roots/" + std::to_string(n));
      const auto [installed, told] =
          run_shell(env + j.env(program) + "TALVENMIR_INSTALL_ROOT=" + sh_word(root) + " " + sh_word(scripts + "install") +
                    " 2>&1");
      EXPECT_EQ(installed, 2) << told;
      EXPECT_NE(told.find(refusal), std::string::npos) << told;
      EXPECT_FALSE(fs::exists(fs::symlink_status(j.dir / "roots"))) << "nothing is made";
      EXPECT_FALSE(fs::exists(marker)) << "the program is not run";
      continue;
    }
    EXPECT_EQ(asked, 0) << bound;
    EXPECT_EQ(bound, std::to_string(c.bound) + "\n");
    // A prompt program passes any bound it is given but the shortest, which a loaded machine may
    // not leave it.
    if (c.bound >= kWallBound) {
      EXPECT_EQ(checked, 0) << check_said;
      EXPECT_TRUE(fs::exists(marker));
    } else {
      EXPECT_NE(checked, 2) << check_said;
    }
  }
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

// scripts/start-check, scripts/release and the client's install give one verdict on the same
// programs, whoever starts them: a caller with a terminal and one without, each leaving signals
// ignored and blocked. Every release that fails leaves --out as it was (a new --out not made at
// all); one that passes puts its three files beside what was there and removes only the staging
// folders nobody holds.
TEST(ReleaseJourney, TheScriptsAndTheClientGiveOneVerdict) {
  if (run("minisign -v") != 0) GTEST_SKIP() << "minisign is not installed (scripts/deps)";
  Journey j;
  const std::string scripts = std::string(TALVENMIR_SOURCE_DIR) + "/scripts/";
  // Where the release goes: a folder holding an earlier release, a new folder two levels deep, or
  // one whose latest.json is a folder, or a file that cannot be replaced.
  enum class Out : std::uint8_t { Earlier, New, FeedFolder, FeedFixed };
  struct Case {
    const char* name;
    std::string version;  // what the program does when asked --version
    bool starts;          // the start check's verdict, the scripts' and the client's
    bool released;        // scripts/release's
    Out out = Out::Earlier;
    std::string key = {};  // what it does when asked --update-key (else it says the trusted key)
    bool waits = false;    // it waits out the (shorter) bound on the wall clock, given to all three
  };
  const Case cases[] = {
      {"says its version", "echo 1.0.32", true, true},
      {"says it from a process of its own", "sh -c 'echo 1.0.32'", true, true, Out::New},
      {"leaves a process running that closed the output", "echo 1.0.32\nsleep 30 >/dev/null &", true, true},
      {"a process it started keeps the output open a moment", "echo 1.0.32\nsleep 1 &", true, true},
      {"a process it started keeps the output open", "echo 1.0.32\nsleep " + kPastWallBound + " &", false, false,
       Out::Earlier, {}, true},
      {"reads its input", "read line\necho 1.0.32", true, true},
      {"sees no display", "[ -z \"$DISPLAY$WAYLAND_DISPLAY\" ] && echo 1.0.32", true, true},
      {"sees no descriptor of the caller's", "[ -e /proc/$$/fd/7 ] || echo 1.0.32", true, true},
      {"needs a terminal", "(: </dev/tty) 2>/dev/null || exit 1\necho 1.0.32", false, false, Out::New},
      {"finds every signal at its default and none blocked",
       "grep -q '^SigIgn:[[:space:]]*0*$' /proc/$$/status && grep -q '^SigBlk:[[:space:]]*0*$' /proc/$$/status && "
       "echo 1.0.32",
       true, true},
      {"has a session of its own", "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo 1.0.32", true, true},
      {"says its version and fails", "echo 1.0.32\nexit 3", false, false},
      {"is killed", "echo 1.0.32\nkill -9 $$", false, false},
      // A release version, so a release of its own; not the version the client was promised.
      {"says another version", "echo 1.0.31", false, true},
      {"says a blank after its version", "echo '1.0.32 '", false, false},
      {"says a carriage return after its version", "printf '1.0.32\\r\\n'", false, false},
      {"says its version without a line feed", "printf 1.0.32", false, false, Out::New},
      {"says more than its version", "echo 1.0.32\necho ready", false, false},
      {"never answers", "exec sleep 90", false, false, Out::Earlier, {}, true},
      // The processor time it uses is its own; the wall clock's bound is for one that hangs.
      {"answers after sleeping longer than it ever spins", "sleep 6\necho 1.0.32", true, true},
      {"answers after the bound on the wall clock", "sleep " + kPastWallBound + "\necho 1.0.32", false, false,
       Out::Earlier, {}, true},
      {"answers after a second of processor time", "exec perl -e '1 while (times)[0] < 1; print \"1.0.32\\n\"'",
       true, true},
      {"spins past its processor time, then answers",
       "exec perl -e '1 while (times)[0] < 6; print \"1.0.32\\n\"'", false, false},
      {"leaves a process holding the output of its key", "echo 1.0.32", true, false, Out::Earlier,
       "echo " + j.pubkey + "\n(sleep " + kPastWallBound + " &)", true},
      {"is released into a folder whose latest.json is a folder", "echo 1.0.32", true, false, Out::FeedFolder},
      {"is released into a folder whose latest.json cannot be replaced", "echo 1.0.32", true, false,
       Out::FeedFixed},
  };
  // Every program is written before any is started: a process started while one is being
  // written would keep it open for writing, and it could not be run. The client installs each
  // from an archive signed for 1.0.32.
  TestKey signer = TestKey::make();
  utsname machine{};
  ::uname(&machine);
  const std::string arch = machine.machine;
  std::vector<std::string> programs, archives;
  for (const auto& c : cases) {
    const std::string n = std::to_string(&c - cases);
    const std::string text = "#!/bin/sh\ncase \"$1\" in\n--version)\n" + c.version + "\n;;\n--update-key)\n" +
                             (c.key.empty() ? "echo " + j.pubkey : c.key) + "\n;;\nesac\n";
    programs.push_back(j.dir / ("programs/" + n + "/talvenmir"));
    fs::create_directories(fs::path(programs.back()).parent_path());
    write_file(programs.back(), text);
    fs::permissions(programs.back(), fs::perms::owner_all);
    const auto archive = make_archive({{"bin/talvenmir", text, 0755}});
    archives.push_back(j.dir / ("archives/" + n + ".tar.gz"));
    fs::create_directories(fs::path(archives.back()).parent_path());
    write_file(archives.back(), text_of(archive));
    write_file(archives.back() + ".minisig", signer.sign(archive, "timestamp:1\tversion:1.0.32"));
  }

  // A caller with a terminal and one without side by side, each in a folder of its own. A few
  // cases at a time: a program that passes must still pass its checks' bounds on a machine with
  // two cores. A case that waits out the bound on the wall clock sleeps through it: it takes no
  // slot.
  std::counting_semaphore<> slots(4);
  // Each caller's copies of the client are written before either starts a case, as the programs
  // are. (One that stops early lets the other go on.)
  std::latch written(2);
  struct Written {
    std::latch& latch;
    bool arrived = false;
    void wait() {
      arrived = true;
      latch.arrive_and_wait();
    }
    ~Written() {
      if (!arrived) latch.count_down();
    }
  };
  const auto verdicts = [&](const bool terminal) {
    SCOPED_TRACE(terminal ? "a caller with a terminal" : "a caller without one");
    Written copies{written};
    const std::string place = j.dir / (terminal ? "terminal" : "none");
    struct Row {
      std::string dir, base, out, root;
      std::map<std::string, std::string> before;
      bool checked = true;
    };
    std::vector<Row> rows;
    std::vector<std::future<int>> done;
    // An earlier release's files, a hidden file, what a killed release left and one that runs.
    std::vector<int> busy;
    for (const auto& c : cases) {
      Row r;
      r.dir = place + "/" + std::to_string(&c - cases);
      r.base = r.dir + "/release";
      r.out = r.base + (c.out == Out::New ? "/new/folders" : "/out");
      fs::create_directories(r.base);
      if (c.out != Out::New) {
        fs::create_directories(r.out);
        write_file(r.out + "/latest.json", "{\"version\":\"1.0.30\"}\n");
        write_file(r.out + "/Talvenmir_1.0.30_x86_64.tar.gz", "earlier");
        write_file(r.out + "/.hidden", "kept");
        if (c.released) {
          fs::create_directories(r.out + "/.release-killed/tree/bin");
          write_file(r.out + "/.release-killed/tree/bin/talvenmir", "left by a killed release");
          fs::create_directories(r.out + "/.release-running");
          busy.push_back(::open((r.out + "/.release-running").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          ASSERT_EQ(::flock(busy.back(), LOCK_EX | LOCK_NB), 0);
        }
      }
      if (c.out == Out::FeedFolder) {
        fs::remove(r.out + "/latest.json");
        fs::create_directories(r.out + "/latest.json/inside");
      }
      if (c.out == Out::FeedFixed) {
        // The file's immutable flag binds root too; for anyone else, a folder they may not change.
        r.checked = ::geteuid() == 0 ? run("chattr +i " + sh_word(r.out + "/latest.json")) == 0
                                     : (fs::permissions(r.out, fs::perms::owner_read | fs::perms::owner_exec), true);
        if (!r.checked) std::printf("latest.json cannot be made unreplaceable here: that case is not checked\n");
      }
      r.root = r.dir + "/app";
      fs::create_directories(r.root + "/versions/1.0.31/bin");
      fs::copy_file(TALVENMIR_RESTART_PROBE, r.root + "/versions/1.0.31/bin/talvenmir");
      fs::create_symlink("versions/1.0.31", r.root + "/current");
      r.before = tree_of(r.base);
      rows.push_back(std::move(r));
    }
    copies.wait();
    for (const auto& c : cases) {
      const std::size_t i = &c - cases;
      const Row& r = rows[i];
      const std::string d = sh_word(r.dir);
      // The three side by side, from a caller that holds a descriptor open and has a display.
      const std::string command =
          "exec 7</dev/null; export DISPLAY=:99 WAYLAND_DISPLAY=wayland-9\n" +
          (c.waits ? "export " + kWallBoundEnv + "\n" : std::string()) +
          "(: </dev/tty) 2>/dev/null && echo yes >" + d + "/terminal\n" +
          "{ " + sh_word(scripts + "start-check") + " " + sh_word(programs[i]) + " 1.0.32 >/dev/null 2>" + d +
          "/check.err; echo $? >" + d + "/check; } &\n" +
          "{ TALVENMIR_PROGRAM=" + sh_word(programs[i]) + " timeout 200 " + sh_word(scripts + "release") +
          " --key " + sh_word(j.key_file) + " --url-base https://127.0.0.1/files --out " + sh_word(r.out) + " >" + d +
          "/release.err 2>&1; echo $? >" + d + "/released; } &\n" +
          "{ timeout 200 " + sh_word(r.root + "/versions/1.0.31/bin/talvenmir") + " " + sh_word(archives[i]) + " " +
          sh_word(archives[i] + ".minisig") + " " + signer.pubkey() + " 1.0.32 >" + d + "/client.err 2>&1; } &\n" +
          "wait\n";
      done.push_back(std::async(std::launch::async, [command, terminal, waits = c.waits, &slots] {
        if (!waits) slots.acquire();
        const int status = run_as_caller(command, terminal);
        if (!waits) slots.release();
        return status;
      }));
    }
    for (auto& d : done) EXPECT_EQ(d.get(), 0);
    for (int fd : busy) ::close(fd);

    for (const auto& c : cases) {
      const Row& r = rows[&c - cases];
      SCOPED_TRACE(c.name);
      EXPECT_EQ(fs::exists(r.dir + "/terminal"), terminal);
      EXPECT_EQ(read_file(r.dir + "/check") == "0\n", c.starts) << "scripts/start-check: " << read_file(r.dir + "/check.err");
      EXPECT_EQ(fs::read_symlink(r.root + "/current") == "versions/1.0.32", c.starts)
          << "the client: " << read_file(r.dir + "/client.err");
      if (c.out == Out::FeedFixed) {
        if (::geteuid() == 0) (void)run("chattr -i " + sh_word(r.out + "/latest.json"));
        fs::permissions(r.out, fs::perms::owner_all);
        if (!r.checked) continue;
      }
      EXPECT_EQ(read_file(r.dir + "/released") == "0\n", c.released) << "scripts/release: " << read_file(r.dir + "/release.err");
      const auto after = tree_of(r.base);
      if (!c.released) {
        EXPECT_EQ(after, r.before) << "a failed release changes nothing";
        continue;
      }
      const std::string v = c.version == "echo 1.0.31" ? "1.0.31" : "1.0.32";
      EXPECT_NE(read_file(r.out + "/latest.json").find("\"version\":\"" + v + "\""), std::string::npos);
      EXPECT_TRUE(fs::is_regular_file(r.out + "/Talvenmir_" + v + "_" + arch + ".tar.gz"));
      EXPECT_TRUE(fs::is_regular_file(r.out + "/Talvenmir_" + v + "_" + arch + ".tar.gz.minisig"));
      std::vector<std::string> staging;
      for (const auto& name : names_in(r.out)) {
        if (name.starts_with(".release-")) staging.push_back(name);
      }
      if (c.out == Out::Earlier) {
        EXPECT_EQ(after.at("out/Talvenmir_1.0.30_x86_64.tar.gz"), "earlier");
        EXPECT_EQ(after.at("out/.hidden"), "kept");
        // A release still running keeps its folder; what a killed one left is gone, and so is
        // this release's own.
        EXPECT_EQ(staging, std::vector<std::string>{".release-running"});
      } else {
        EXPECT_EQ(staging, std::vector<std::string>{});
      }
    }
  };
  auto with_terminal = std::async(std::launch::async, verdicts, true);
  verdicts(false);
  with_terminal.get();
}

namespace {

// Checks the feed in `out` as a copy checking for an update would, and answers the program it
// offers: the archive it names is in `out`, the feed's signature is the one beside it and holds
// for the release key over that archive, with the feed's version `version` in its trusted
// comment. Empty when any of that fails.
std::string offered_program(const Journey& j, const std::string& out, const std::string& version) {
  const Json feed = Json::parse(read_file(out + "/latest.json"), nullptr, false);
  if (feed.is_discarded() || feed.value("version", "") != version) return {};
  const Json& platform = feed["platforms"].begin().value();
  const std::string url = platform.value("url", "");
  const std::string name = url.substr(url.rfind('/') + 1);
  const std::string signature = platform.value("signature", "");
  const std::string archive = out + "/" + name;
  const std::string sig = out + ".feed.minisig";
  if (run_shell("printf %s " + sh_word(signature) + " | base64 -d >" + sh_word(sig)).first != 0) return {};
  if (read_file(sig) != read_file(archive + ".minisig")) return {};
  const auto [checked, said] = run_shell("minisign -V -m " + sh_word(archive) + " -x " + sh_word(sig) + " -p " +
                                         sh_word(j.dir / "k.pub") + " 2>&1");
  if (checked != 0 || said.find("version:" + version + "\n") == std::string::npos) return {};
  const auto [unpacked, program] = run_shell("tar -xzOf " + sh_word(archive) + " bin/talvenmir");
  return unpacked == 0 ? program : std::string();
}

// `tree` without the staging folders of releases.
std::map<std::string, std::string> without_staging(std::map<std::string, std::string> tree) {
  std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with(".release-"); });
  return tree;
}

}  // namespace

// A release killed outright between two of its publishing moves, or after them, or while a later
// release puts back what it moved, is settled by the next release into the same --out before
// anything else: whether that one fails, releases a newer version, or the same version again
// from other bytes, --out ends as the last complete release left it (hidden files and all, no
// staging folder) and its feed verifies. A release that moved its feed, the last move, is
// complete and stays.
TEST(ReleaseJourney, AReleaseKilledAtAnyMoveIsSettledByTheNext) {
  if (run("minisign -v") != 0) GTEST_SKIP() << "minisign is not installed (scripts/deps)";
  Journey j;
  const std::string release = sh_word(std::string(TALVENMIR_SOURCE_DIR) + "/scripts/release");
  struct Kill {
    const char* step;           // where the killed release stops
    const char* again = "";     // where a second release, undoing the first, stops too
    bool complete = false;      // the killed release had moved its feed
    bool replaces = true;       // its archive's names are the earlier release's (or new ones)
  };
  const Kill kills[] = {{"move-1"},           {"move-2"},           {"move-3"},
                        {"moved", "", true},  {"move-3", "back-1"}, {"move-3", "back-2"},
                        {"move-2", "", false, false}, {"move-3", "back-1", false, false},
                        {"moved", "", true, false}};
  enum class Next : std::uint8_t { Fails, Newer, SameVersionOtherBytes };
  const Next nexts[] = {Next::Fails, Next::Newer, Next::SameVersionOtherBytes};
  // Three programs of 1.0.32, each of other bytes, one of 1.0.33, one of 1.0.35 and one that
  // fails the start check; all written before any is started.
  const std::string first = j.program("1.0.32", {}, "echo 1.0.32", "first");
  const std::string killed = j.program("1.0.32", {}, "printf '%s\\n' 1.0.32", "killed");
  const std::string other = j.program("1.0.32", {}, "echo 1.0.32 && :", "other");
  const std::string renamed = j.program("1.0.35", {}, "echo 1.0.35", "renamed");
  const std::string newer = j.program("1.0.33", {}, "echo 1.0.33", "newer");
  const std::string failing = j.program("1.0.34", {}, "echo 1.0.34; exit 3", "failing");
  const auto releasing = [&](const std::string& program, const std::string& out, const std::string& kill = {}) {
    return run_shell(j.env(program) + (kill.empty() ? "" : "TALVENMIR_TEST_RELEASE_KILL=" + kill + " ") + release +
                     " --key " + sh_word(j.key_file) + " --url-base " + sh_word(j.server.origin() + "/files") +
                     " --out " + sh_word(out) + " 2>&1");
  };
  const auto killed_outright = [](int status) { return status == -1 || status == 128 + SIGKILL; };

  std::vector<std::future<void>> done;
  std::counting_semaphore<> slots(4);
  for (const auto& k : kills) {
    for (const Next next : nexts) {
      const std::string out = j.dir / ("kills/" + std::to_string(&k - kills) + "-" +
                                       std::to_string(static_cast<int>(next)) + "/out");
      done.push_back(std::async(std::launch::async, [&, out, next] {
        slots.acquire();
        struct Release {
          std::counting_semaphore<>& slots;
          ~Release() { slots.release(); }
        } release_slot{slots};
        SCOPED_TRACE(std::string("killed at ") + k.step + (*k.again ? std::string(", then at ") + k.again : "") +
                     ", then " + (next == Next::Fails ? "a failing release" : next == Next::Newer ? "1.0.33" :
                                  "1.0.32 from other bytes"));
        const auto [made, made_said] = releasing(first, out);
        ASSERT_EQ(made, 0) << made_said;
        write_file(out + "/.hidden", "kept");
        std::map<std::string, std::string> last = tree_of(out);
        std::string offered = read_file(first), version = "1.0.32";

        const std::string& dead = k.replaces ? killed : renamed;
        const auto [status, said] = releasing(dead, out, k.step);
        ASSERT_TRUE(killed_outright(status)) << status << ": " << said;
        if (k.complete) {
          last = without_staging(tree_of(out));
          offered = read_file(dead);
          version = k.replaces ? "1.0.32" : "1.0.35";
        }
        if (*k.again) {
          const auto [again, again_said] = releasing(dead, out, k.again);
          ASSERT_TRUE(killed_outright(again)) << again << ": " << again_said;
        }

        const std::string& program = next == Next::Fails ? failing : next == Next::Newer ? newer : other;
        const auto [after, after_said] = releasing(program, out);
        EXPECT_EQ(after, next == Next::Fails ? 1 : 0) << after_said;
        const auto tree = tree_of(out);
        switch (next) {
          case Next::Fails:
            EXPECT_EQ(tree, last);
            EXPECT_EQ(offered_program(j, out, version), offered);
            break;
          case Next::Newer: {
            // The former release's archive and signature beside the new one's.
            auto kept = tree;
            std::erase_if(kept, [](const auto& e) { return e.first.find("1.0.33") != std::string::npos; });
            kept.erase("latest.json");
            last.erase("latest.json");
            EXPECT_EQ(kept, last);
            EXPECT_EQ(tree.size(), last.size() + 3);
            EXPECT_EQ(offered_program(j, out, "1.0.33"), read_file(newer));
            break;
          }
          case Next::SameVersionOtherBytes: {
            std::vector<std::string> names, former;
            for (const auto& e : tree) names.push_back(e.first);
            for (const auto& e : last) former.push_back(e.first);
            EXPECT_EQ(names, former);
            EXPECT_EQ(tree.at(".hidden"), "kept");
            EXPECT_EQ(offered_program(j, out, "1.0.32"), read_file(other));
            break;
          }
        }
      }));
    }
  }
  for (auto& d : done) d.get();
}

#ifdef TALVENMIR_APP_BIN
namespace {

// A seventh of one processor for the commands run under it, as a machine far busier than it has
// cores leaves a program: a CPU cgroup with that quota where this user may make one (version 1
// or 2), else six busy loops pinned to one processor, beside which the commands are pinned too.
class SlowProcessor {
 public:
  SlowProcessor() {
    const std::string name = "talvenmir-test-" + std::to_string(::getpid());
    if (fs::exists("/sys/fs/cgroup/cpu/cpu.cfs_quota_us") && make("/sys/fs/cgroup/cpu/" + name)) {
      if (put(group_ + "/cpu.cfs_period_us", "100000") && put(group_ + "/cpu.cfs_quota_us", "15000")) return;
      drop();
    }
    if (read_file("/sys/fs/cgroup/cgroup.subtree_control").find("cpu") != std::string::npos &&
        make("/sys/fs/cgroup/" + name)) {
      if (put(group_ + "/cpu.max", "15000 100000")) return;
      drop();
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &allowed)) cpu_ = c;
    }
    for (int i = 0; i < 6; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu_, &one);
        ::sched_setaffinity(0, sizeof one, &one);
        volatile unsigned spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) busy_.push_back(pid);
    }
  }
  ~SlowProcessor() {
    for (pid_t pid : busy_) ::kill(pid, SIGKILL);
    for (pid_t pid : busy_) ::waitpid(pid, nullptr, 0);
    drop();
  }
  SlowProcessor(const SlowProcessor&) = delete;
  SlowProcessor& operator=(const SlowProcessor&) = delete;

  // `command` as a shell command that runs under the quota, or pinned beside the busy loops.
  std::string under(const std::string& command) const {
    if (!group_.empty()) return "echo $$ >" + sh_word(group_ + "/cgroup.procs") + " && " + command;
    return "taskset -c " + std::to_string(cpu_) + " sh -c " + sh_word(command);
  }
  std::string how() const { return group_.empty() ? "busy loops" : "a cgroup quota"; }

 private:
  bool make(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0) return false;
    group_ = path;
    return true;
  }
  static bool put(const std::string& path, const std::string& value) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    ::close(fd);
    return ok;
  }
  void drop() {
    if (!group_.empty()) ::rmdir(group_.c_str());
    group_.clear();
  }
  std::string group_;
  int cpu_ = 0;
  std::vector<pid_t> busy_;
};

}  // namespace

// The genuine program says its version in a fraction of a second of processor time, but on a
// machine far busier than it has cores that takes many seconds. scripts/start-check and the
// client's install, each under a seventh of one processor, both pass it: the check bounds the
// processor time the program uses, and gives the wall clock a bound only a program that hangs
// reaches.
TEST(ReleaseJourney, TheGenuineProgramPassesItsStartCheckOnABusyMachine) {
  TempDir dir;
  const auto [asked, said] = run_shell(sh_word(TALVENMIR_APP_BIN) + " --version </dev/null 2>/dev/null");
  ASSERT_EQ(asked, 0);
  ASSERT_TRUE(said.ends_with("\n"));
  const std::string version = said.substr(0, said.size() - 1);
  // The release's program: the genuine one, which the launcher becomes for the start check (and
  // which otherwise ends, as the client restarts into it).
  const std::string launcher = "#!/bin/sh\ncase \"$1\" in\n--version) exec " + sh_word(TALVENMIR_APP_BIN) +
                               " --version ;;\nesac\nexit 0\n";
  const std::string program = dir / "genuine/talvenmir";
  fs::create_directories(dir / "genuine");
  write_file(program, launcher);
  fs::permissions(program, fs::perms::owner_all);
  TestKey signer = TestKey::make();
  const auto archive = make_archive({{"bin/talvenmir", launcher, 0755}});
  write_file(dir / "release.tar.gz", text_of(archive));
  write_file(dir / "release.tar.gz.minisig", signer.sign(archive, "timestamp:1\tversion:" + version));
  // The client: a copy of an older version.
  const std::string root = dir / "app";
  fs::create_directories(root + "/versions/0.0.1/bin");
  fs::copy_file(TALVENMIR_RESTART_PROBE, root + "/versions/0.0.1/bin/talvenmir");
  fs::create_symlink("versions/0.0.1", root + "/current");

  SlowProcessor slow;
  SCOPED_TRACE("slowed by " + slow.how());
  const auto [checked, check_said] =
      run_shell(slow.under(sh_word(std::string(TALVENMIR_SOURCE_DIR) + "/scripts/start-check") + " " +
                           sh_word(program) + " " + version) + " 2>&1");
  EXPECT_EQ(checked, 0) << "scripts/start-check: " << check_said;
  const auto [installed, install_said] =
      run_shell(slow.under(sh_word(root + "/versions/0.0.1/bin/talvenmir") + " " + sh_word(dir / "release.tar.gz") +
                           " " + sh_word(dir / "release.tar.gz.minisig") + " " + signer.pubkey() + " " + version) +
                " 2>&1");
  EXPECT_EQ(installed, 0) << "the client: " << install_said;
  EXPECT_EQ(fs::read_symlink(root + "/current"), "versions/" + version) << "the client: " << install_said;
}
#endif
