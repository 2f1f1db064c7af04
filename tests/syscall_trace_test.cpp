// The driver traced with strace while it changes files and undoes them: every new name, rename
// and removal in a folder of the test is followed by a flush of that folder before the next
// answer goes out, so nothing answered can be lost by a power cut.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "confine.h"
#include "support/fixtures.h"

using confine::GrantMap;

namespace fs = std::filesystem;
using jsonx::Json;
using namespace testing_support;

namespace {

const std::string kProj = "0123456789abcdef0123456789abcdef";

bool have_strace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The arguments of a traced call, split at the commas between them.
std::vector<std::string> split_args(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      cur.push_back(c);
      if (c == '\\' && i + 1 < text.size())
        cur.push_back(text[++i]);
      else if (c == '"')
        quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '<' || c == '[' || c == '{') ++depth;
    if (c == '>' || c == ']' || c == '}') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      if (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      continue;
    }
    cur.push_back(c);
  }
  out.push_back(cur);
  // A call resumed after another thread's shows a space before its closing parenthesis.
  for (auto& a : out) {
    while (!a.empty() && a.back() == ' ') a.pop_back();
  }
  return out;
}

// The path strace shows for a descriptor argument ("5</a/b>", "AT_FDCWD</a>").
std::string fd_path(const std::string& arg) {
  const std::size_t lt = arg.find('<');
  return lt == std::string::npos ? std::string() : arg.substr(lt + 1, arg.size() - lt - 2);
}
std::string string_arg(const std::string& arg) {
  return arg.size() >= 2 && arg.front() == '"' ? arg.substr(1, arg.size() - 2) : arg;
}
// The folder whose entry (dir descriptor, name) names.
std::string folder_of(const std::string& dir_arg, const std::string& name_arg) {
  const std::string name = string_arg(name_arg);
  if (name.starts_with('/')) return parent_of(name);
  const std::string base = fd_path(dir_arg);
  return name.find('/') == std::string::npos ? base : parent_of(base + "/" + name);
}

struct Event {
  enum Kind { name, sync, answer } kind;
  std::string folder;
  std::string call;
  std::string removed_folder;  // for the removal of a folder: the folder itself
};

// The events of a trace of `strace -f -y`, in the order the calls finished.
std::vector<Event> events(const std::string& trace_file) {
  std::ifstream in(trace_file);
  std::map<std::string, std::string> unfinished;
  std::vector<Event> out;
  static const std::regex line_re(R"(^(\d+)\s+(.*)$)");
  static const std::regex call_re(R"(^([a-z0-9_]+)\((.*)\)\s+= (-?\d+)(<([^>]*)>)?.*$)");
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, line_re)) continue;
    const std::string pid = m[1];
    std::string text = m[2];
    if (text.ends_with("<unfinished ...>")) {
      unfinished[pid] = text.substr(0, text.size() - std::string("<unfinished ...>").size());
      continue;
    }
    if (text.starts_with("<... ")) {
      const std::size_t resumed = text.find("resumed>");
      if (resumed == std::string::npos) continue;
      text = unfinished[pid] + text.substr(resumed + 8);
      unfinished.erase(pid);
    }
    std::smatch c;
    if (!std::regex_match(text, c, call_re)) continue;
    const std::string fn = c[1];
    const long result = std::stol(c[3]);
    if (result < 0) continue;
    const auto args = split_args(c[2].str());
    auto add = [&](Event::Kind kind, const std::string& folder) { out.push_back({kind, folder, text, {}}); };
    if (fn == "fsync" || fn == "fdatasync") {
      add(Event::sync, fd_path(args[0]));
    } else if (fn == "write" && args[0].starts_with("1<")) {
      add(Event::answer, "");
    } else if (fn == "renameat" || fn == "renameat2") {
      add(Event::name, folder_of(args[0], args[1]));
      add(Event::name, folder_of(args[2], args[3]));
    } else if (fn == "rename") {
      add(Event::name, parent_of(string_arg(args[0])));
      add(Event::name, parent_of(string_arg(args[1])));
    } else if (fn == "linkat" || fn == "symlinkat") {
      add(Event::name, fn == "linkat" ? folder_of(args[2], args[3]) : folder_of(args[1], args[2]));
    } else if (fn == "mkdirat" || fn == "unlinkat") {
      add(Event::name, folder_of(args[0], args[1]));
      if (fn == "unlinkat" && args.size() > 2 && args[2].find("AT_REMOVEDIR") != std::string::npos) {
        const std::string name = string_arg(args[1]);
        out.back().removed_folder = name.starts_with('/') ? name : fd_path(args[0]) + "/" + name;
      }
    } else if (fn == "mkdir" || fn == "unlink" || fn == "rmdir") {
      add(Event::name, parent_of(string_arg(args[0])));
    } else if ((fn == "openat" || fn == "open") && text.find("O_CREAT") != std::string::npos && c[5].matched) {
      add(Event::name, parent_of(c[5]));
    }
  }
  return out;
}

}  // namespace

