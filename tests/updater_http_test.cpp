// The Linux updater plugin against a real HTTPS server on loopback: the feed, the download with
// its signature check, and what is refused before a request is made.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "config/context.h"
#include "config/settings.h"
#include "support/update_fixtures.h"
#include "util/sys.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

struct Loopback {
  TempDir root;  // the program folder downloads are staged in
  bool made = std::filesystem::create_directories(root / "versions");
  TestCertificate cert;
  HttpsServer server{cert};
  HttpsServer plain{cert, false};
  TestKey key = TestKey::make();
  std::vector<std::uint8_t> file = bytes_of(std::string(1000, 'r'));

  updater::LinuxPluginOptions options() const {
    auto o = loopback_options(server.origin(), key.pubkey(), cert.cert);
    o.download_timeout = 1500ms;
    o.root = root.path();
    return o;
  }
  std::unique_ptr<updater::Plugin> plugin(updater::LinuxPluginOptions o) const {
    auto p = updater::build_linux_plugin(o);
    if (!p) throw std::runtime_error(p.error());
    return std::move(*p);
  }
  std::unique_ptr<updater::Plugin> plugin() const { return plugin(options()); }

  updater::Release release(const std::string& path = "/files/a.tgz",
                           const std::string& comment = "version:1.0.32") const {
    updater::Release r;
    r.version = "1.0.32";
    r.url = server.origin() + path;
    r.signature = b64(key.sign(file, comment));
    return r;
  }
  std::string feed(const std::string& version, const std::string& target = "linux-x86_64") const {
    jsonx::Json f = {{"version", version},
                     {"notes", "n"},
                     {"pub_date", "not a date"},
                     {"extra", 1},
                     {"platforms", {{target, {{"url", server.origin() + "/files/a.tgz"}, {"signature", "c2ln"}}}}}};
    return jsonx::dump(f);
  }
};

Route ok(std::string body) {
  Route r;
  r.body = std::move(body);
  return r;
}
Route status(int s, std::string body = "server text\nwith a line") {
  Route r;
  r.status = s;
  r.body = std::move(body);
  return r;
}

}  // namespace

TEST(UpdaterFeed, AReleaseNewerThanThisVersion) {
  Loopback l;
  l.server.route(kFeedPath, ok(l.feed("1.0.32")));
  auto found = l.plugin()->check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "1.0.32");
  EXPECT_EQ((*found)->url, l.server.origin() + "/files/a.tgz");
  EXPECT_EQ((*found)->signature, "c2ln");
  auto seen = l.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, kFeedPath);
  EXPECT_EQ(seen[0].headers["accept"], "application/json");
  EXPECT_EQ(seen[0].headers["user-agent"], "Talvenmir/1.0.31");
}

TEST(UpdaterFeed, TheBuiltInSettingsBuildThePlugin) {
  nlohmann::ordered_json settings = {{"endpoints", {config::update_endpoint()}},
                                     {"pubkey", config::settings::update_pubkey},
                                     {"requireSignedVersion", true}};
  auto o = updater::plugin_options(settings, config::settings::update_target, "1.0.31");
  EXPECT_EQ(o.target, "linux-x86_64");
  EXPECT_TRUE(o.endpoint.starts_with("https://")) << o.endpoint;
  EXPECT_TRUE(o.ca_file.empty());
  auto plugin = updater::build_linux_plugin(o);
  EXPECT_TRUE(plugin) << plugin.error();
  settings["requireSignedVersion"] = false;
  EXPECT_FALSE(updater::build_linux_plugin(updater::plugin_options(settings, "linux-x86_64", "1.0.31")));
}

