// The signature check of update files: minisign's format with both algorithms, the key id, the
// global signature over the trusted comment, and the version the trusted comment must state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/update_fixtures.h"

using testing_support::b64;
using testing_support::bytes_of;
using testing_support::TestKey;

namespace {

// A key id whose first byte is 0xFF puts a "/" fourth in every signature line ("RUT/...").
TestKey key_with_slash() {
  TestKey k = TestKey::make();
  k.id[0] = 0xFF;
  return k;
}

struct Signed {
  TestKey key = key_with_slash();
  updater::MinisignKey verifier = *updater::MinisignKey::parse(key.pubkey());
  std::vector<std::uint8_t> file = bytes_of("release archive bytes");
};

std::string replace_line(const std::string& sig, int index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < sig.size()) {
    std::size_t nl = sig.find('\n', at);
    lines.push_back(sig.substr(at, nl - at));
    at = nl + 1;
  }
  lines[static_cast<std::size_t>(index)] = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

std::string line_of(const std::string& sig, int index) {
  std::size_t at = 0;
  for (int i = 0; i < index; ++i) at = sig.find('\n', at) + 1;
  return sig.substr(at, sig.find('\n', at) - at);
}

}  // namespace

TEST(UpdaterMinisign, BothAlgorithmsVerifyAndTheVersionIsBound) {
  Signed s;
  testing_support::TempDir dir;
  // A file of several read blocks, its last one short, checked from its descriptor.
  std::vector<std::uint8_t> big((5u << 19) + 7);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  for (bool prehashed : {true, false}) {
    for (const auto* file : {&s.file, &big}) {
      auto sig = s.key.sign(*file, "timestamp:1700000000\tfile:a.tgz\tversion:1.0.32", prehashed);
      auto ok = s.verifier.check(*file, sig, "1.0.32");
      ASSERT_TRUE(ok) << ok.error();
      auto staged = s.verifier.verify(testing_support::staged(dir.path(), *file), sig, "1.0.32");
      ASSERT_TRUE(staged) << staged.error();
      EXPECT_EQ(staged->version(), "1.0.32");
      EXPECT_EQ(staged->file().size(), file->size());
      // One changed byte anywhere in the file is caught.
      auto changed = *file;
      changed[changed.size() - 1] ^= 1;
      auto refused = s.verifier.verify(testing_support::staged(dir.path(), changed), sig, "1.0.32");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), "the signature does not match the update");
    }
  }
  // Nothing is left behind by the staged files once they are gone.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A legacy signature signs the whole file at once: a large file would have to be read into memory.
TEST(UpdaterMinisign, ALegacySignatureOnlyForSmallFiles) {
  Signed s;
  testing_support::TempDir dir;
  std::vector<std::uint8_t> large(updater::kMaxLegacySigned + 1, 'l');
  auto legacy = s.verifier.verify(testing_support::staged(dir.path(), large), s.key.sign(large, "version:1.0.32", false),
                                  "1.0.32");
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error(), "the update's signature is of the legacy kind, which only small files may have");
  EXPECT_TRUE(s.verifier.verify(testing_support::staged(dir.path(), large), s.key.sign(large, "version:1.0.32"),
                                "1.0.32"));
}

