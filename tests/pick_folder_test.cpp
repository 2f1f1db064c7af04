// How folders become grants: the too-broad refusal, folders typed as text, recording a grant,
// and pick_folder through the headless driver with scripted folder dialogs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <filesystem>

#include "confine.h"
#include "fsops.h"
#include "shell/headless/headless.h"
#include "support/fixtures.h"

using confine::Bridge;
using confine::Grant;
using confine::GrantMap;

namespace fs = std::filesystem;
using jsonx::Json;
using testing_support::Driver;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The file operations' clock stopped at `at` for the life of the object.
class LaterClock {
 public:
  explicit LaterClock(std::uint64_t at) {
    at_ = at;
    previous_ = fsops::set_clock([] { return at_.load(); });
  }
  ~LaterClock() { fsops::set_clock(previous_); }
  LaterClock(const LaterClock&) = delete;
  LaterClock& operator=(const LaterClock&) = delete;

 private:
  static inline std::atomic<std::uint64_t> at_{0};
  fsops::WallClock previous_;
};

class Folders : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home/Documents/Project", "home/proj/.ssh", "home/keys.pem", "home/.config/app",
                          "home/.local/share/keyrings", "home/.cache", "support/data/undo", "other"}) {
      fs::create_directories(tmp / d);
    }
    write_file(tmp / "home/notes.txt", "x");
    home = tmp / "home";
    data = tmp / "support/data";
  }

  // The refusal code for the folder at `path`, or "" when it may be granted.
  std::string refusal(const std::string& path) {
    auto folder = confine::check_folder(path);
    if (!folder) return std::string("no folder: ") + folder.error().code;
    auto r = confine::refuse_broad_folder(*folder, home, data);
    return r ? "" : r.error().code;
  }

  TempDir tmp;
  std::string home, data;
};

TEST_F(Folders, TooBroadAndSensitiveFolders) {
  struct Case {
    std::string path;
    std::string code;
  };
  std::vector<Case> cases = {
      {"/", "too_broad"},
      {"/usr", "too_broad"},
      {"/usr/share", "too_broad"},
      {"/etc", "too_broad"},
      {"/proc", "too_broad"},
      {"/proc/sys", "too_broad"},
      {"/sys", "too_broad"},
      {"/dev", "too_broad"},
      {"/var/log", "too_broad"},
      {"/run", "too_broad"},
      {"/root", "too_broad"},
      {"/tmp", "too_broad"},
      {home, "too_broad"},
      {tmp.path(), "too_broad"},  // holds the home folder
      {home + "/.config", "too_broad"},
      {home + "/.config/app", "too_broad"},
      {home + "/.local/share/keyrings", "too_broad"},
      {home + "/.cache", "too_broad"},
      {data, "too_broad"},
      {data + "/undo", "too_broad"},
      {tmp / "support", "too_broad"},  // holds the app data folder
      {home + "/proj/.ssh", "sensitive"},
      {home + "/keys.pem", "sensitive"},
      {home + "/Documents/Project", ""},
      {home + "/Documents", ""},
      {home + "/proj", ""},
      {tmp / "other", ""},  // folders inside /tmp may be granted
  };
  for (const char* shared : {"/mnt", "/media", "/boot", "/srv", "/opt", "/lib64", "/snap"}) {
    // A link (/lib64 on a merged /usr) is no folder of its own.
    if (fs::is_directory(shared) && !fs::is_symlink(shared)) cases.push_back({shared, "too_broad"});
  }
  for (const auto& c : cases) EXPECT_EQ(refusal(c.path), c.code) << c.path;
}

