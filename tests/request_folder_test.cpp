// Folder requests: the request texts, the prompt and the folder dialog, the checks before any
// dialog, one request at a time, and the new root with its unique label.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "confine.h"
#include "fsops.h"
#include "shell/headless/headless.h"
#include "support/fixtures.h"

using confine::AccessRight;
using confine::BoundRoot;
using confine::Bridge;
using confine::GrantId;
using confine::GrantMap;

namespace fs = std::filesystem;
using jsonx::Json;
using testing_support::Driver;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

TEST(RequestText, CleanedAndLimited) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::string two_hundred = std::string(99, 'a') + "\n\n" + std::string(99, 'b');
  const std::vector<Case> cases = {
      {"Allow", "Allow"},
      {"  padded  ", "  padded  "},  // kept untrimmed
      {"tab\there", "tabhere"},
      {"bell\x07\x7f", "bell"},
      {"c1\u0085\u009f", "c1"},
      {"zero\u200bwidth\u202e", "zerowidth"},
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},
      {two_hundred, std::string(99, 'a') + std::string(99, 'b')},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::nullopt},
      {std::string(199, 'x') + "\u00e9\u00e9", std::nullopt},  // 201 characters
      {std::string(198, 'x') + "\u00e9\u00e9", std::string(198, 'x') + "\u00e9\u00e9"},
      {"", std::nullopt},
      {"     ", std::nullopt},
      {"\n\t\u200b ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = confine::clean_request_text(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), BridgeError("invalid", "The folder request text is not valid."));
    }
  }
}

// A desktop whose prompt stays open until the test answers it.
class GatedPrompt : public shell::headless::HeadlessPlatform {
 public:
  using HeadlessPlatform::HeadlessPlatform;
  bool message(const std::string& title, const std::string& text, const std::string& first,
               const std::string& second) override {
    log(Json{{"dialog", {{"kind", "message"}, {"title", title}, {"text", text}, {"buttons", {first, second}}}}});
    opened.set_value();
    return answer.get_future().get();
  }
  std::promise<void> opened;
  std::promise<bool> answer;
};

class Request : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home/a", "home/docs", "home/Docs", "home/b", "home/c", "home/d", "home/e", "data"})
      fs::create_directories(tmp / d);
    bridge = Bridge::load(data, fsops::journal_folder);
    a = grant("a");
    ASSERT_TRUE(confine::bind_roots_task(*bridge, "task-1", {BoundRoot{a, "a", AccessRight::edit}}));
  }
  GrantId grant(const std::string& name) { return confine::record_grant(*bridge, home + "/" + name, home)->grant_id; }
  std::vector<BoundRoot> roots(const std::string& task = "task-1") {
    return **confine::read_roots(confine::tasks_dir_of(bridge->undo_root), task);
  }
  Result<confine::FolderRequestOutcome> request(shell::Platform& p, const std::optional<std::string>& path,
                                                std::string access = "edit", std::string task = "task-1") {
    return confine::request_folder(p, *bridge, task, path, access, text);
  }
  std::vector<Json> dialogs(shell::headless::HeadlessPlatform& p) {
    std::vector<Json> out;
    for (const auto& e : p.take_log())
      if (e.contains("dialog")) out.push_back(e["dialog"]);
    return out;
  }

  TempDir tmp;
  std::string home = tmp / "home";
  std::string data = tmp / "data";
  shell::headless::HeadlessPlatform platform{shell::headless::Folders{tmp / "home", tmp / "data", std::nullopt}};
  std::shared_ptr<Bridge> bridge;
  GrantId a;
  confine::FolderRequestText text{"Add a folder\x01", "Read {this}", "Edit %s <b>", "Allow", "Don't allow"};
};

