// The driver killed at random moments while it changes files and undoes them, then started again
// on the same data: every file is whole (its old content or its new one), every store reads, no
// temporary file is left in the granted folder, and a full undo gives the folder back as it was.
//
// TALVENMIR_CRASH_ROUNDS sets the number of rounds (a short run by default).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "confine.h"
#include "fsops.h"
#include "support/fixtures.h"

using confine::GrantMap;

namespace fs = std::filesystem;
using jsonx::Json;
using namespace testing_support;

namespace {

const std::string kProj = "0123456789abcdef0123456789abcdef";
constexpr const char* kTask = "t1";

int rounds() {
  const char* v = std::getenv("TALVENMIR_CRASH_ROUNDS");
  return v && *v ? std::max(1, std::atoi(v)) : 6;
}

// Every entry of the folder: a file's content, "<dir>" for a folder, "<other>" for the rest.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      out[rel] = "<other>";
    else if (it->is_directory())
      out[rel] = "<dir>";
    else if (it->is_regular_file())
      out[rel] = read_file(it->path());
    else
      out[rel] = "<other>";
  }
  return out;
}

std::string noise(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// One round: a folder as it starts, and a batch of change commands on it (each line once).
struct Round {
  TempDir tmp;
  std::string data = tmp / "share/eu.talvenmir.desktop";
  std::string proj = tmp / "home/proj";
  std::set<std::string> known;  // every content a file of the folder may rightly have
  std::string lines;

  explicit Round(std::mt19937_64& rng) {
    fs::create_directories(proj + "/sub");
    fs::create_directories(data);
    const std::map<std::string, std::string> files = {
        {"a.txt", "alpha"}, {"b.txt", "beta"}, {"sub/c.txt", "gamma"}, {"big.bin", noise(rng, 300'000)}};
    for (const auto& [rel, content] : files) {
      write_file(proj + "/" + rel, content);
      known.insert(content);
    }
    testing_support::write_grants(data, GrantMap{{kProj, grant_of(proj)}});
    // Every other round the task already has a long journal whose log is about to be folded into
    // journal.json, so that kills fall on the fold too. Its entries name files that are not
    // there: undo passes over them.
    if (rng() % 2 == 0) seed_journal();

    std::vector<std::string> batch;
    auto call = [&](const std::string& cmd, Json args) {
      batch.push_back(jsonx::dump(Json{{"id", batch.size()}, {"cmd", cmd}, {"args", std::move(args)}}));
    };
    auto text = [&](const std::string& path, std::size_t size) {
      std::string content = noise(rng, size);
      known.insert(content);
      call("write_text", {{"grantId", kProj}, {"taskId", kTask}, {"path", path}, {"content", content}});
    };
    auto bytes = [&](const std::string& path) {
      std::string content = noise(rng, 400'000);
      known.insert(content);
      Json args{{"grantId", kProj}, {"taskId", kTask}, {"path", path}};
      batch.push_back(jsonx::dump(Json{{"id", batch.size()},
                                       {"cmd", "write_bytes"},
                                       {"raw", base64(content)},
                                       {"headers", {{"X-Talven-Args", uri_component(jsonx::dump(args))}}}}));
    };
    const std::vector<std::function<void()>> changes = {
        [&] { text("a.txt", 40); },
        [&] { text("n.txt", 40); },
        [&] { text("d/e/f.txt", 2'000); },
        [&] { bytes("big.bin"); },
        [&] { bytes("new.bin"); },
        [&] {
          known.insert("BETA");
          call("edit_text",
               {{"grantId", kProj}, {"taskId", kTask}, {"path", "b.txt"}, {"old", "beta"}, {"new", "BETA"}});
        },
        [&] {
          call("copy_file", {{"taskId", kTask},
                             {"fromGrantId", kProj},
                             {"from", "sub/c.txt"},
                             {"toGrantId", kProj},
                             {"to", "copies/c.txt"}});
        },
        [&] {
          call("copy_file",
               {{"taskId", kTask}, {"fromGrantId", kProj}, {"from", "big.bin"}, {"toGrantId", kProj}, {"to", "a.txt"}});
        },
        [&] {
          call("move_file", {{"grantId", kProj},
                             {"taskId", kTask},
                             {"from", "sub/c.txt"},
                             {"to", "m/c.txt"},
                             {"toGrantId", nullptr}});
        },
        [&] {
          call("trash", {{"grantId", kProj}, {"taskId", kTask}, {"path", "b.txt"}});
        },
    };
    const std::size_t n = 4 + rng() % 5;
    for (std::size_t i = 0; i < n; ++i) changes[rng() % changes.size()]();
    // Often the batch ends with an undo, to be killed in the middle of it too.
    if (rng() % 2 == 0) call("undo", {{"taskId", kTask}});
    for (const auto& l : batch) lines += l + "\n";
  }

  std::vector<std::string> args() const { return {"--data", data, "--home", tmp / "home"}; }

  // journal.json with one entry and journal.log with 62 lines after it: the log is folded in
  // at its 64th line.
  void seed_journal() const {
    auto created = [](int i) -> fsops::Entry {
      return fsops::entry::Create{kProj, "seed/" + std::to_string(i) + ".txt", {}, fsops::Sig{1, 1, 1}};
    };
    fsops::Journal j{kTask, kProj, {created(0)}, 0, false, 1};
    std::string log;
    for (int i = 1; i <= 62; ++i) {
      log += jsonx::dump(
                 Json{{"at", i}, {"entry", fsops::write_entry(created(i))}, {"snapshot_bytes", 0}, {"updated_ms", 1}}) +
             "\n";
    }
    fs::create_directories(data + "/undo/" + kTask);
    write_file(data + "/undo/" + kTask + "/journal.json", fsops::journal_to_json(j));
    write_file(data + "/undo/" + kTask + "/journal.log", log);
  }
};

void expect_whole(const Round& r, const std::map<std::string, std::string>& now) {
  for (const auto& [rel, content] : now) {
    EXPECT_FALSE(fs::path(rel).filename().string().starts_with(".talvenmir-")) << "temporary file left: " << rel;
    if (content == "<dir>") continue;
    EXPECT_TRUE(r.known.contains(content)) << rel << " is torn (" << content.size() << " bytes)";
  }
}

// The names whose entries differ between two trees.
std::vector<std::string> differences(const std::map<std::string, std::string>& a,
                                     const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;
  for (const auto& [rel, content] : a) {
    auto it = b.find(rel);
    if (it == b.end())
      out.push_back("missing " + rel);
    else if (it->second != content)
      out.push_back("changed " + rel);
  }
  for (const auto& [rel, content] : b) {
    if (!a.contains(rel)) out.push_back("added " + rel);
  }
  return out;
}

}  // namespace

TEST(Crash, KilledAnywhereTheFolderStaysWholeAndUndoable) {
  std::random_device seed_source;
  const auto seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);

  // How long a batch takes when nothing stops it, start-up included: the kills fall inside it.
  auto budget = std::chrono::microseconds(0);
  {
    Round r(rng);
    const auto start = std::chrono::steady_clock::now();
    Driver d(r.args());
    d.post(r.lines);
    ASSERT_EQ(d.finish(), 0);
    budget = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  }

  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Round r(rng);
    const auto before = tree(r.proj);
    {
      Driver d(r.args());
      d.post(r.lines);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % (budget.count() + 1)));
      d.kill();
    }
    expect_whole(r, tree(r.proj));
    if (fs::exists(r.data + "/undo/" + kTask + "/journal.json")) {
      EXPECT_TRUE(fsops::parse_journal(read_file(r.data + "/undo/" + kTask + "/journal.json")));
    }
    EXPECT_TRUE(confine::parse_grants(read_file(r.data + "/grants.json")));

    // Started again on the same data: the journal reads, and undo takes back every change.
    Driver d(r.args());
    auto j = d.send(Json{{"id", 1}, {"cmd", "journal"}, {"args", {{"taskId", kTask}}}});
    EXPECT_EQ(j["ok"], true) << j.dump();
    auto u = d.send(Json{{"id", 2}, {"cmd", "undo"}, {"args", {{"taskId", kTask}}}});
    EXPECT_EQ(u["ok"], true) << u.dump();
    EXPECT_EQ(d.finish(), 0) << d.error_output();
    EXPECT_EQ(differences(before, tree(r.proj)), std::vector<std::string>{}) << "undo answered " << u.dump();
    if (HasFailure()) break;
  }
}
