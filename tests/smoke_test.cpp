#include <gtest/gtest.h>

#include "support/fixtures.h"

using testing_support::TempDir;

TEST(Driver, RefusesUnknownAndForbiddenCommands) {
  TempDir tmp;
  auto out = testing_support::run_driver({"--data", tmp / "data", "--home", tmp.path()},
                                         {R"({"id":1,"cmd":"statx"})", R"({"id":2,"cmd":"computer_bar_state"})"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["id"], 1);
  EXPECT_EQ(out[0]["ok"], false);
  EXPECT_EQ(out[0]["error"], "Command statx not allowed by ACL");
  EXPECT_EQ(out[1]["id"], 2);
  EXPECT_EQ(out[1]["error"], "Command computer_bar_state not allowed by ACL");
}