TEST_F(Request, AllowedFolderByPathBecomesARoot) {
  platform.queue_dialog(shell::headless::MessageReply{true});
  auto r = request(platform, "  \"~/docs\" ", "read");
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_TRUE(r->granted);
  ASSERT_TRUE(r->grant_id);
  EXPECT_EQ(r->name, "docs");
  const std::string docs = confine::check_folder(home + "/docs")->path;
  auto shown = dialogs(platform);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["title"], "Add a folder");
  EXPECT_EQ(shown[0]["text"], "Read {this}\n\n" + docs);
  EXPECT_EQ(shown[0]["buttons"].dump(), R"(["Allow","Don't allow"])");

  auto stored = roots();
  ASSERT_EQ(stored.size(), 2u);
  auto it = std::find_if(stored.begin(), stored.end(), [&](const BoundRoot& b) { return b.grant_id == *r->grant_id; });
  ASSERT_NE(it, stored.end());
  EXPECT_EQ(it->label, "docs");
  EXPECT_EQ(it->right, AccessRight::read_only);
  EXPECT_EQ(bridge->find_grant(*r->grant_id)->path, docs);

  // The edit body goes with edit access.
  platform.queue_dialog(shell::headless::MessageReply{true});
  auto edit = request(platform, home + "/b");
  ASSERT_TRUE(edit);
  EXPECT_EQ(dialogs(platform)[0]["text"], "Edit %s <b>\n\n" + confine::check_folder(home + "/b")->path);
  EXPECT_EQ(roots().size(), 3u);
}

TEST_F(Request, DeclinedRecordsNothing) {
  const GrantMap before = bridge->grants();
  platform.queue_dialog(shell::headless::MessageReply{false});
  auto r = request(platform, "~/docs");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->granted);
  EXPECT_FALSE(r->grant_id);
  EXPECT_FALSE(r->name);
  EXPECT_EQ(bridge->grants(), before);
  EXPECT_EQ(roots().size(), 1u);

  platform.queue_dialog(shell::headless::FolderReply{std::nullopt});
  auto cancelled = request(platform, std::nullopt);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->granted);
  EXPECT_EQ(bridge->grants(), before);
}

TEST_F(Request, RefusedBeforeAnyDialog) {
  struct Case {
    std::string task;
    std::string access;
    std::optional<std::string> path;
    BridgeError error;
  };
  confine::FolderRequestText long_title = text;
  long_title.decline = std::string(201, 'x');
  // A task with five roots.
  std::vector<BoundRoot> five{{a, "a", AccessRight::edit}};
  for (const char* n : {"b", "c", "d", "e"}) five.push_back(BoundRoot{grant(n), n, AccessRight::read_only});
  ASSERT_TRUE(confine::bind_roots_task(*bridge, "full", five));

  const std::vector<Case> cases = {
      {"task-1", "Read", "~/docs", BridgeError("invalid", "Choose read or edit access.")},
      {"task-1", "read_only", "~/docs", BridgeError("invalid", "Choose read or edit access.")},
      {"never-bound", "read", "~/docs",
       BridgeError("roots_changed", "Start a new chat with folders to add another folder.")},
      {"bad task!", "read", "~/docs", BridgeError("bad_task", "That is not a task id.")},
      {"full", "read", "~/docs", BridgeError("too_many_roots", "A chat can use up to 5 folders.")},
      {"full", "read", std::nullopt, BridgeError("too_many_roots", "A chat can use up to 5 folders.")},
      {"task-1", "read", "docs", BridgeError("invalid", "Use the folder's full path.")},
      {"task-1", "read", "~/nope", BridgeError("folder_missing", "That folder does not exist.")},
      {"task-1", "read", "~", BridgeError("too_broad", confine::kTooBroad)},
  };
  for (const auto& c : cases) {
    auto r = request(platform, c.path, c.access, c.task);
    ASSERT_FALSE(r) << c.task << " " << c.access;
    EXPECT_EQ(r.error(), c.error) << c.task << " " << c.access;
  }
  auto bad_text = confine::request_folder(platform, *bridge, "task-1", "~/docs", "read", long_title);
  EXPECT_EQ(bad_text.error(), BridgeError("invalid", "The folder request text is not valid."));
  EXPECT_TRUE(dialogs(platform).empty());
  EXPECT_EQ(roots("full").size(), 5u);
}

TEST_F(Request, OneRequestAtATime) {
  GatedPrompt gated(shell::headless::Folders{home, data, std::nullopt});
  auto opened = gated.opened.get_future();
  auto first = std::async(std::launch::async, [&] { return request(gated, "~/docs"); });
  opened.wait();

  auto second = request(platform, "~/b");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), BridgeError("busy", "Another folder request is already open."));
  // No other lock is held while the prompt is open.
  EXPECT_TRUE(bridge->change_lock.try_lock());
  bridge->change_lock.unlock();

  gated.answer.set_value(true);
  auto r = first.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->granted);

  // Once the request has ended, the next one runs.
  platform.queue_dialog(shell::headless::MessageReply{false});
  auto third = request(platform, "~/b");
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->granted);
}

