#include <gtest/gtest.h>

#include <array>
#include <string>

#include "commands.h"
#include "util/base64.h"

namespace {

const std::string kState = "St4te_of-22-characters";                          // 22
const std::string kCode = "C0de_with-forty-three-characters-abcdefghij";      // 43
const std::string kVerifier = "Verifier-of-forty-three-characters-01234567";  // 43

bool accepts(const std::string& link) {
  auto s = std::make_unique<commands::SignIn>();
  s->begin({kState, kVerifier});
  commands::accept_sign_in_link(nullptr, *s, link);
  auto taken = s->take();
  if (taken) {
    EXPECT_EQ(taken->code, kCode) << link;
    EXPECT_EQ(taken->verifier, kVerifier) << link;
  }
  return taken.has_value();
}

TEST(SignInLink, ValuesOfTheTestAreWellFormed) {
  ASSERT_EQ(kState.size(), 22u);
  ASSERT_EQ(kCode.size(), 43u);
  ASSERT_EQ(kVerifier.size(), 43u);
}

TEST(SignInLink, AcceptsTheLinkOnlyWhenEveryRuleHolds) {
  const std::string s = "state=" + kState, c = "code=" + kCode;
  struct Case {
    std::string link;
    bool accepted;
  };
  const Case cases[] = {
      {"talvenmir://sign-in?" + s + "&" + c, true},
      {"talvenmir://sign-in?" + c + "&" + s, true},
      {"talvenmir://sign-in/?" + s + "&" + c, true},
      {"TALVENMIR://sign-in?" + s + "&" + c, true},  // the parser lower-cases the scheme
      {"  talvenmir://sign-in?" + s + "&" + c + "\n", true},
      {"talvenmir://sign-in:?" + s + "&" + c, true},  // an empty port is no port
      // Scheme and host.
      {"talvenmirx://sign-in?" + s + "&" + c, false},
      {"https://sign-in?" + s + "&" + c, false},
      {"talvenmir:sign-in?" + s + "&" + c, false},
      {"talvenmir:///sign-in?" + s + "&" + c, false},
      {"talvenmir://Sign-In?" + s + "&" + c, false},  // the host keeps its case
      {"talvenmir://SIGN-IN?" + s + "&" + c, false},
      {"talvenmir://sign-in.?" + s + "&" + c, false},
      {"talvenmir://sign%2Din?" + s + "&" + c, false},
      {"talvenmir://signin?" + s + "&" + c, false},
      // User, password, port.
      {"talvenmir://u@sign-in?" + s + "&" + c, false},
      {"talvenmir://u:p@sign-in?" + s + "&" + c, false},
      {"talvenmir://:p@sign-in?" + s + "&" + c, false},
      {"talvenmir://sign-in:443?" + s + "&" + c, false},
      {"talvenmir://sign-in:0?" + s + "&" + c, false},
      // Path.
      {"talvenmir://sign-in/x?" + s + "&" + c, false},
      {"talvenmir://sign-in//?" + s + "&" + c, false},
      {"talvenmir://sign-in/./?" + s + "&" + c, true},  // the path is "/" once parsed
      // Fragment and query.
      {"talvenmir://sign-in?" + s + "&" + c + "#", false},
      {"talvenmir://sign-in?" + s + "&" + c + "#x", false},
      {"talvenmir://sign-in", false},
      {"talvenmir://sign-in?", false},
      {"talvenmir://sign-in?" + s, false},
      {"talvenmir://sign-in?" + s + "&" + c + "&", false},
      {"talvenmir://sign-in?&" + s + "&" + c, false},
      {"talvenmir://sign-in?" + s + "&" + c + "&x=1", false},
      {"talvenmir://sign-in?" + s + "&" + s, false},
      {"talvenmir://sign-in?" + c + "&" + c, false},
      {"talvenmir://sign-in?" + s + "&code", false},
      {"talvenmir://sign-in?" + s + "&Code=" + kCode, false},
      {"talvenmir://sign-in?" + s + ";" + c, false},
      {"talvenmir://sign-in?" + s + "&&" + c, false},
      // Lengths and characters of the values, taken as they stand.
      {"talvenmir://sign-in?" + s + "&code=" + kCode.substr(1), false},
      {"talvenmir://sign-in?" + s + "&code=" + kCode + "x", false},
      {"talvenmir://sign-in?state=" + kState.substr(1) + "&" + c, false},
      {"talvenmir://sign-in?state=" + kState + "x&" + c, false},
      {"talvenmir://sign-in?state=%53" + kState.substr(1) + "&" + c, false},  // %53 is "S"
      {"talvenmir://sign-in?" + s + "&code=" + kCode.substr(0, 42) + "%", false},
      {"talvenmir://sign-in?" + s + "&code=" + kCode.substr(0, 42) + ".", false},
      {"talvenmir://sign-in?" + s + "&code=" + kCode.substr(0, 42) + "=", false},
      {"talvenmir://sign-in?" + s + "&code=" + kCode.substr(0, 21) + " " + kCode.substr(22), false},
      {"talvenmir://sign-in?" + s + "&code=" + kCode.substr(0, 42) + "\xC3\xA9", false},
      // A well-formed state that is not the pending one, wrong at either end.
      {"talvenmir://sign-in?state=X" + kState.substr(1) + "&" + c, false},
      {"talvenmir://sign-in?state=" + kState.substr(0, 21) + "X&" + c, false},
      // Not a URL.
      {"", false},
      {"sign-in?" + s + "&" + c, false},
      {"talvenmir://sign in?" + s + "&" + c, false},
  };
  for (const auto& k : cases) EXPECT_EQ(accepts(k.link), k.accepted) << k.link;
}

TEST(SignInLink, RefusedLinksLeaveThePendingSignInInPlace) {
  commands::SignIn s;
  s.begin({kState, kVerifier});
  const std::string good = "talvenmir://sign-in?state=" + kState + "&code=" + kCode;
  commands::accept_sign_in_link(nullptr, s, "talvenmir://sign-in?state=X" + kState.substr(1) + "&code=" + kCode);
  commands::accept_sign_in_link(nullptr, s, "talvenmir://Sign-In?state=" + kState + "&code=" + kCode);
  commands::accept_sign_in_link(nullptr, s, good + "#");
  EXPECT_FALSE(s.take());
  commands::accept_sign_in_link(nullptr, s, good);
  auto r = s.take();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, kCode);
  EXPECT_EQ(r->verifier, kVerifier);
  EXPECT_FALSE(s.take());
}

