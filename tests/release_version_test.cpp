// One grammar for a release version: the program's own reading (semver::parse_release), and the
// same grammar in cmake/version.cmake, with which the build refuses a project version at configure
// time and the release scripts refuse a program's answer to --version, read byte for byte.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/child_process.h"
#include "support/fixtures.h"
#include "util/semver.h"

using namespace testing_support;

namespace {

const std::string kGrammar = std::string(TALVENMIR_SOURCE_DIR) + "/cmake/version.cmake";

// The grammar as the scripts run it: on a program's whole answer, `version` and a line feed.
bool cmake_accepts(const std::string& version) {
  TempDir dir;
  write_file(dir / "said", version + "\n");
  return std::system(("cmake -DVERSION_FILE=" + sh_word(dir / "said") + " -P " + sh_word(kGrammar) +
                      " >/dev/null 2>&1")
                         .c_str()) == 0;
}

}  // namespace

TEST(ReleaseVersion, TheBuildAndTheProgramReadTheSameVersions) {
  const std::pair<std::string, bool> cases[] = {
      {"1.0.31", true},
      {"0.0.0", true},
      {"10.20.30", true},
      {"18446744073709551615.0.18446744073709551615", true},
      {"1.0.035", false},
      {"01.0.0", false},
      {"1.0", false},
      {"1", false},
      {"1.0.31.2", false},
      {"1.0.32-beta.1", false},
      {"1.0.32+build.7", false},
      {"v1.0.32", false},
      {"18446744073709551616.0.0", false},
      {"99999999999999999999.0.0", false},
      {"1.0.-1", false},
      {"1..0", false},
      {" 1.0.0", false},
      {"", false},
      // Blanks a configure would cut off a -D value are part of the text.
      {"1.0.32 ", false},
      {"1.0.32\r", false},
      {"1.0.32\t", false},
      {"1.0.32\n", false},
      {std::string("1.0.32\0", 7), false},
      {std::string("1.0\0.32", 7), false},
  };
  for (const auto& [text, release] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(semver::parse_release(text).has_value(), release);
    EXPECT_EQ(cmake_accepts(text), release);
  }
  auto v = semver::parse_release("18446744073709551615.2.3");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->to_string(), "18446744073709551615.2.3");
}

// A build whose project version the program would refuse to start with is refused when it is
// configured, by the same file the build includes.
TEST(ReleaseVersion, ConfigureRefusesAVersionTheProgramWouldRefuse) {
  for (const auto& [version, accepted] : {std::pair{"1.0.035", false}, std::pair{"1.0.31", true}}) {
    SCOPED_TRACE(version);
    TempDir dir;
    write_file(dir / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.25)\nproject(p VERSION " + std::string(version) +
                                           " LANGUAGES NONE)\ninclude(" + kGrammar + ")\n");
    const auto [status, output] =
        run_shell("cmake -S " + sh_word(dir.path()) + " -B " + sh_word(dir / "build") + " 2>&1");
    EXPECT_EQ(status == 0, accepted) << output;
    if (!accepted) {
      EXPECT_NE(output.find("project(VERSION 1.0.035) is not a release version"), std::string::npos) << output;
    }
  }
}