// A home that lies under a system folder, as /root or /var/home/<user> do: the folders inside it
// are judged by the home's rules alone.
TEST(HomeUnderASystemFolder, FoldersInsideTheHomeMayBeGranted) {
  std::string tmpl = "/var/tmp/talvenmir-home-XXXXXX";
  if (!::mkdtemp(tmpl.data())) GTEST_SKIP() << "no /var/tmp here";
  const std::string top = tmpl;
  const std::string home = top + "/home";
  const std::string data = home + "/app-data";
  for (const char* d : {"home/proj/.ssh", "home/Documents/Project", "home/.config/app", "home/.local/share/keyrings",
                        "home/.cache", "home/app-data/undo", "other"}) {
    fs::create_directories(top + "/" + d);
  }
  auto refusal = [&](const std::string& path, const std::string& with_home) -> std::string {
    auto folder = confine::check_folder(path);
    if (!folder) return std::string("no folder: ") + folder.error().code;
    auto r = confine::refuse_broad_folder(*folder, with_home, data);
    return r ? "" : r.error().code;
  };
  struct Case {
    std::string path;
    std::string code;
  } cases[] = {
      {home + "/proj", ""},
      {home + "/Documents", ""},
      {home + "/Documents/Project", ""},
      {home, "too_broad"},
      {top, "too_broad"},  // holds the home
      {home + "/.config/app", "too_broad"},
      {home + "/.local/share/keyrings", "too_broad"},
      {home + "/.cache", "too_broad"},
      {data, "too_broad"},
      {data + "/undo", "too_broad"},
      {home + "/proj/.ssh", "sensitive"},
      {top + "/other", "too_broad"},  // beside the home, still under /var
      {"/var/log", "too_broad"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.path, home), c.code) << c.path;
  // A home that is the root or a system folder itself makes nothing under it the user's own.
  EXPECT_EQ(refusal(home + "/proj", "/"), "too_broad");
  EXPECT_EQ(refusal(home + "/proj", "/var"), "too_broad");
  EXPECT_EQ(refusal("/usr/share", "/usr"), "too_broad");
  fs::remove_all(top);
}

TEST_F(Folders, TooBroadMessageIsTheUsersSentence) {
  auto folder = confine::check_folder("/");
  auto r = confine::refuse_broad_folder(*folder, home, data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "This folder is too broad. Choose a smaller folder, such as a project folder inside Documents.");
}

TEST_F(Folders, FolderPathsTypedAsText) {
  fs::create_directory_symlink(home + "/proj", home + "/link");
  const std::string proj = confine::check_folder(home + "/proj")->path;
  struct Case {
    std::string input;
    std::string path_or_code;
  };
  const std::vector<Case> cases = {
      {"~/proj", proj},
      {"  \"~/proj\"  ", proj},
      {"\u201C~/proj\u201D", proj},
      {"'\"~/proj\"'", proj},
      {"\u2018 ~/proj \u2019", proj},
      {"\t~/proj\u00A0", proj},
      {"~\\proj", proj},
      {home + "/link", proj},  // a link is followed, the folder's own path recorded
      {home + "/proj/", proj},
      {"~", "too_broad"},
      {"~/", "too_broad"},
      {"/", "too_broad"},
      {"\"\"", "invalid"},
      {"", "invalid"},
      {"proj", "invalid"},
      {"~user/proj", "invalid"},
      {"~/missing", "folder_missing"},
      {"~/notes.txt/inside", "folder_missing"},
      {"~/notes.txt", "not_a_folder"},
      {"~/proj/.ssh", "sensitive"},
      {std::string("~/pr\0oj", 7), "bad_name"},
  };
  for (const auto& c : cases) {
    auto r = confine::parse_folder_path(c.input, home, data);
    EXPECT_EQ(r ? r->path : std::string(r.error().code), c.path_or_code) << c.input;
  }
  auto bad = confine::parse_folder_path("proj", home, data);
  EXPECT_EQ(bad.error().message, "Use the folder's full path.");
  EXPECT_EQ(confine::parse_folder_path("~/missing", home, data).error().message, "That folder does not exist.");
  EXPECT_EQ(confine::parse_folder_path("~/notes.txt", home, data).error().message, "That path is not a folder.");
}

