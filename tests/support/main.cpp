// The main of every test program. A program made of several test files runs the cases of one of
// them when given --tests-of=<file name without .cpp> (each file's CTest entry does): one
// process per file, as when every file was a program of its own. --gtest_filter and
// GTEST_FILTER still choose among that file's cases.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// Narrows the filter to the cases written in `stem`.cpp: every other case of the program is added
// to its negative patterns. False when the program has no case of that file.
bool only_cases_of(std::string_view stem) {
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  std::string others;
  bool any = false;
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo& info = *suite.GetTestInfo(t);
      if (std::filesystem::path(info.file()).stem() == stem) {
        any = true;
        continue;
      }
      others += others.empty() ? "" : ":";
      others += std::string(suite.name()) + "." + info.name();
    }
  }
  if (!any) return false;
  if (!others.empty()) {
    std::string filter = GTEST_FLAG_GET(filter);
    // The first '-' starts the negative patterns; names of cases never hold one.
    filter += filter.find('-') == std::string::npos ? "-" : ":";
    GTEST_FLAG_SET(filter, filter + others);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  std::optional<std::string> stem;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--tests-of=")) stem = std::string(a.substr(std::string_view("--tests-of=").size()));
  }
  if (stem && !only_cases_of(*stem)) {
    std::fprintf(stderr, "this program has no tests of %s.cpp\n", stem->c_str());
    return 2;
  }
  return RUN_ALL_TESTS();
}
