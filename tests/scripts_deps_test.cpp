// scripts/deps against a package database and an apt-get of the test's own: one question to the
// database for the whole list, only the packages missing there installed (each once), and the
// same words as ever without root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fixtures.h"

using namespace testing_support;

namespace {

// A folder that stands for PATH: bash, and small programs in place of dpkg-query, apt-get, id and
// (when asked) sudo, each writing what it was asked to calls.log. The database answers
// "installed" for every package but those in `unknown` (not in its answer at all) and those in
// `removed` (only configuration files left).
struct FakeSystem {
  TempDir dir;
  std::string bin = dir / "bin";
  std::string log = dir / "calls.log";

  FakeSystem(int uid, bool with_sudo, const std::vector<std::string>& unknown,
             const std::vector<std::string>& removed) {
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink("/bin/bash", bin + "/bash");
    auto words = [](const std::vector<std::string>& names) {
      std::string out;
      for (const auto& n : names) out += " " + n;
      return out;
    };
    std::string query = R"(echo "dpkg-query $*" >>LOG
status=0
for p in "$@"; do
  case "$p" in -*) continue;; esac
  case " UNKNOWN " in *" $p "*) echo "dpkg-query: no packages found matching $p" >&2; status=1; continue;; esac
  case " REMOVED " in *" $p "*) echo "$p config-files"; continue;; esac
  echo "$p installed"
done
exit $status
)";
    query.replace(query.find("LOG"), 3, sh_word(log));
    query.replace(query.find("UNKNOWN"), 7, words(unknown));
    query.replace(query.find("REMOVED"), 7, words(removed));
    tool("dpkg-query", query);
    tool("apt-get", "echo \"apt-get $*\" >>" + sh_word(log) + "\n");
    tool("id", "echo " + std::to_string(uid) + "\n");
    if (with_sudo) tool("sudo", "echo \"sudo $1\" >>" + sh_word(log) + "\nexec \"$@\"\n");
  }

  void tool(const std::string& name, const std::string& body) {
    const std::string path = bin + "/" + name;
    write_file(path, "#!/bin/bash\n" + body);
    ::chmod(path.c_str(), 0755);
  }

  // The script's exit status and everything it wrote on either stream.
  std::pair<int, std::string> run() {
    return run_shell("PATH=" + sh_word(bin) + " " + sh_word(std::string(TALVENMIR_SOURCE_DIR) + "/scripts/deps") +
                     " 2>&1");
  }

  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::string text = std::filesystem::exists(log) ? read_file(log) : "";
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
};

bool asked_once_for_all(const std::vector<std::string>& calls) {
  int asked = 0;
  for (const auto& c : calls) {
    if (c.starts_with("dpkg-query ")) {
      ++asked;
      // Every package of the list in that one question.
      for (const char* p : {" cmake ", " libgtest-dev ", " xvfb ", " libatspi2.0-dev ", " strace "}) {
        if (c.find(p) == std::string::npos) return false;
      }
    }
  }
  return asked == 1;
}

}  // namespace

TEST(ScriptsDeps, AsksOnceAndInstallsOnlyWhatIsMissing) {
  struct Row {
    const char* what;
    int uid;
    bool sudo;
    std::vector<std::string> unknown, removed;
    int status;
    std::vector<std::string> installs;  // the apt-get lines, in order
    std::vector<std::string> said;      // lines expected in the output
  };
  // libx11-dev stands twice in the list and is installed once; strace with only its
  // configuration files left is missing.
  const std::vector<Row> rows = {
      {"everything there", 1000, false, {}, {}, 0, {}, {}},
      {"as root",
       0,
       false,
       {"xclip", "libx11-dev"},
       {"strace"},
       0,
       {"apt-get update -q", "apt-get install -y -q --no-install-recommends libx11-dev xclip strace"},
       {"Installing: libx11-dev xclip strace"}},
      {"through sudo",
       1000,
       true,
       {"xvfb"},
       {},
       0,
       {"sudo apt-get", "apt-get update -q", "sudo apt-get", "apt-get install -y -q --no-install-recommends xvfb"},
       {"Installing: xvfb"}},
      {"without sudo",
       1000,
       false,
       {"xvfb", "cmake"},
       {},
       1,
       {},
       {"Missing Debian packages: cmake xvfb",
        "  apt-get update && apt-get install -y --no-install-recommends cmake xvfb"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FakeSystem sys(row.uid, row.sudo, row.unknown, row.removed);
    const auto [status, out] = sys.run();
    EXPECT_EQ(status, row.status) << out;
    const auto calls = sys.calls();
    EXPECT_TRUE(asked_once_for_all(calls)) << read_file(sys.log);
    std::vector<std::string> installs;
    for (const auto& c : calls)
      if (!c.starts_with("dpkg-query ")) installs.push_back(c);
    EXPECT_EQ(installs, row.installs);
    if (row.said.empty()) {
      EXPECT_EQ(out, "");
    }
    for (const auto& line : row.said) EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
  }
}
