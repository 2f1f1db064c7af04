#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "computer/computer.h"
#include "support/fixtures.h"

using computer::Prefs;
using computer::SavedApp;
using testing_support::TempDir;

namespace {

Prefs prefs(bool enabled, std::string mode, std::vector<SavedApp> always = {}) {
  return Prefs{enabled, std::move(mode), std::move(always)};
}

SavedApp app(std::string id, std::string name = "App") { return SavedApp{std::move(id), std::move(name)}; }

std::vector<SavedApp> distinct_apps(std::size_t n) {
  std::vector<SavedApp> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(app("com.example.app" + std::to_string(i), "App " + std::to_string(i)));
  return out;
}

}  // namespace

TEST(ComputerPrefs, ReadingComputerJsonAtStart) {
  struct Case {
    const char* what;
    std::string text;
    Prefs want;
  };
  const Prefs defaults = computer::default_prefs();
  const std::vector<Case> cases = {
      {"mode compared with its case", R"({"mode":"Auto","always":[]})", prefs(false, "auto")},
      {"only enabled", R"({"enabled":true})", prefs(true, "auto")},
      {"an unknown mode keeps enabled", R"({"enabled":true,"mode":"sometimes"})", prefs(true, "auto")},
      {"every key",
       "{\n  \"enabled\": true,\n  \"mode\": \"allow\",\n  \"always\": [{\"id\": \"com.apple.TextEdit\", \"name\": "
       "\"TextEdit\"}]\n}\n",
       prefs(true, "allow", {app("com.apple.TextEdit", "TextEdit")})},
      {"unknown keys skipped",
       R"({"enabled":true,"later":{"x":[1,2]},"mode":"ask","always":[{"id":"a.b","name":"A","icon":1}]})",
       prefs(true, "ask", {app("a.b", "A")})},
      {"an entry without name", R"({"enabled":true,"always":[{"id":"a.b"}]})", defaults},
      {"an entry without id", R"({"enabled":true,"always":[{"name":"A"}]})", defaults},
      {"text after the object", R"({"enabled":true} x)", defaults},
      {"a repeated key", R"({"enabled":true,"enabled":true})", defaults},
      {"a repeated key in an entry", R"({"enabled":true,"always":[{"id":"a.b","id":"c.d","name":"A"}]})", defaults},
      {"the array form", R"([true,"ask",[["a.b","A"]]])", prefs(true, "ask", {app("a.b", "A")})},
      {"a short array form", R"([true])", prefs(true, "auto")},
      {"an array form of four", R"([true,"ask",[],1])", defaults},
      {"an entry of three strings", R"({"enabled":true,"always":[["a.b","A","x"]]})", defaults},
      {"null enabled", R"({"enabled":null})", defaults},
      {"null mode", R"({"enabled":true,"mode":null})", defaults},
      {"null always", R"({"enabled":true,"always":null})", defaults},
      {"a number for enabled", R"({"enabled":1})", defaults},
      {"not an object", R"("enabled")", defaults},
      {"invalid UTF-8", "{\"enabled\":true,\"mode\":\"\xff\"}", defaults},
      {"a byte-order mark", "\xef\xbb\xbf{\"enabled\":true}", defaults},
      {"empty", "", defaults},
      {"a blocked saved app",
       R"({"enabled":true,"always":[{"id":"com.apple.Terminal","name":"Terminal"},{"id":"com.apple.TextEdit","name":"TextEdit"}]})",
       prefs(true, "auto", {app("com.apple.TextEdit", "TextEdit")})},
  };
  TempDir tmp;
  const std::string file = tmp / "computer.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::write_file(file, c.text);
    EXPECT_EQ(computer::load_prefs(file), c.want);
    EXPECT_EQ(testing_support::read_file(file), c.text);  // reading never writes
  }
}

TEST(ComputerPrefs, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir tmp;
  EXPECT_EQ(computer::load_prefs(tmp / "computer.json"), prefs(false, "auto"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "computer.json"));
}