// What standard error received while `run` ran.
template <class F>
std::string stderr_of(F run) {
  testing::internal::CaptureStderr();
  run();
  return testing::internal::GetCapturedStderr();
}

TEST(SignInLink, AnIgnoredLinkSaysWhyInOneLineThatCarriesNothingOfTheLink) {
  const std::string s = "state=" + kState, c = "code=" + kCode;
  struct Case {
    std::string link;
    bool pending;
    const char* why;
  };
  const Case cases[] = {
      {"https://sign-in?" + s + "&" + c, true, commands::kLinkNotSignIn},
      {"talvenmir://sign in?" + s + "&" + c, true, commands::kLinkNotSignIn},
      {"talvenmir://signin?" + s + "&" + c, true, commands::kLinkNotSignIn},
      {"talvenmir://sign-in:443?" + s + "&" + c, true, commands::kLinkNotSignIn},
      {"talvenmir://sign-in/x?" + s + "&" + c, true, commands::kLinkNotSignIn},
      {"talvenmir://sign-in?" + s + "&" + c + "#x", true, commands::kLinkNotSignIn},
      {"talvenmir://sign-in", true, commands::kLinkNotSignIn},
      {"talvenmir://sign-in?" + s + "&" + c + "&x=1", true, commands::kLinkNotSignIn},
      {"talvenmir://sign-in?" + s + "&code", true, commands::kLinkNotSignIn},
      {"talvenmir://sign-in?" + s + "&" + s, true, commands::kLinkNotSignIn},
      {"talvenmir://sign-in?" + s + "&code=" + kCode.substr(1), true, commands::kLinkBadCode},
      {"talvenmir://sign-in?" + s + "&code=" + kCode.substr(0, 42) + "%", true, commands::kLinkBadCode},
      {"talvenmir://sign-in?state=" + kState + "x&" + c, true, commands::kLinkBadState},
      {"talvenmir://sign-in?" + s + "&" + c, false, commands::kLinkNothingPending},
      {"talvenmir://sign-in?state=X" + kState.substr(1) + "&" + c, true, commands::kLinkOtherState},
  };
  for (const auto& k : cases) {
    commands::SignIn sign_in;
    if (k.pending) sign_in.begin({kState, kVerifier});
    const std::string said = stderr_of([&] { commands::accept_sign_in_link(nullptr, sign_in, k.link); });
    EXPECT_EQ(said, std::string(commands::kLinkIgnored) + k.why + ".\n") << k.link;
    // Not a piece of the code, nor of the state, reaches the log.
    EXPECT_EQ(said.find(kCode.substr(0, 8)), std::string::npos) << k.link;
    EXPECT_EQ(said.find(kState.substr(0, 8)), std::string::npos) << k.link;
    EXPECT_FALSE(sign_in.take()) << k.link;
  }
}

