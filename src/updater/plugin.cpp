// The updater plugin of the Linux build: the feed, the download with its signature check, and
// the install into the program folder the app runs from.
#include "shell/relaunch.h"
#include "updater.h"
#include "util/base64.h"
#include "util/semver.h"

namespace updater {
namespace {

using jsonx::Json;

std::string replace_target(std::string endpoint, std::string_view target) {
  constexpr std::string_view mark = "{{target}}";
  for (std::size_t at = endpoint.find(mark); at != std::string::npos; at = endpoint.find(mark, at + target.size())) {
    endpoint.replace(at, mark.size(), target);
  }
  return endpoint;
}

class LinuxPlugin final : public Plugin {
 public:
  LinuxPlugin(LinuxPluginOptions options, MinisignKey key) : options_(std::move(options)), key_(key) {}

  std::expected<std::optional<Release>, std::string> check() override {
    HttpRequest r;
    r.url = replace_target(options_.endpoint, options_.target);
    r.headers = {"Accept: application/json"};
    r.timeout = options_.check_timeout;
    r.connect_timeout = std::min(options_.check_timeout, std::chrono::milliseconds(30000));
    r.max_bytes = kMaxFeedBytes;
    r.too_large = "the update feed is larger than 1 MiB";
    r.ca_file = options_.ca_file;
    r.user_agent = "Talvenmir/" + options_.running;
    auto answer = https_get(r);
    if (!answer) {
      // No server at all is said as such, for the user: the feed was never asked.
      if (answer.error().starts_with(kServerUnreachable)) return std::unexpected(answer.error());
      return std::unexpected("the update feed could not be read: " + answer.error());
    }
    if (answer->status == 204) return std::optional<Release>{};
    if (answer->status != 200)
      return std::unexpected("the update feed answered HTTP " + std::to_string(answer->status));
    std::string_view body(reinterpret_cast<const char*>(answer->body.data()), answer->body.size());
    return parse_feed(body, options_.target, options_.running);
  }

  std::expected<VerifiedFile, std::string> download(const Release& release, const OnChunk& on_chunk) override {
    // The signature is checked before a byte is fetched for nothing.
    auto minisig = base64::decode(release.signature);
    if (!minisig || minisig->empty()) return std::unexpected(std::string("the signature is not a minisign signature"));
    // Straight into a private folder beside the versions it will join, never into memory.
    TV_TRY(root, program_root());
    TV_TRY(staged, StagedFile::create(root + "/versions"));
    HttpRequest r;
    r.url = release.url;
    r.headers = {"Accept: application/octet-stream"};
    for (const auto& [name, value] : release.headers) r.headers.push_back(name + ": " + value);
    r.timeout = options_.download_timeout ? *options_.download_timeout
                                          : std::chrono::duration_cast<std::chrono::milliseconds>(release.timeout);
    r.connect_timeout = std::min(r.timeout, std::chrono::milliseconds(30000));
    r.max_bytes = kMaxUpdateBytes;
    r.too_large = "the update is larger than 512 MiB";
    r.ca_file = options_.ca_file;
    r.user_agent = "Talvenmir/" + options_.running;
    r.sink = [&staged](const std::uint8_t* data, std::size_t len) { return staged.append(data, len); };
    r.low_speed = options_.low_speed.value_or(LowSpeed{});
    r.stalled = "the download stalled";
    TV_TRY(answer, https_get(r, on_chunk));
    if (answer.status < 200 || answer.status > 299) {
      return std::unexpected("the update server answered HTTP " + std::to_string(answer.status));
    }
    std::string_view sig(reinterpret_cast<const char*>(minisig->data()), minisig->size());
    return key_.verify(std::move(staged), sig, release.version);
  }

  std::expected<void, std::string> install(const Release&, VerifiedFile file) override {
    TV_TRY(root, program_root());
    ArchiveLimits limits;
    if (options_.start_check) limits.start_check = *options_.start_check;
    TV_TRY(installed, install_archive(root, file, limits));
    return {};
  }