TEST(ComputerPrefs, CleaningInOrder) {
  const SavedApp a = app("com.a", "A"), a2 = app("com.a", "A again"), b = app("com.b", "B");
  const SavedApp terminal = app("com.apple.Terminal", "Terminal");
  struct Case {
    const char* what;
    Prefs in;
    Prefs want;
  };
  const std::vector<Case> cases = {
      {"neighbours with one id: the first stays", prefs(true, "ask", {a, a2, b}), prefs(true, "ask", {a, b})},
      {"only neighbours are compared", prefs(false, "ask", {a, b, a}), prefs(false, "ask", {a, b, a})},
      {"dropped apps make new neighbours", prefs(false, "ask", {a, terminal, a2}), prefs(false, "ask", {a})},
      {"a terminal is dropped", prefs(false, "auto", {terminal, b}), prefs(false, "auto", {b})},
      {"a blank id is dropped", prefs(false, "auto", {app(""), app(" \t"), b}), prefs(false, "auto", {b})},
      {"a name of 255 bytes stays", prefs(false, "auto", {app("com.x", std::string(255, 'n'))}),
       prefs(false, "auto", {app("com.x", std::string(255, 'n'))})},
      {"a name of 256 bytes goes", prefs(false, "auto", {app("com.x", std::string(256, 'n')), b}),
       prefs(false, "auto", {b})},
      {"an id of 256 bytes goes", prefs(false, "auto", {app(std::string(256, 'i')), b}), prefs(false, "auto", {b})},
      {"mode case matters", prefs(true, "Auto"), prefs(true, "auto")},
      {"an empty mode", prefs(true, ""), prefs(true, "auto")},
      {"ask stays", prefs(true, "ask"), prefs(true, "ask")},
      {"allow stays", prefs(true, "allow"), prefs(true, "allow")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(computer::clean_prefs(c.in), c.want);
  }
}

TEST(ComputerPrefs, AtMostSixtyFourSavedApps) {
  auto seventy = distinct_apps(70);
  auto cleaned = computer::clean_prefs(prefs(true, "auto", seventy));
  ASSERT_EQ(cleaned.always.size(), 64u);
  EXPECT_EQ(cleaned.always, std::vector<SavedApp>(seventy.begin(), seventy.begin() + 64));

  // With 64 saved, an app approved now is appended last and removed again by the limit.
  auto full = distinct_apps(64);
  auto with_new = full;
  with_new.push_back(app("com.example.new"));
  EXPECT_EQ(computer::clean_prefs(prefs(true, "auto", with_new)).always, full);

  // The limit counts what survives the earlier steps.
  auto sixty_five = distinct_apps(65);
  sixty_five.insert(sixty_five.begin() + 1, sixty_five[0]);
  EXPECT_EQ(computer::clean_prefs(prefs(true, "auto", sixty_five)).always, distinct_apps(64));
}

TEST(ComputerPrefs, SavedFileIsExactPrettyJson) {
  TempDir tmp;
  const std::string file = tmp / "computer.json";
  computer::save_prefs(file, prefs(true, "ask", {app("com.apple.TextEdit", "Text \"Edit\""), app("a.b", "\u00c5")}));
  EXPECT_EQ(testing_support::read_file(file),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"mode\": \"ask\",\n"
            "  \"always\": [\n"
            "    {\n"
            "      \"id\": \"com.apple.TextEdit\",\n"
            "      \"name\": \"Text \\\"Edit\\\"\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"a.b\",\n"
            "      \"name\": \"\u00c5\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  EXPECT_EQ(computer::load_prefs(file),
            prefs(true, "ask", {app("com.apple.TextEdit", "Text \"Edit\""), app("a.b", "\u00c5")}));

  computer::save_prefs(file, computer::default_prefs());
  EXPECT_EQ(testing_support::read_file(file), "{\n  \"enabled\": false,\n  \"mode\": \"auto\",\n  \"always\": []\n}");
}

TEST(ComputerPrefs, FailedSaveReportsNothingAndKeepsTheOldFile) {
  TempDir tmp;
  // No folder to write into.
  computer::save_prefs(tmp / "gone/computer.json", prefs(true, "ask"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "gone"));
  // The rename cannot replace a folder: the old content stays.
  std::filesystem::create_directory(tmp / "computer.json");
  computer::save_prefs(tmp / "computer.json", prefs(true, "ask"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "computer.json"));
}

TEST(ComputerPrefs, ChangesAreCleanedAndSavedUnderTheLock) {
  TempDir tmp;
  computer::ComputerControl control(tmp / "computer.json", computer::default_prefs());
  auto stored = computer::change_prefs(control, [](Prefs& p) {
    p.enabled = true;
    p.mode = "Ask";
    p.always.push_back(app("com.apple.Terminal", "Terminal"));
    p.always.push_back(app("com.apple.TextEdit", "TextEdit"));
  });
  EXPECT_EQ(stored, prefs(true, "auto", {app("com.apple.TextEdit", "TextEdit")}));
  EXPECT_EQ(computer::prefs_snapshot(control), stored);
  EXPECT_EQ(computer::load_prefs(control.path), stored);
}

TEST(ComputerPrefs, SnapshotGivesDefaultsOnceAHolderFailed) {
  TempDir tmp;
  computer::ComputerControl control(tmp / "computer.json", prefs(true, "ask", {app("com.apple.TextEdit", "TextEdit")}));
  EXPECT_FALSE(control.prefs.poisoned());
  EXPECT_THROW(computer::change_prefs(control,
                                      [](Prefs& p) {
                                        p.mode = "allow";
                                        throw std::runtime_error("stopped halfway");
                                      }),
               std::runtime_error);
  EXPECT_TRUE(control.prefs.poisoned());
  EXPECT_EQ(computer::prefs_snapshot(control), computer::default_prefs());
  // Changing still works on the value as the failed holder left it, and is saved.
  auto stored = computer::change_prefs(control, [](Prefs& p) { p.enabled = false; });
  EXPECT_EQ(stored, prefs(false, "allow", {app("com.apple.TextEdit", "TextEdit")}));
  EXPECT_EQ(computer::load_prefs(control.path), stored);
  EXPECT_EQ(computer::prefs_snapshot(control), computer::default_prefs());
}

TEST(ComputerState, StartsEmpty) {
  computer::ComputerControl control("/nonexistent/computer.json", computer::default_prefs());
  EXPECT_FALSE(control.session.lock()->has_value());
  EXPECT_EQ(*control.words.lock(), computer::BarWords{});
  EXPECT_FALSE(control.watch.lock()->has_value());
  EXPECT_FALSE(control.follower.lock()->has_value());
  auto place = control.place.lock();
  EXPECT_FALSE(place->shown);
  EXPECT_TRUE(place->watch.expired());
}

TEST(ComputerState, BarWordsFromAnObjectOrAnArray) {
  using jsonx::Json;
  const computer::BarWords want{"Using", "Take over", "Give back", "Stop", "Hint", "Paused"};
  auto obj = Json::parse(
      R"({"using":"Using","takeOver":"Take over","giveBack":"Give back","stop":"Stop","hint":"Hint","paused":"Paused","x":1})");
  EXPECT_EQ(computer::bar_words_from_json(obj, nullptr), want);
  auto arr = Json::parse(R"(["Using","Take over","Give back","Stop","Hint","Paused"])");
  EXPECT_EQ(computer::bar_words_from_json(arr, nullptr), want);
  obj.erase("x");
  EXPECT_EQ(computer::bar_words_json(want), obj);

  EXPECT_FALSE(computer::bar_words_from_json(Json::parse(R"(["a","b","c","d","e"])"), nullptr));
  EXPECT_FALSE(computer::bar_words_from_json(Json::parse(R"(["a","b","c","d","e","f","g"])"), nullptr));
  EXPECT_FALSE(computer::bar_words_from_json(Json::parse(R"(["a","b","c","d","e",1])"), nullptr));
  auto missing = computer::bar_words_from_json(
      Json::parse(R"({"using":"a","takeOver":"b","giveBack":"c","stop":"d","hint":"e"})"), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("paused"), std::string::npos);
  auto cased = computer::bar_words_from_json(
      Json::parse(R"({"Using":"a","takeOver":"b","giveBack":"c","stop":"d","hint":"e","paused":"f"})"), nullptr);
  EXPECT_FALSE(cased);

  // A repeated key, as the transport notes it, names the argument in the shell's rejection.
  auto body = shell::parse_json_body(
      R"({"words":{"using":"a","using":"b","takeOver":"b","giveBack":"c","stop":"d","hint":"e","paused":"f"}})");
  ASSERT_TRUE(body);
  shell::Request req;
  req.cmd = "computer_begin";
  req.payload = std::move(*body);
  auto words = computer::bar_words_field(req);
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error(), "invalid args `words` for command `computer_begin`: duplicate field `using`");
}