TEST(UpdaterFeed, Answers) {
  Loopback l;
  struct Case {
    const char* name;
    Route route;
    std::optional<std::string> version;  // the release returned
    std::string error;                   // or the check's error
  };
  const Case cases[] = {
      {"no release", status(204, ""), std::nullopt, ""},
      {"the same version", ok(l.feed("1.0.31")), std::nullopt, ""},
      {"an older version", ok(l.feed("1.0.30")), std::nullopt, ""},
      // Only releases are offered: what the program could not take for its own version is refused.
      {"a pre-release of the next version", ok(l.feed("1.0.32-beta.1")), std::nullopt,
       "the update feed's version is not a release version (such as 1.0.32): 1.0.32-beta.1"},
      {"a build part", ok(l.feed("1.0.32+build.7")), std::nullopt,
       "the update feed's version is not a release version (such as 1.0.32): 1.0.32+build.7"},
      {"a leading zero", ok(l.feed("1.0.035")), std::nullopt,
       "the update feed's version is not a release version (such as 1.0.32): 1.0.035"},
      {"two numbers", ok(l.feed("1.1")), std::nullopt,
       "the update feed's version is not a release version (such as 1.0.32): 1.1"},
      // The signature states the plain version: refused before a byte of the file is fetched.
      {"a leading v", ok(l.feed("v1.1.0")), std::nullopt,
       "the update feed's version must be written without a leading v: v1.1.0"},
      {"a leading V", ok(l.feed("V1.1.0")), std::nullopt,
       "the update feed's version must be written without a leading v: V1.1.0"},
      {"server error", status(500), std::nullopt, "the update feed answered HTTP 500"},
      {"not found", status(404), std::nullopt, "the update feed answered HTTP 404"},
      {"bad JSON", ok("{\"version\": "), std::nullopt, "the update feed is not valid JSON"},
      {"a repeated key", ok(R"({"version":"1.0.32","version":"1.0.33","platforms":{}})"), std::nullopt,
       "the update feed is not valid JSON"},
      {"missing target", ok(l.feed("1.0.32", "darwin-universal")), std::nullopt,
       "the update feed has no release for linux-x86_64"},
      {"no version", ok(R"({"platforms":{}})"), std::nullopt, "the update feed names no version"},
      {"not a version", ok(l.feed("soon")), std::nullopt, "the update feed's version is not a release version (such as 1.0.32): soon"},
      {"release without url", ok(R"({"version":"1.0.32","platforms":{"linux-x86_64":{"signature":"x"}}})"),
       std::nullopt, "the update feed's release for linux-x86_64 is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    l.server.route(kFeedPath, c.route);
    auto found = l.plugin()->check();
    if (!c.error.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), c.error);
      continue;
    }
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->has_value(), c.version.has_value());
    if (c.version) {
      EXPECT_EQ((*found)->version, *c.version);
    }
  }
}

TEST(UpdaterFeed, OnlyHttpsWithAVerifiedPeer) {
  Loopback l;
  l.plain.route(kFeedPath, ok(l.feed("1.0.32")));
  l.server.route(kFeedPath, ok(l.feed("1.0.32")));
  l.server.route("/moved.json", [&] {
    Route r = status(302, "");
    r.location = l.plain.origin() + kFeedPath;
    return r;
  }());

  auto o = l.options();
  o.endpoint = l.plain.origin() + "/downloads/files/updates/{{target}}/latest.json";
  auto plain = l.plugin(o)->check();
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "the update feed could not be read: the address is not https");

  o = l.options();
  o.endpoint = l.server.origin() + "/moved.json";
  auto redirected = l.plugin(o)->check();
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error(), "the update feed could not be read: a redirect left https");
  EXPECT_EQ(l.plain.connections(), 0);

  // Without the test CA the server's certificate is not trusted.
  o = l.options();
  o.ca_file.clear();
  auto untrusted = l.plugin(o)->check();
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("the update feed could not be read: ")) << untrusted.error();
}

TEST(UpdaterFeed, ThePluginIsNotBuiltWithoutAValidKeyOrTheVersionRule) {
  Loopback l;
  auto o = l.options();
  o.pubkey = "";
  auto no_key = updater::build_linux_plugin(o);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "the update public key is not valid");
  o = l.options();
  o.require_signed_version = false;
  EXPECT_FALSE(updater::build_linux_plugin(o));
}

TEST(UpdaterDownload, AVerifiedFileWithProgress) {
  Loopback l;
  l.server.route("/files/a.tgz", ok(text_of(l.file)));
  std::uint64_t sum = 0;
  std::optional<std::uint64_t> length;
  auto bytes = l.plugin()->download(l.release(), [&](std::uint64_t n, std::optional<std::uint64_t> len) {
    sum += n;
    length = len;
  });
  ASSERT_TRUE(bytes) << bytes.error();
  // Staged in a private folder of the program folder's versions/, gone with the object.
  const std::string folder = bytes->file().folder();
  EXPECT_EQ(std::filesystem::path(folder).parent_path(), std::filesystem::path(l.root / "versions"));
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(read_file(folder + "/release"), text_of(l.file));
  bytes = std::unexpected(std::string("dropped"));
  EXPECT_TRUE(std::filesystem::is_empty(l.root / "versions"));
  EXPECT_EQ(sum, 1000u);
  EXPECT_EQ(length, 1000u);
  auto seen = l.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["accept"], "application/octet-stream");
  EXPECT_EQ(seen[0].headers.count("accept-encoding"), 0u);
}

