#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/inprocess_app.h"

using jsonx::Json;
using shell::headless::MemorySecretStore;
using testing_support::TempDir;

namespace {

Json rejected(const char* code, const char* message) {
  return Json{{"rejected", {{"code", code}, {"message", message}}}};
}

class SessionToken : public ::testing::Test {
 protected:
  SessionToken() : platform({tmp.path(), tmp / "data", std::nullopt}), app(platform) {}

  Json set(const Json& token) { return app.json("session_set", Json{{"token", token}}); }
  Json get() { return app.json("session_get"); }
  Json clear() { return app.json("session_clear"); }
  std::optional<std::string> stored() { return platform.secrets().peek("eu.talvenmir.desktop", "session"); }

  TempDir tmp;
  shell::headless::HeadlessPlatform platform;
  testing_support::InProcessApp app;
};

TEST_F(SessionToken, SetGetClearGet) {
  EXPECT_TRUE(get().is_null());
  EXPECT_TRUE(set("tok.en-1_~!").is_null());
  EXPECT_EQ(stored(), "tok.en-1_~!");
  EXPECT_EQ(get(), "tok.en-1_~!");
  // A second set replaces the first.
  EXPECT_TRUE(set("second").is_null());
  EXPECT_EQ(get(), "second");
  EXPECT_TRUE(clear().is_null());
  EXPECT_FALSE(stored());
  EXPECT_TRUE(get().is_null());
  // Clearing what is not there is not an error, twice in a row either.
  EXPECT_TRUE(clear().is_null());
  EXPECT_TRUE(clear().is_null());
}

TEST_F(SessionToken, OnlyPrintableAsciiOfOneTo512BytesIsStored) {
  ASSERT_TRUE(set("keep").is_null());
  const std::string refused[] = {
      "",
      std::string(513, 'a'),
      "a b",
      "a\tb",
      "a\nb",
      "a\rb",
      std::string("a\x7f", 2),
      "caf\xC3\xA9",
      std::string("a\0b", 3),
  };
  for (const auto& token : refused) {
    EXPECT_EQ(set(token), rejected("invalid", "That is not a session token.")) << token.size();
  }
  EXPECT_EQ(stored(), "keep");
  const std::string longest(512, '~');
  EXPECT_TRUE(set(longest).is_null());
  EXPECT_EQ(get(), longest);
  EXPECT_TRUE(set("!").is_null());
}

TEST_F(SessionToken, ATokenOfAnotherTypeIsRefusedByTheShell) {
  for (const Json& token : {Json(5), Json(nullptr), Json::array({"a"})}) {
    Json r = set(token);
    ASSERT_TRUE(r.contains("rejected")) << r.dump();
    ASSERT_TRUE(r["rejected"].is_string()) << r.dump();
    EXPECT_NE(r["rejected"].get<std::string>().find("token"), std::string::npos) << r.dump();
  }
  Json missing = app.json("session_set");
  ASSERT_TRUE(missing["rejected"].is_string()) << missing.dump();
  EXPECT_FALSE(stored());
}

TEST_F(SessionToken, AStoredValueIsAnsweredAsItIs) {
  // Another program may have put a value we would refuse to store.
  platform.secrets().put("eu.talvenmir.desktop", "session", "has a space");
  EXPECT_EQ(get(), "has a space");
  platform.secrets().put("eu.talvenmir.desktop", "session", "bad \xFF utf-8");
  EXPECT_EQ(get(), rejected("keychain", "The keyring could not be read."));
}

TEST_F(SessionToken, FailuresOfTheStoreAreToldApart) {
  ASSERT_TRUE(set("before").is_null());
  struct Case {
    MemorySecretStore::Op op;
    const char* command;
    const char* message;
  };
  const Case cases[] = {
      {MemorySecretStore::Op::Read, "session_get", "The keyring could not be read."},
      {MemorySecretStore::Op::Write, "session_set", "The keyring could not be written."},
      {MemorySecretStore::Op::Remove, "session_clear", "The keyring could not be cleared."},
  };
  for (const auto& c : cases) {
    platform.secrets().fail(c.op);
    EXPECT_EQ(app.json(c.command, Json{{"token", "after"}}), rejected("keychain", c.message)) << c.command;
    platform.secrets().fail(c.op, false);
  }
  // A failed write or clear leaves what the store holds.
  EXPECT_EQ(stored(), "before");

  platform.secrets().fail(MemorySecretStore::Op::Open);
  for (const char* command : {"session_get", "session_set", "session_clear"}) {
    EXPECT_EQ(app.json(command, Json{{"token", "after"}}),
              rejected("keychain",
                       "The keyring could not be opened: start or install a Secret Service keyring such as GNOME "
                       "Keyring or KeePassXC, then try again."))
        << command;
  }
  // The form is checked before the store is reached.
  EXPECT_EQ(set("a b"), rejected("invalid", "That is not a session token."));
  platform.secrets().fail(MemorySecretStore::Op::Open, false);
  EXPECT_EQ(get(), "before");
}

}  // namespace