TEST(SyscallTrace, EveryNameIsFlushedWithItsFolderBeforeTheAnswer) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir tmp;
  const std::string root = fs::canonical(tmp.path());
  const std::string data = root + "/share/eu.talvenmir.desktop";
  const std::string proj = root + "/home/proj";
  fs::create_directories(proj + "/sub");
  fs::create_directories(data);
  write_file(proj + "/a.txt", "alpha");
  write_file(proj + "/b.txt", "beta");
  write_file(proj + "/sub/c.txt", "gamma");
  testing_support::write_grants(data, GrantMap{{kProj, grant_of(proj)}});
  const std::string trace = root + "/trace.txt";

  {
    Driver d({"--data", data, "--home", root + "/home"}, TALVENMIR_IPC_BIN,
             // The leak checker cannot work under a tracer; the other tests run it.
             {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-y", "-s", "4096", "-o", trace, "-e",
              "trace=open,openat,rename,renameat,renameat2,link,linkat,symlinkat,mkdir,mkdirat,unlink,unlinkat,"
              "rmdir,fsync,fdatasync,write"});
    auto call = [&](const std::string& cmd, Json args) {
      auto r = d.send(Json{{"id", cmd}, {"cmd", cmd}, {"args", std::move(args)}});
      EXPECT_EQ(r["ok"], true) << cmd << ": " << r.dump();
    };
    auto in_task = [](Json args) {
      args["taskId"] = "t1";
      return args;
    };
    call("write_text", in_task({{"grantId", kProj}, {"path", "a.txt"}, {"content", "replaced"}}));
    call("write_text", in_task({{"grantId", kProj}, {"path", "n/m/new.txt"}, {"content", "created"}}));
    Json args{{"grantId", kProj}, {"taskId", "t1"}, {"path", "bytes.bin"}};
    auto r = d.send(Json{{"id", "bytes"},
                         {"cmd", "write_bytes"},
                         {"raw", testing_support::base64("raw bytes")},
                         {"headers", {{"X-Talven-Args", uri_component(jsonx::dump(args))}}}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    call("edit_text", in_task({{"grantId", kProj}, {"path", "b.txt"}, {"old", "beta"}, {"new", "BETA"}}));
    call("copy_file", in_task({{"fromGrantId", kProj}, {"from", "b.txt"}, {"toGrantId", kProj}, {"to", "k/copy.txt"}}));
    call("move_file",
         in_task({{"grantId", kProj}, {"from", "sub/c.txt"}, {"to", "moved/c.txt"}, {"toGrantId", nullptr}}));
    call("trash", in_task({{"grantId", kProj}, {"path", "a.txt"}}));
    call("snapshot", in_task({{"grantId", kProj}, {"path", "b.txt"}}));
    call("undo", in_task({}));
    call("write_text", {{"grantId", kProj}, {"taskId", "t2"}, {"path", "t2.txt"}, {"content", "gone with t2"}});
    call("forget_task", {{"taskId", "t2"}});
    ASSERT_EQ(d.send(Json{{"dialog", {{"save", proj + "/saved.txt"}}}})["ok"], true);
    r = d.send(Json{{"id", "save"},
                    {"cmd", "save_file"},
                    {"raw", testing_support::base64("saved bytes")},
                    {"headers", {{"X-Talven-Args", uri_component(R"({"name":"saved.txt"})")}}}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    ASSERT_EQ(d.finish(), 0) << d.error_output();
  }
  EXPECT_EQ(read_file(proj + "/a.txt"), "alpha");

  const auto all = events(trace);
  std::size_t names = 0, answers = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].kind == Event::answer) ++answers;
    if (all[i].kind != Event::name || !all[i].folder.starts_with(root + "/")) continue;
    ++names;
    bool flushed = false;
    for (std::size_t j = i + 1; j < all.size() && all[j].kind != Event::answer; ++j) {
      if (all[j].kind == Event::sync && all[j].folder == all[i].folder) {
        flushed = true;
        break;
      }
      // A name inside a folder that is then removed as a whole needs no flush of its own: the
      // removal of the folder is checked in its turn.
      const std::string& gone = all[j].removed_folder;
      if (!gone.empty() && (all[i].folder == gone || all[i].folder.starts_with(gone + "/"))) {
        flushed = true;
        break;
      }
    }
    EXPECT_TRUE(flushed) << "not flushed before the answer: " << all[i].call << " (folder " << all[i].folder << ")";
  }
  // The trace was read: the changes made names, and every command answered.
  EXPECT_GT(names, 20u);
  EXPECT_GE(answers, 12u);

  // The replace of a.txt: before its new content takes the name, the old content's snapshot
  // (its content and its name), the journal's entry and the new content are all on the disk.
  const std::string task_dir = data + "/undo/t1";
  std::size_t placed = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].call.starts_with("rename") && all[i].call.find(proj + ">, \"a.txt\")") != std::string::npos) {
      placed = i;
      break;
    }
  }
  ASSERT_LT(placed, all.size()) << "a.txt was never renamed into place";
  bool snapshot = false, snapshot_name = false, entry = false, content = false;
  for (std::size_t i = 0; i < placed; ++i) {
    if (all[i].kind != Event::sync) continue;
    const std::string& p = all[i].folder;
    // A snapshot kept as a second name of the old file is flushed through the old file.
    if (p.starts_with(task_dir + "/originals/") || p == proj + "/a.txt") snapshot = true;
    if (p == task_dir + "/originals") snapshot_name = true;
    if (p.starts_with(task_dir + "/journal.")) entry = true;
    if (p.starts_with(proj + "/#") || p.starts_with(proj + "/.talvenmir-")) content = true;
  }
  EXPECT_TRUE(snapshot) << "the snapshot's content was not flushed before the rename";
  EXPECT_TRUE(snapshot_name) << "the snapshot's name was not flushed before the rename";
  EXPECT_TRUE(entry) << "the journal's entry was not flushed before the rename";
  EXPECT_TRUE(content) << "the new content was not flushed before the rename";
}

