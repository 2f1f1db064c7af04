#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "shell/invoke_key.h"
#include "shell/z85.h"

TEST(Z85, EncodesTheReferenceVectors) {
  // The ZeroMQ Z85 reference example, plus the extremes of one group.
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  } cases[] = {
      {{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B}, "HelloWorld"},
      {{0, 0, 0, 0}, "00000"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "%nSc0"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(z85::encode(c.bytes), c.text);
    EXPECT_EQ(z85::decode(c.text), c.bytes);
  }
}

TEST(Z85, RefusesLengthsThatAreNotWholeGroups) {
  std::vector<std::uint8_t> three{1, 2, 3};
  EXPECT_FALSE(z85::encode(three));
  EXPECT_FALSE(z85::decode("abcd"));
  EXPECT_FALSE(z85::decode("abc\"d"));
  EXPECT_FALSE(z85::decode("#####"));  // above 2^32 - 1
}

TEST(InvokeKey, IsTwentyAlphabetCharactersFreshEachLaunch) {
  std::set<std::string> seen;
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  for (int i = 0; i < 50; ++i) {
    auto key = shell::InvokeKey::generate([](void* b, std::size_t n) { return getentropy(b, n) == 0; });
    ASSERT_TRUE(key);
    EXPECT_EQ(key->text().size(), 20u);
    EXPECT_EQ(key->text().find_first_not_of(alphabet), std::string::npos);
    seen.insert(key->text());
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(InvokeKey, IsTheZ85OfTheRandomBytesInOrder) {
  const std::uint8_t bytes[16] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  auto key = shell::InvokeKey::generate([&](void* b, std::size_t n) {
    std::memcpy(b, bytes, n);
    return true;
  });
  ASSERT_TRUE(key);
  EXPECT_EQ(key->text(), "HelloWorld00000%nSc0");
  EXPECT_TRUE(key->matches("HelloWorld00000%nSc0"));
  EXPECT_FALSE(key->matches("HelloWorld00000%nSc1"));
  EXPECT_FALSE(key->matches("HelloWorld00000%nSc"));
  EXPECT_FALSE(key->matches(""));
}

TEST(InvokeKey, ReportsAFailingRandomSource) {
  auto key = shell::InvokeKey::generate([](void*, std::size_t) {
    errno = ENOSYS;
    return false;
  });
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().find("random"), std::string::npos);
}

TEST(InvokeKey, StartupScriptHoldsTheKeyAndOsOnlyForOwnTopFrames) {
  std::string script = shell::ipc_startup_script("HelloWorld00000%nSc0");
  EXPECT_NE(script.find("'HelloWorld00000%nSc0'"), std::string::npos);
  EXPECT_NE(script.find("os: 'linux'"), std::string::npos);
  EXPECT_NE(script.find("window.top !== window"), std::string::npos);
  EXPECT_NE(script.find("'tvasset://localhost'"), std::string::npos);
}