TEST(UpdaterMinisign, RefusedSignatures) {
  Signed s;
  const std::string good = s.key.sign(s.file, "version:1.0.32");
  TestKey other = TestKey::make();
  std::string crlf;
  for (char c : good) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto flipped_global = [&] {
    auto raw = *base64::decode(line_of(good, 3));
    raw[5] ^= 1;
    return replace_line(good, 3, base64::encode(raw));
  };
  auto with_alg = [&](char a, char b) {
    auto raw = *base64::decode(line_of(good, 1));
    raw[0] = static_cast<std::uint8_t>(a);
    raw[1] = static_cast<std::uint8_t>(b);
    return replace_line(good, 1, base64::encode(raw));
  };
  auto flipped_file = s.file;
  flipped_file[3] ^= 0x20;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    std::string sig;
    std::string version;
    std::string error;  // empty: accepted
  };
  const std::string bad = "the signature is not a minisign signature";
  const Case cases[] = {
      {"crlf lines", s.file, crlf, "1.0.32", ""},
      {"no final newline", s.file, good.substr(0, good.size() - 1), "1.0.32", ""},
      {"a flipped byte", flipped_file, good, "1.0.32", "the signature does not match the update"},
      {"another key", s.file, other.sign(s.file, "version:1.0.32"), "1.0.32", "the update was signed with another key"},
      {"global signature broken", s.file, flipped_global(), "1.0.32",
       "the signature's trusted comment does not verify"},
      {"comment changed", s.file, replace_line(good, 2, "trusted comment: version:1.0.99"), "1.0.99",
       "the signature's trusted comment does not verify"},
      {"no version in the comment", s.file, s.key.sign(s.file, "timestamp:1700000000\tfile:a.tgz"), "1.0.32",
       "the signature does not state version 1.0.32"},
      {"another version", s.file, s.key.sign(s.file, "version:1.0.31"), "1.0.32",
       "the signature does not state version 1.0.32"},
      {"version twice", s.file, s.key.sign(s.file, "version:1.0.32 version:1.0.32"), "1.0.32",
       "the signature does not state version 1.0.32"},
      {"a longer version", s.file, s.key.sign(s.file, "version:1.0.32x"), "1.0.32",
       "the signature does not state version 1.0.32"},
      {"a token, not a substring", s.file, s.key.sign(s.file, "xversion:1.0.32"), "1.0.32",
       "the signature does not state version 1.0.32"},
      {"unknown algorithm", s.file, with_alg('E', 'X'), "1.0.32", "the signature uses an unknown algorithm"},
      {"three lines", s.file, good.substr(0, good.rfind('\n', good.size() - 2) + 1), "1.0.32", bad},
      {"five lines", s.file, good + "extra\n", "1.0.32", bad},
      {"bad base64", s.file, replace_line(good, 1, line_of(good, 1) + "A"), "1.0.32", bad},
      {"0xFF spelling a \"/\"", s.file, replace_line(good, 1, line_of(good, 1).replace(3, 1, "\xff")), "1.0.32", bad},
      {"short signature", s.file, replace_line(good, 3, b64("short")), "1.0.32", bad},
      {"no trusted comment", s.file, replace_line(good, 2, "comment: version:1.0.32"), "1.0.32", bad},
      {"comment over 8 KiB", s.file, s.key.sign(s.file, "version:1.0.32 " + std::string(8200, 'a')), "1.0.32", bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.verifier.check(c.file, c.sig, c.version);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(UpdaterMinisign, PublicKeyShapes) {
  TestKey k = TestKey::make();
  EXPECT_TRUE(updater::MinisignKey::parse(k.pubkey()));
  EXPECT_EQ(k.pubkey().size(), 152u);
  const std::string bad[] = {
      "",
      b64(k.key_line()),  // the key line without the comment line
      b64("untrusted comment: x\n" + b64(std::string(42, 'x')) + "\n"),
      b64("untrusted comment: x\n" + k.key_line() + "\nmore\n"),
      k.pubkey().substr(1),
      "not base64 at all!",
  };
  for (const auto& text : bad) {
    auto r = updater::MinisignKey::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "the update public key is not valid");
  }
}

// The Debian minisign command and this verifier agree both ways.
TEST(UpdaterMinisign, AgreesWithTheMinisignCommand) {
  if (std::system("minisign -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed (scripts/deps)";
  testing_support::TempDir dir;
  const std::string pub = dir / "k.pub", sec = dir / "k.key", file = dir / "a.tgz";
  testing_support::write_file(file, "the release archive\n");
  auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };
  ASSERT_EQ(run("minisign -G -W -p '" + pub + "' -s '" + sec + "'"), 0);
  const std::string pub_text = testing_support::read_file(pub);
  auto key = updater::MinisignKey::parse(b64(pub_text));
  ASSERT_TRUE(key) << key.error();
  auto bytes = bytes_of(testing_support::read_file(file));

  ASSERT_EQ(run("minisign -S -s '" + sec + "' -m '" + file + "' -t 'version:1.0.32'"), 0);
  auto ok = key->check(bytes, testing_support::read_file(file + ".minisig"), "1.0.32");
  EXPECT_TRUE(ok) << ok.error();

  ASSERT_EQ(
      run("minisign -S -l -s '" + sec + "' -m '" + file + "' -x '" + dir / "legacy.minisig" + "' -t 'version:1.0.32'"),
      0);
  auto legacy = key->check(bytes, testing_support::read_file(dir / "legacy.minisig"), "1.0.32");
  EXPECT_TRUE(legacy) << legacy.error();

  ASSERT_EQ(run("minisign -S -s '" + sec + "' -m '" + file + "' -x '" + dir / "default.minisig" + "'"), 0);
  auto plain = key->check(bytes, testing_support::read_file(dir / "default.minisig"), "1.0.32");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "the signature does not state version 1.0.32");

  // Our signer's output passes minisign -V.
  TestKey ours = TestKey::make();
  testing_support::write_file(dir / "ours.pub", "untrusted comment: test\n" + ours.key_line() + "\n");
  testing_support::write_file(dir / "ours.minisig", ours.sign(bytes, "timestamp:1\tversion:1.0.32"));
  EXPECT_EQ(run("minisign -V -p '" + dir / "ours.pub" + "' -m '" + file + "' -x '" + dir / "ours.minisig" + "'"), 0);
  testing_support::write_file(dir / "legacy-ours.minisig", ours.sign(bytes, "version:1.0.32", false));
  EXPECT_EQ(run("minisign -V -p '" + dir / "ours.pub" + "' -m '" + file + "' -x '" + dir / "legacy-ours.minisig" + "'"),
            0);
}