// A change asks once whether the task may change the folder: each command reads the task's
// roots.json once, whether the task has roots or not.
TEST(SyscallTrace, AChangeReadsTheTasksRootsOnce) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir tmp;
  const std::string root = fs::canonical(tmp.path());
  const std::string data = root + "/share/eu.talvenmir.desktop";
  const std::string proj = root + "/home/proj";
  fs::create_directories(proj);
  fs::create_directories(data);
  write_file(proj + "/a.txt", "alpha");
  testing_support::write_grants(data, GrantMap{{kProj, grant_of(proj)}});
  const std::string trace = root + "/trace.txt";

  std::vector<std::string> commands;
  {
    Driver d({"--data", data, "--home", root + "/home"}, TALVENMIR_IPC_BIN,
             {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-s", "4096", "-o", trace, "-e",
              "trace=open,openat,write"});
    auto call = [&](const std::string& cmd, Json args) {
      commands.push_back(cmd + " " + args.value("taskId", ""));
      auto r = d.send(Json{{"id", cmd}, {"cmd", cmd}, {"args", std::move(args)}});
      EXPECT_EQ(r["ok"], true) << cmd << ": " << r.dump();
    };
    call("device_id", Json::object());  // whatever start-up reads is before its answer
    for (const std::string task : {"free", "bound"}) {
      if (task == "bound") {
        call("bind_roots",
             {{"taskId", task}, {"roots", Json::array({Json{{"grantId", kProj}, {"label", "P"}, {"right", "edit"}}})}});
      }
      const std::string n = task + ".txt";
      call("write_text", {{"grantId", kProj}, {"taskId", task}, {"path", n}, {"content", "one"}});
      call("edit_text", {{"grantId", kProj}, {"taskId", task}, {"path", n}, {"old", "one"}, {"new", "two"}});
      call("copy_file",
           {{"taskId", task}, {"fromGrantId", kProj}, {"from", n}, {"toGrantId", kProj}, {"to", "copy-" + n}});
      call("move_file",
           {{"grantId", kProj}, {"taskId", task}, {"from", "copy-" + n}, {"to", "moved-" + n}, {"toGrantId", nullptr}});
      call("trash", {{"grantId", kProj}, {"taskId", task}, {"path", "moved-" + n}});
    }
    ASSERT_EQ(d.finish(), 0) << d.error_output();
  }

  // Opens of the tasks' roots.json between one answer and the next: those of one command.
  std::ifstream in(trace);
  std::vector<int> reads(1, 0);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("write(1, \"{") != std::string::npos) {
      reads.push_back(0);
    } else if (line.find("open") != std::string::npos && line.find("/roots.json\"") != std::string::npos) {
      ++reads.back();
    }
  }
  ASSERT_GE(reads.size(), commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].starts_with("bind_roots") || commands[i].starts_with("device_id")) continue;
    EXPECT_EQ(reads[i], 1) << commands[i];
  }
}