 private:
  std::expected<std::string, std::string> program_root() const {
    std::optional<std::string> root = options_.root;
    if (!root) root = shell::relaunch::layout_root();
    if (!root) return std::unexpected(std::string("this copy of Talvenmir cannot update itself"));
    return *root;
  }

  LinuxPluginOptions options_;
  MinisignKey key_;
};

}  // namespace

std::expected<std::optional<Release>, std::string> parse_feed(std::string_view body, std::string_view target,
                                                              std::string_view running) {
  auto doc = jsonx::parse_record(body);
  if (!doc || !doc->is_object()) return std::unexpected(std::string("the update feed is not valid JSON"));
  const Json& feed = *doc;
  auto version = feed.find("version");
  if (version == feed.end() || !version->is_string()) {
    return std::unexpected(std::string("the update feed names no version"));
  }
  auto platforms = feed.find("platforms");
  const Json* entry = nullptr;
  if (platforms != feed.end() && platforms->is_object()) {
    auto it = platforms->find(std::string(target));
    if (it != platforms->end()) entry = &*it;
  }
  if (!entry) return std::unexpected("the update feed has no release for " + std::string(target));
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (!entry->is_object() || url == entry->end() || !url->is_string() || signature == entry->end() ||
      !signature->is_string()) {
    return std::unexpected("the update feed's release for " + std::string(target) + " is not valid");
  }
  const std::string text = version->get<std::string>();
  // The signature states the plain version; a release offered as "v1.0.32" could never be
  // installed, so it is refused before anything is downloaded.
  if (text.starts_with('v') || text.starts_with('V')) {
    return std::unexpected("the update feed's version must be written without a leading v: " + text);
  }
  // Only releases are offered: a pre-release or build part has no place in the program's own
  // version, so a copy installed from one could never be told apart or offered the next.
  auto offered = semver::parse_release(text);
  auto current = semver::parse_release(running);
  if (!offered) return std::unexpected("the update feed's version is not a release version (such as 1.0.32): " + text);
  if (!current) return std::unexpected(std::string("this program's version is not a release version"));
  // Never a downgrade, nor the same version again.
  if (semver::compare(*offered, *current) != std::strong_ordering::greater) return std::optional<Release>{};
  Release release;
  release.version = text;
  release.url = url->get<std::string>();
  release.signature = signature->get<std::string>();
  return std::optional<Release>(std::move(release));
}

std::expected<std::unique_ptr<Plugin>, std::string> build_linux_plugin(const LinuxPluginOptions& options) {
  TV_TRY(key, MinisignKey::parse(options.pubkey));
  // The feed is not signed: only the version inside the signature ties a file to its version.
  if (!options.require_signed_version) {
    return std::unexpected(std::string("the updater settings must require a signed version"));
  }
  if (options.target.empty() || options.endpoint.empty()) {
    return std::unexpected(std::string("the updater settings name no feed"));
  }
  return std::unique_ptr<Plugin>(std::make_unique<LinuxPlugin>(options, key));
}

LinuxPluginOptions plugin_options(const nlohmann::ordered_json& settings, std::string target, std::string running) {
  LinuxPluginOptions o;
  if (settings.is_object()) {
    auto endpoints = settings.find("endpoints");
    if (endpoints != settings.end() && endpoints->is_array() && !endpoints->empty() && endpoints->front().is_string()) {
      o.endpoint = endpoints->front().get<std::string>();
    }
    auto key = settings.find("pubkey");
    if (key != settings.end() && key->is_string()) o.pubkey = key->get<std::string>();
    auto require = settings.find("requireSignedVersion");
    o.require_signed_version = require != settings.end() && require->is_boolean() && require->get<bool>();
  }
  o.target = std::move(target);
  o.running = std::move(running);
  return o;
}

PluginBuilder linux_builder(LinuxPluginOptions options) {
  return [o = std::move(options)] { return build_linux_plugin(o); };
}

}  // namespace updater