TEST(SignInLink, AnAcceptedLinkSaysNothing) {
  commands::SignIn sign_in;
  sign_in.begin({kState, kVerifier});
  const std::string link = "talvenmir://sign-in?state=" + kState + "&code=" + kCode;
  EXPECT_EQ(stderr_of([&] { commands::accept_sign_in_link(nullptr, sign_in, link); }), "");
  EXPECT_TRUE(sign_in.take());
}

TEST(SignInState, FollowsTheLifecycle) {
  const std::string link = "talvenmir://sign-in?state=" + kState + "&code=" + kCode;
  commands::SignIn s;
  // Idle: a link changes nothing.
  commands::accept_sign_in_link(nullptr, s, link);
  EXPECT_FALSE(s.take());

  // Pending, then finished; a second link finds nothing pending.
  s.begin({kState, kVerifier});
  EXPECT_FALSE(s.take());
  commands::accept_sign_in_link(nullptr, s, link);
  const std::string other = "talvenmir://sign-in?state=" + kState + "&code=" + std::string(43, 'z');
  commands::accept_sign_in_link(nullptr, s, other);
  auto r = s.take();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, kCode);

  // A new begin replaces the pending sign-in: the old state no longer matches.
  s.begin({kState, kVerifier});
  s.begin({std::string(22, 'n'), "second-verifier"});
  commands::accept_sign_in_link(nullptr, s, link);
  EXPECT_FALSE(s.take());
  commands::accept_sign_in_link(nullptr, s, "talvenmir://sign-in?state=" + std::string(22, 'n') + "&code=" + kCode);
  // A begin drops a result the page has not taken.
  s.begin({kState, kVerifier});
  EXPECT_FALSE(s.take());

  // Cancel empties both slots.
  s.cancel();
  commands::accept_sign_in_link(nullptr, s, link);
  EXPECT_FALSE(s.take());
  s.begin({kState, kVerifier});
  commands::accept_sign_in_link(nullptr, s, link);
  s.cancel();
  EXPECT_FALSE(s.take());
}

TEST(SignInState, APendingStateOfAnotherLengthNeverMatches) {
  commands::SignIn s;
  s.begin({kState + "x", kVerifier});
  commands::accept_sign_in_link(nullptr, s, "talvenmir://sign-in?state=" + kState + "&code=" + kCode);
  EXPECT_FALSE(s.take());
}

}  // namespace
