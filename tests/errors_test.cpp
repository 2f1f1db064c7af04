#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "confine.h"
#include "errors.h"
#include "fsops.h"
#include "util/sys.h"

TEST(BridgeErrors, FromIoTable) {
  struct Case {
    int err;
    const char* code;
    const char* message;
  } cases[] = {
      {ENOENT, "not_found", "Not found."},
      {ENOTDIR, "not_found", "Not found."},
      {EPERM, "denied", "This computer did not allow Talvenmir to use this file."},
      {EACCES, "denied", "This computer did not allow Talvenmir to use this file."},
      {EEXIST, "exists", "Something with that name already exists."},
      {EISDIR, "is_folder", "That is a folder."},
      {EINVAL, "bad_name", "The name is not allowed on this computer."},
      {ENAMETOOLONG, "bad_name", "The name is not allowed on this computer."},
      {ENOSPC, "disk_full", "The disk is full, so nothing was written."},
      {EBUSY, "busy", "The file is in use by another app."},
      {EDQUOT, "io", "The action failed on this computer."},
      {EROFS, "io", "The action failed on this computer."},
      {EXDEV, "io", "The action failed on this computer."},
      {ELOOP, "io", "The action failed on this computer."},
      {ETXTBSY, "io", "The action failed on this computer."},
      {EIO, "io", "The action failed on this computer."},
      {ENOMEM, "io", "The action failed on this computer."},
      {0, "io", "The action failed on this computer."},
  };
  for (const auto& c : cases) {
    auto e = BridgeError::from_io(c.err);
    EXPECT_STREQ(e.code, c.code) << c.err;
    EXPECT_EQ(e.message, c.message) << c.err;
  }
}

TEST(BridgeErrors, PathWithNulNeverReachesTheSystem) {
  auto p = sys::c_path(std::string("id_rsa\0.txt", 11));
  ASSERT_FALSE(p);
  EXPECT_STREQ(p.error().code, "bad_name");
  EXPECT_EQ(sys::c_path("a/b.txt").value(), "a/b.txt");
}

TEST(TaskIds, CharacterTestAndLength) {
  EXPECT_TRUE(confine::is_id_text(""));
  EXPECT_TRUE(confine::is_id_text("Az09-_"));
  EXPECT_FALSE(confine::is_id_text("é"));
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {{std::string(80, 'a'), true},
               {std::string(81, 'a'), false},
               {"", false},
               {"a.b", false},
               {"a/b", false},
               {"a b", false},
               {"task-1_X", true}};
  for (const auto& c : cases) EXPECT_EQ(confine::is_task_id(c.id), c.ok) << c.id;
}

TEST(Tokens, ThirtyTwoHexAndAlwaysDifferent) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto t = fsops::unique_token("tmp");
    ASSERT_EQ(t.size(), 32u);
    ASSERT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Clock, NowMsIsTheWallClock) {
  auto before = static_cast<std::uint64_t>(time(nullptr)) * 1000;
  auto now = fsops::now_ms();
  EXPECT_GE(now + 1000, before);
  EXPECT_LE(now, before + 2000);
}