TEST(ComputerState, InputFilterReplacesRectanglesThenArms) {
  computer::InputWatch watch;
  computer::actions::set_input_filter(watch, true, {{1, 2, 3, 4}, {5, 6, 7, 8}});
  EXPECT_TRUE(watch.armed.load());
  EXPECT_EQ(watch.own_rects.lock()->size(), 2u);
  computer::actions::set_input_filter(watch, false, {{1, 2, 3, 4}});
  EXPECT_FALSE(watch.armed.load());
  EXPECT_TRUE(watch.own_rects.lock()->empty());
}

TEST(ComputerState, DroppingAThreadHandleStopsAndJoinsTheThread) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> ended{false};
  {
    computer::WatchHandle handle(stop, std::thread([stop, &ended] {
                                   while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                   ended = true;
                                 }));
  }
  EXPECT_TRUE(ended.load());

  auto channel = std::make_shared<computer::StopChannel>();
  std::atomic<bool> follower_ended{false};
  {
    computer::FrameFollower follower(channel, std::thread([channel, &follower_ended] {
                                       while (!channel->wait_for(std::chrono::milliseconds(500))) {
                                       }
                                       follower_ended = true;
                                     }));
  }
  EXPECT_TRUE(follower_ended.load());
}

TEST(ComputerState, FollowerMayDropItsOwnHandle) {
  computer::ComputerControl control("/nonexistent/computer.json", computer::default_prefs());
  auto channel = std::make_shared<computer::StopChannel>();
  auto placed = std::make_shared<std::promise<void>>();
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread t([&control, placed_now = placed->get_future(), done]() mutable {
    placed_now.wait();
    // Ending the session from the follower thread drops the handle here.
    control.follower.lock()->reset();
    done->set_value();
  });
  control.follower.lock()->emplace(channel, std::move(t));
  placed->set_value();
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(control.follower.lock()->has_value());
}