TEST(UpdaterDownload, TheLengthOfTheLastHopAndNoneWithoutOne) {
  Loopback l;
  Route moved = status(302, "a redirect's own body");
  moved.location = "/files/a.tgz";
  l.server.route("/files/old.tgz", moved);
  l.server.route("/files/a.tgz", ok(text_of(l.file)));
  Route unsized = ok(text_of(l.file));
  unsized.length = false;
  l.server.route("/files/unsized.tgz", unsized);

  std::optional<std::uint64_t> length;
  std::uint64_t sum = 0;
  auto chunk = [&](std::uint64_t n, std::optional<std::uint64_t> len) {
    sum += n;
    length = len;
  };
  ASSERT_TRUE(l.plugin()->download(l.release("/files/old.tgz"), chunk));
  EXPECT_EQ(length, 1000u);
  EXPECT_EQ(sum, 1000u);
  sum = 0;
  ASSERT_TRUE(l.plugin()->download(l.release("/files/unsized.tgz"), chunk));
  EXPECT_EQ(length, std::nullopt);
  EXPECT_EQ(sum, 1000u);
}

TEST(UpdaterDownload, Failures) {
  Loopback l;
  auto flipped = l.file;
  flipped[500] ^= 1;
  TestKey other = TestKey::make();
  auto gate = std::make_shared<Gate>();
  Route stall = ok(text_of(l.file));
  stall.pause_at = 100;
  stall.gate = gate;
  Route cut = ok(text_of(l.file));
  cut.cut_at = 300;
  Route huge = ok("tiny");
  huge.length = false;
  huge.headers = {"Content-Length: 600000000"};
  Route to_plain = status(302, "");
  to_plain.location = l.plain.origin() + "/files/a.tgz";
  l.server.route("/files/a.tgz", ok(text_of(l.file)));
  l.server.route("/files/flipped.tgz", ok(text_of(flipped)));
  l.server.route("/files/stall.tgz", stall);
  l.server.route("/files/cut.tgz", cut);
  l.server.route("/files/huge.tgz", huge);
  l.server.route("/files/to-plain.tgz", to_plain);
  l.server.route("/files/gone.tgz", status(404));
  l.plain.route("/files/a.tgz", ok(text_of(l.file)));

  auto other_signed = l.release();
  other_signed.signature = b64(other.sign(l.file, "version:1.0.32"));
  auto plain_url = l.release();
  plain_url.url = l.plain.origin() + "/files/a.tgz";
  struct Case {
    const char* name;
    updater::Release release;
    std::string error;
  };
  const Case cases[] = {
      {"404", l.release("/files/gone.tgz"), "the update server answered HTTP 404"},
      {"a flipped byte", l.release("/files/flipped.tgz"), "the signature does not match the update"},
      {"another key", other_signed, "the update was signed with another key"},
      {"no version in the comment", l.release("/files/a.tgz", "timestamp:1"),
       "the signature does not state version 1.0.32"},
      {"another version", l.release("/files/a.tgz", "version:1.0.31"), "the signature does not state version 1.0.32"},
      {"a length over the cap", l.release("/files/huge.tgz"), "the update is larger than 512 MiB"},
      {"a stall past the time-out", l.release("/files/stall.tgz"), "the transfer took too long"},
      {"cut mid-body", l.release("/files/cut.tgz"), "the connection broke off"},
      {"an http address", plain_url, "the address is not https"},
      {"a redirect to http", l.release("/files/to-plain.tgz"), "a redirect left https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t counted = 0;
    auto r = l.plugin()->download(c.release, [&](std::uint64_t n, std::optional<std::uint64_t>) { counted += n; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(std::filesystem::is_empty(l.root / "versions")) << "nothing staged is left";
    if (std::string(c.name) == "404") {
      EXPECT_EQ(counted, 0u) << "an error answer's body is not counted";
    }
  }
  EXPECT_EQ(l.plain.connections(), 0);
  gate->open();
}

TEST(UpdaterDownload, AStreamOverTheCapEndsEarly) {
  Loopback l;
  Route unsized = ok(std::string(5000, 'x'));
  unsized.length = false;
  l.server.route("/big", unsized);
  updater::HttpRequest r;
  r.url = l.server.origin() + "/big";
  r.ca_file = l.cert.cert;
  r.max_bytes = 1000;
  r.too_large = "too large";
  std::uint64_t counted = 0;
  auto answer = updater::https_get(r, [&](std::uint64_t n, std::optional<std::uint64_t>) { counted += n; });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "too large");
  EXPECT_LE(counted, 1000u);
}

// A server that stops sending (or sends a trickle) is given up on long before the overall time-out.
TEST(UpdaterDownload, AStalledServerIsGivenUpOn) {
  Loopback l;
  auto gate = std::make_shared<Gate>();
  Route silent = ok(text_of(l.file));
  silent.pause_at = 100;
  silent.gate = gate;
  Route mute = ok(text_of(l.file));
  mute.hold = gate;  // not even the headers
  l.server.route("/files/silent.tgz", silent);
  l.server.route("/files/mute.tgz", mute);
  auto o = l.options();
  o.download_timeout = 60s;
  o.low_speed = updater::LowSpeed{512, 300ms};
  for (const char* path : {"/files/silent.tgz", "/files/mute.tgz"}) {
    SCOPED_TRACE(path);
    const auto began = std::chrono::steady_clock::now();
    auto r = l.plugin(o)->download(l.release(path), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the download stalled");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    EXPECT_TRUE(std::filesystem::is_empty(l.root / "versions"));
  }
  gate->open();
  // A download that keeps moving is not cut, however slow its start.
  l.server.route("/files/a.tgz", ok(text_of(l.file)));
  EXPECT_TRUE(l.plugin(o)->download(l.release(), {}));
}

// The rule is an average over the window: a server that keeps sending, but under the rate, has
// stalled once a window has gone by, whether it trickles or sends a burst now and then.
TEST(UpdaterDownload, AServerUnderTheRateHasStalled) {
  Loopback l;
  struct Case {
    const char* name;
    std::size_t drip;
    std::chrono::milliseconds every;
  };
  const Case cases[] = {
      {"40 B/s", 4, 100ms},
      {"700 B/s", 70, 100ms},
      {"1,100 bytes every 1.9 s", 1100, 1900ms},
  };
  auto o = l.options();
  o.download_timeout = 30s;
  o.low_speed = updater::LowSpeed{1024, 2s};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Route slow = ok(std::string(1 << 20, 's'));
    slow.drip = c.drip;
    slow.drip_every = c.every;
    l.server.route("/files/slow.tgz", slow);
    const auto began = std::chrono::steady_clock::now();
    auto r = l.plugin(o)->download(l.release("/files/slow.tgz"), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the download stalled");
    // One window and a little more: the samples are an eighth of a window apart, and libcurl
    // looks in at least once a second.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 6s);
  }
  // Above the rate, a download slower than the window is long is not cut: 3,000 B/s for 4 s.
  l.file = bytes_of(std::string(12000, 'r'));
  Route steady = ok(text_of(l.file));
  steady.drip = 300;
  steady.drip_every = 100ms;
  l.server.route("/files/steady.tgz", steady);
  auto r = l.plugin(o)->download(l.release("/files/steady.tgz"), {});
  EXPECT_TRUE(r) << r.error();
}

// The cap counts the bytes as they arrive, into the staged file, not after they all came.
TEST(UpdaterDownload, TheCapEndsAStreamedDownloadEarly) {
  Loopback l;
  updater::HttpRequest r;
  Route unsized = ok(std::string(300000, 'x'));
  unsized.length = false;
  l.server.route("/big", unsized);
  r.url = l.server.origin() + "/big";
  r.ca_file = l.cert.cert;
  r.max_bytes = 100000;
  r.too_large = "too large";
  auto staged = updater::StagedFile::create(l.root / "versions");
  ASSERT_TRUE(staged) << staged.error();
  r.sink = [&](const std::uint8_t* data, std::size_t len) { return staged->append(data, len); };
  auto answer = updater::https_get(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "too large");
  EXPECT_LE(staged->size(), 100000u);
  // A sink that fails ends the transfer with its own words.
  r.max_bytes = 1u << 20;
  r.sink = [](const std::uint8_t*, std::size_t) -> std::expected<void, std::string> {
    return std::unexpected(updater::write_failure("the update could not be saved", ENOSPC));
  };
  answer = updater::https_get(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the update could not be saved: the disk ran out of space");
}

// No server to talk to is said in words a user understands, with the transport's own after it.
TEST(UpdaterFeed, NoServerIsSaidAsSuch) {
  Loopback l;
  // A port bound but not listening refuses every connection, and no one else can take it.
  sys::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);

  auto o = l.options();
  o.endpoint = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/latest.json";
  auto refused = l.plugin(o)->check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The update server could not be reached. It did not accept a connection.");
}