TEST_F(Request, TheConfirmedFolderIsTheFolderGranted) {
  GatedPrompt gated(shell::headless::Folders{home, data, std::nullopt});
  auto opened = gated.opened.get_future();
  const GrantMap before = bridge->grants();
  auto pending = std::async(std::launch::async, [&] { return request(gated, "~/docs"); });
  opened.wait();
  // While the user reads the prompt, another folder takes the name.
  fs::rename(home + "/docs", home + "/docs-shown");
  fs::create_directory(home + "/docs");
  gated.answer.set_value(true);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BridgeError("folder_gone", "The chosen folder is no longer there. Choose it again."));
  EXPECT_EQ(bridge->grants(), before);
  EXPECT_EQ(roots().size(), 1u);
}

TEST_F(Request, LabelsAreUniqueInTheTask) {
  // "Docs" is bound; "docs" is added next to it.
  const GrantId upper = grant("Docs");
  ASSERT_TRUE(confine::bind_roots_task(
      *bridge, "task-1", {BoundRoot{a, "a", AccessRight::edit}, BoundRoot{upper, "Docs", AccessRight::edit}}));
  platform.queue_dialog(shell::headless::MessageReply{true});
  auto r = request(platform, "~/docs");
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(r->name, "docs (2)");

  fs::create_directories(home + "/x/docs");
  platform.queue_dialog(shell::headless::MessageReply{true});
  auto third = request(platform, "~/x/docs");
  ASSERT_TRUE(third) << third.error().code;
  EXPECT_EQ(third->name, "docs (3)");
  EXPECT_EQ(roots().size(), 4u);

  // A long name keeps its first 245 characters before the number.
  const std::string long_name(250, 'n');
  fs::create_directories(home + "/y/" + long_name);
  fs::create_directories(home + "/z/" + long_name);
  ASSERT_TRUE(
      confine::bind_roots_task(*bridge, "long", {BoundRoot{grant("y/" + long_name), long_name, AccessRight::edit}}));
  platform.queue_dialog(shell::headless::MessageReply{true});
  auto cut = request(platform, "~/z/" + long_name, "edit", "long");
  ASSERT_TRUE(cut) << cut.error().code;
  EXPECT_EQ(cut->name, std::string(245, 'n') + " (2)");
}

TEST_F(Request, TheGrantStaysWhenBindingFails) {
  fs::create_directories(home + "/a/inner");
  platform.queue_dialog(shell::headless::MessageReply{true});
  auto r = request(platform, "~/a/inner");
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().code, "nested_root");
  EXPECT_EQ(bridge->grants().size(), 2u);
  EXPECT_EQ(roots().size(), 1u);
}

TEST_F(Request, FolderChosenInTheDialog) {
  platform.queue_dialog(shell::headless::FolderReply{home + "/docs"});
  auto r = request(platform, std::nullopt, "read");
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_TRUE(r->granted);
  EXPECT_EQ(r->name, "docs");
  auto shown = dialogs(platform);
  ASSERT_EQ(shown.size(), 1u);  // no prompt after the dialog
  EXPECT_EQ(shown[0].dump(), R"({"kind":"folder","title":"Add a folder","start":null})");

  // The chosen path is read as a typed one; it never names another folder than the one chosen.
  fs::create_directories(home + "/trail ");
  platform.queue_dialog(shell::headless::FolderReply{home + "/trail "});
  EXPECT_EQ(request(platform, std::nullopt).error(), BridgeError("folder_missing", "That folder does not exist."));
  fs::create_directories(home + "/trail");
  platform.queue_dialog(shell::headless::FolderReply{home + "/trail "});
  EXPECT_EQ(request(platform, std::nullopt).error(), BridgeError("folder_missing", "That folder does not exist."));
  fs::create_directories(home + "/bad\xff");
  platform.queue_dialog(shell::headless::FolderReply{home + "/bad\xff"});
  EXPECT_EQ(request(platform, std::nullopt).error(), BridgeError("folder_missing", "That folder does not exist."));
  platform.queue_dialog(shell::headless::FolderReply{home});
  EXPECT_STREQ(request(platform, std::nullopt).error().code, "too_broad");
  EXPECT_EQ(roots().size(), 2u);
}