TEST_F(Folders, RecordingKeepsTheIdOfTheSameFolder) {
  auto bridge = Bridge::load(data, fsops::journal_folder);
  auto first = confine::record_grant(*bridge, home + "/proj", home);
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_EQ(first->name, "proj");
  EXPECT_TRUE(confine::is_grant_id(first->grant_id));
  const auto created = bridge->find_grant(first->grant_id)->created_ms;

  auto other = confine::record_grant(*bridge, home + "/Documents/Project", home);
  ASSERT_TRUE(other);
  EXPECT_NE(other->grant_id, first->grant_id);

  // Renamed, the same folder keeps its id and gets the new path, name and time.
  fs::rename(home + "/proj", home + "/renamed");
  const LaterClock later(created + 1);
  auto again = confine::record_grant(*bridge, home + "/renamed", home);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->grant_id, first->grant_id);
  const Grant g = *bridge->find_grant(first->grant_id);
  EXPECT_EQ(g.name, "renamed");
  EXPECT_EQ(g.path, confine::check_folder(home + "/renamed")->path);
  EXPECT_GT(g.created_ms, created);

  // What is in memory is what is on disk.
  auto stored = confine::parse_grants(read_file(data + "/grants.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, bridge->grants());
  EXPECT_EQ(stored->size(), 2u);
}

TEST_F(Folders, RecordingRefusals) {
  auto bridge = Bridge::load(data, fsops::journal_folder);
  fs::create_directory_symlink(home + "/proj", home + "/link");
  EXPECT_STREQ(confine::record_grant(*bridge, home + "/link", home).error().code, "folder_gone");
  EXPECT_STREQ(confine::record_grant(*bridge, home + "/missing", home).error().code, "not_found");
  EXPECT_STREQ(confine::record_grant(*bridge, home, home).error().code, "too_broad");
  EXPECT_STREQ(confine::record_grant(*bridge, home + "/proj/.ssh", home).error().code, "sensitive");

  // The folder must still be the one that was confirmed.
  struct stat st {};
  ASSERT_EQ(::lstat((home + "/proj").c_str(), &st), 0);
  const std::pair<std::uint64_t, std::uint64_t> confirmed{st.st_dev, st.st_ino};
  fs::rename(home + "/proj", home + "/proj-old");
  fs::create_directory(home + "/proj");
  EXPECT_STREQ(confine::record_grant(*bridge, home + "/proj", home, confirmed).error().code, "folder_gone");
  EXPECT_TRUE(confine::record_grant(*bridge, home + "/proj-old", home, confirmed));

  // A folder whose path is not UTF-8 cannot be stored: nothing is recorded.
  const std::string before = read_file(data + "/grants.json");
  const GrantMap in_memory = bridge->grants();
  fs::create_directory(home + "/bad\xff");
  auto bad = confine::record_grant(*bridge, home + "/bad\xff", home);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), BridgeError("io", "The folders could not be saved."));
  EXPECT_EQ(bridge->grants(), in_memory);
  EXPECT_EQ(read_file(data + "/grants.json"), before);
}

// A desktop whose folder dialog gives a location that is not a file path.
class UnusableFolderDialog : public shell::headless::HeadlessPlatform {
 public:
  using HeadlessPlatform::HeadlessPlatform;
  shell::FolderAnswer pick_folder(const std::string&, const std::optional<std::string>&) override {
    return {shell::FolderAnswer::Kind::Unusable, {}};
  }
};

TEST_F(Folders, AChosenLocationThatIsNoFilePath) {
  UnusableFolderDialog platform(shell::headless::Folders{home, data, std::nullopt});
  auto bridge = Bridge::load(data, fsops::journal_folder);
  auto r = confine::pick_folder(platform, *bridge, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BridgeError("io", "That folder cannot be used."));

  shell::headless::HeadlessPlatform homeless(shell::headless::Folders{std::nullopt, data, std::nullopt});
  auto no_home = confine::pick_folder(homeless, *bridge, std::nullopt);
  EXPECT_EQ(no_home.error(), BridgeError("io", "The home folder could not be found."));
  EXPECT_EQ(homeless.take_log().size(), 0u);  // no dialog
}

// ---- through the driver ----------------------------------------------------------------------

class PickCommand : public Folders {
 protected:
  Json pick(Driver& d, const std::optional<std::string>& chosen, Json args = Json::object()) {
    d.send(Json{{"dialog", {{"folder", chosen ? Json(*chosen) : Json(nullptr)}}}});
    return d.send(Json{{"id", 1}, {"cmd", "pick_folder"}, {"args", std::move(args)}});
  }
  // The dialogs asked for since the last call.
  std::vector<Json> dialogs(Driver& d) {
    std::vector<Json> out;
    const Json log = d.send(Json{{"log", true}});
    for (const auto& e : log["log"])
      if (e.contains("dialog")) out.push_back(e["dialog"]);
    return out;
  }
};

TEST_F(PickCommand, GrantsTheChosenFolderWithItsCount) {
  write_file(home + "/Documents/Project/a.txt", "hello");
  write_file(home + "/Documents/Project/.DS_Store", "xxxxxxxx");
  fs::create_directories(home + "/Documents/Project/src/.ssh");
  write_file(home + "/Documents/Project/src/.ssh/id_rsa", "secret");
  write_file(home + "/Documents/Project/src/main.cpp", "int main(){}\n");
  Driver d({"--data", data, "--home", home});

  auto r = pick(d, home + "/Documents/Project");
  ASSERT_EQ(r["ok"], true) << r.dump();
  const Json& p = r["json"];
  ASSERT_TRUE(p["grantId"].is_string());
  const std::string id = p["grantId"];
  EXPECT_TRUE(confine::is_grant_id(id));
  EXPECT_EQ(p.dump(), "{\"grantId\":\"" + id +
                          "\",\"name\":\"Project\",\"pathHint\":\"~/Documents/Project\",\"fileCount\":2,"
                          "\"totalBytes\":18,\"countedAll\":true,\"subfolderCount\":1,\"skippedSensitive\":1}");
  auto shown = dialogs(d);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].dump(), R"({"kind":"folder","title":"Choose a folder","start":null})");

  // The grant is usable at once.
  auto info = d.send(Json{{"id", 2}, {"cmd", "folder_info"}, {"args", {{"grantId", id}}}});
  EXPECT_EQ(info["json"].dump(), R"({"name":"Project","available":true})");

  // Chosen again: the same id.
  auto again = pick(d, home + "/Documents/Project");
  EXPECT_EQ(again["json"]["grantId"], id);
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(confine::parse_grants(read_file(data + "/grants.json"))->size(), 1u);
}

TEST_F(PickCommand, CancelRefusalsAndStartFolders) {
  Driver d({"--data", data, "--home", home});
  auto cancelled = pick(d, std::nullopt);
  ASSERT_EQ(cancelled["ok"], true);
  EXPECT_TRUE(cancelled["json"].is_null());

  auto broad = pick(d, home);
  EXPECT_EQ(
      broad["error"].dump(),
      R"({"code":"too_broad","message":"This folder is too broad. Choose a smaller folder, such as a project folder inside Documents."})");
  EXPECT_EQ(pick(d, "/")["error"]["code"], "too_broad");
  EXPECT_EQ(pick(d, home + "/proj/.ssh")["error"].dump(),
            R"({"code":"sensitive","message":"Talvenmir skips this file to protect passwords and keys."})");
  // The chosen location is taken as it is, never read as text.
  EXPECT_EQ(pick(d, "\"" + home + "/proj\"")["error"]["code"], "not_found");
  dialogs(d);

  const std::string documents = confine::check_folder(home + "/Documents")->path;
  struct Start {
    Json arg;
    Json shown;
  };
  const std::vector<Start> starts = {
      {"\u201C~/Documents\u201D", documents},
      {"'" + home + "/Documents'", documents},
      {"~", nullptr},
      {"~/", nullptr},
      {"/", nullptr},
      {"   ", nullptr},
      {"~/missing", nullptr},
      {"~/proj/.ssh", nullptr},
      {nullptr, nullptr},
      // White space counts: 4,096 characters are tried, 4,097 are not.
      {std::string(4096 - 11, ' ') + "~/Documents", documents},
      {std::string(4097 - 11, ' ') + "~/Documents", nullptr},
  };
  for (const auto& s : starts) {
    auto r = pick(d, std::nullopt, Json{{"start", s.arg}});
    ASSERT_EQ(r["ok"], true) << s.arg.dump() << r.dump();
    auto shown = dialogs(d);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["start"], s.shown) << s.arg.dump();
  }
  auto mistyped = d.send(Json{{"id", 3}, {"cmd", "pick_folder"}, {"args", {{"start", 5}}}});
  EXPECT_EQ(mistyped["ok"], false);
  EXPECT_TRUE(mistyped["error"].is_string());
  EXPECT_EQ(d.finish(), 0);
  EXPECT_FALSE(fs::exists(data + "/grants.json"));
}

}  // namespace