// ---- through the driver ----------------------------------------------------------------------

TEST(RequestCommand, ThroughTheDriver) {
  TempDir tmp;
  for (const char* d : {"home/a", "home/b", "home/c", "home/d", "home/e", "home/f"}) fs::create_directories(tmp / d);
  const std::string home = tmp / "home";
  Driver d({"--data", tmp / "data", "--home", home});
  auto call = [&](const std::string& cmd, Json args) {
    return d.send(Json{{"id", 1}, {"cmd", cmd}, {"args", std::move(args)}});
  };
  d.send(Json{{"dialog", {{"folder", home + "/a"}}}});
  const std::string a = call("pick_folder", Json::object())["json"]["grantId"];
  auto bound = call("bind_roots", {{"taskId", "t1"}, {"roots", {{{"grantId", a}, {"label", "a"}, {"right", "edit"}}}}});
  ASSERT_EQ(bound["ok"], true) << bound.dump();

  const Json text = {
      {"title", "More"}, {"readBody", "Read it?"}, {"editBody", "Edit it?"}, {"allow", "Yes"}, {"decline", "No"}};
  d.send(Json{{"dialog", {{"message", true}}}});
  auto by_path = call("request_folder", {{"taskId", "t1"}, {"path", "~/b"}, {"access", "edit"}, {"text", text}});
  ASSERT_EQ(by_path["ok"], true) << by_path.dump();
  EXPECT_EQ(by_path["json"]["granted"], true);
  EXPECT_EQ(by_path["json"]["name"], "b");

  d.send(Json{{"dialog", {{"message", false}}}});
  auto declined = call("request_folder", {{"taskId", "t1"}, {"path", "~/c"}, {"access", "read"}, {"text", text}});
  EXPECT_EQ(declined["json"].dump(), R"({"granted":false,"grantId":null,"name":null})");

  // The text may come as an array of the five strings; path null means the folder dialog.
  d.send(Json{{"dialog", {{"folder", home + "/c"}}}});
  auto chosen = call("request_folder", {{"taskId", "t1"},
                                        {"path", nullptr},
                                        {"access", "read"},
                                        {"text", {"More", "Read it?", "Edit it?", "Yes", "No"}}});
  ASSERT_EQ(chosen["ok"], true) << chosen.dump();
  EXPECT_EQ(chosen["json"]["name"], "c");
  d.send(Json{{"dialog", {{"folder", home + "/d"}}}});
  EXPECT_EQ(call("request_folder", {{"taskId", "t1"}, {"access", "read"}, {"text", text}})["json"]["granted"], true);
  d.send(Json{{"dialog", {{"folder", home + "/e"}}}});
  EXPECT_EQ(call("request_folder", {{"taskId", "t1"}, {"access", "read"}, {"text", text}})["json"]["granted"], true);

  auto full = call("request_folder", {{"taskId", "t1"}, {"path", "~/f"}, {"access", "read"}, {"text", text}});
  EXPECT_EQ(full["error"].dump(), R"({"code":"too_many_roots","message":"A chat can use up to 5 folders."})");

  // The text record refuses a missing or an unknown key, with the shell's argument rejection.
  Json missing = text;
  missing.erase("decline");
  Json extra = text;
  extra["sixth"] = "x";
  for (const Json& bad : {missing, extra, Json("text"), Json::array({"a", "b"})}) {
    auto r = call("request_folder", {{"taskId", "t1"}, {"access", "read"}, {"text", bad}});
    ASSERT_EQ(r["ok"], false);
    ASSERT_TRUE(r["error"].is_string()) << r.dump();
    EXPECT_NE(r["error"].get<std::string>().find("`text`"), std::string::npos) << r.dump();
  }
  auto unknown = call("request_folder", {{"taskId", "t1"}, {"access", "read"}, {"text", extra}});
  EXPECT_NE(unknown["error"].get<std::string>().find("sixth"), std::string::npos);
  EXPECT_EQ(d.finish(), 0);

  auto roots = confine::parse_roots(read_file(tmp / "data/tasks/t1/roots.json"));
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->size(), 5u);
}

}  // namespace
