// The updater's state: where an update stands (phase, version on offer, download progress), the
// release the last check found, and the status object every updater command answers. Also the
// main window's placement saved for the restart into a new version.
#pragma once

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "shell/command.h"
#include "shell/ipc.h"
#include "shell/platform.h"
#include "util/json.h"
#include "util/sys.h"

namespace updater {

enum class UpdatePhase : std::uint8_t {
  Idle = 0,
  Available = 1,
  Downloading = 2,
  Ready = 3,
  Installing = 4,
  Failed = 5
};
enum class UpdateChannel : std::uint8_t { Server = 0, Store = 1, None = 2 };

std::string_view phase_text(UpdatePhase phase);
std::string_view channel_text(UpdateChannel channel);

// What the last successful check found.
struct VersionCell {
  enum class Kind : std::uint8_t {
    NoRelease,  // no check found a release yet, or the last one found none
    NotNewer,   // a release that is not newer than this version, or not comparable
    Version,    // a newer release; `text` is its version
  };
  Kind kind = Kind::NoRelease;
  std::string text;

  static VersionCell no_release() { return {}; }
  static VersionCell not_newer() { return {Kind::NotNewer, {}}; }
  static VersionCell version(std::string v) { return {Kind::Version, std::move(v)}; }
  bool operator==(const VersionCell&) const = default;
};

// Why the last check, download or install did not finish; told to the page, which otherwise
// could not tell a failed check from one that found nothing.
struct UpdateError {
  enum class Step : std::uint8_t { Check, Download, Install };
  Step step = Step::Check;
  std::string message;
  bool operator==(const UpdateError&) const = default;
};

struct UpdateProgress {
  std::optional<std::uint64_t> total;  // the running or last download's announced length
  VersionCell version;
  std::uint64_t downloaded = 0;  // saturates at the largest value
  UpdatePhase phase = UpdatePhase::Idle;
  bool checked = false;  // a check has succeeded since start-up
  // The last failure; cleared when a check succeeds or a download or install starts.
  std::optional<UpdateError> error;

  void add_downloaded(std::uint64_t n) { downloaded = n > UINT64_MAX - downloaded ? UINT64_MAX : downloaded + n; }
};

// A release as the update feed described it.
struct Release {
  std::string version;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string signature;  // the detached signature of the file
  std::chrono::seconds timeout{30};
};

// How long the download of a release may take.
inline constexpr std::chrono::seconds kDownloadTimeout{1200};

// A staging folder ".incoming-*" of a program folder's versions/ (mode 0700), held by this process
// for as long as `held` is open: an exclusive lock (flock) on the folder. Another instance of the
// app from the same program folder (another session of the same user) removes at its start only
// the staging folders nobody holds, so it never takes a download or an install in progress. The
// folder is made and locked under a shared lock of versions/ itself, which the clean-up takes
// exclusively: no clean-up sees a folder between its making and its lock.
struct StagingFolder {
  std::string path;
  sys::Fd held;
};
// The errno value when the folder could not be made.
std::expected<StagingFolder, int> make_staging_folder(const std::string& versions_dir);
// Removes the ".incoming-*" folders of `versions_fd` that no process holds and that `doomed(name,
// stat)` picks; a folder still held stays whatever its age.
void remove_unheld_staging(int versions_fd,
                           const std::function<bool(const std::string& name, const struct stat& st)>& doomed);

// A release file on its way in: a staging folder of this user's alone (mode 0700) with the file
// in it, inside the program folder it will be unpacked into. The folder goes with this object, so
// neither a failed download nor one replaced by a newer release leaves anything behind; while
// it lives the folder is held (StagingFolder).
class StagedFile {
 public:
  // A new, empty file in a new ".incoming-" folder of `versions_dir`.
  static std::expected<StagedFile, std::string> create(const std::string& versions_dir);
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&& o) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Adds bytes at the end; a full disk is said as such.
  std::expected<void, std::string> append(const void* data, std::size_t len);
  int fd() const { return fd_.get(); }
  std::uint64_t size() const { return size_; }
  const std::string& folder() const { return folder_; }

 private:
  StagedFile(StagingFolder folder, sys::Fd fd)
      : folder_(std::move(folder.path)), held_(std::move(folder.held)), fd_(std::move(fd)) {}
  void remove();
  std::string folder_;
  sys::Fd held_;  // the folder, locked while this lives
  sys::Fd fd_;
  std::uint64_t size_ = 0;
};

// The text of a write that failed with `err`: a full disk or quota says that space ran out.
std::string write_failure(std::string_view what, int err);

// A staged release file whose signature held. Only the signature check makes one, so nothing but
// a verified file can reach the install.
class VerifiedFile {
 public:
  VerifiedFile(VerifiedFile&&) noexcept = default;
  VerifiedFile& operator=(VerifiedFile&&) noexcept = default;

  const StagedFile& file() const { return file_; }
  // The version the signature's trusted comment states (the release's version text).
  const std::string& version() const { return version_; }

 private:
  VerifiedFile(StagedFile file, std::string version) : file_(std::move(file)), version_(std::move(version)) {}
  friend class MinisignKey;
  StagedFile file_;
  std::string version_;
};

// A minisign public key: the key id and the Ed25519 key.
class MinisignKey {
 public:
  // `text` is the Base64 of the whole public-key file (comment line and key line).
  static std::expected<MinisignKey, std::string> parse(std::string_view text);
  // The key file's key line alone, as minisign -P takes it.
  static std::expected<MinisignKey, std::string> parse_key_line(std::string_view line);

  // Checks `bytes` against the signature file `minisig` (its text, four lines): the key id, the
  // signature of the file (prehashed "ED" or legacy "Ed"), the global signature over the
  // trusted comment, and that the trusted comment states exactly `version`.
  std::expected<void, std::string> check(std::span<const std::uint8_t> bytes, std::string_view minisig,
                                         std::string_view version) const;
  // The same for a staged file, read from its descriptor a block at a time (a legacy signature,
  // which signs the whole file at once, only for files up to kMaxLegacySigned).
  std::expected<VerifiedFile, std::string> verify(StagedFile file, std::string_view minisig,
                                                  std::string_view version) const;

  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }
  const std::array<std::uint8_t, 32>& public_key() const { return pk_; }

 private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> pk_{};
};

// The largest file a legacy signature (over the whole file, not its hash) is checked for.
inline constexpr std::uint64_t kMaxLegacySigned = 16ull << 20;

struct PendingUpdate {
  Release release;
  // The verified file, once a download of this same version passed its signature check.
  std::optional<VerifiedFile> file;
};

// The updater plugin: the feed, the download with its signature check, and the install. One is
// built for each check, download and install from the updater settings.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // The release on offer when it is newer than the running version; none when there is none.
  virtual std::expected<std::optional<Release>, std::string> check() = 0;
  // Called for every chunk of the file with its length and the answer's Content-Length.
  using OnChunk = std::function<void(std::uint64_t len, std::optional<std::uint64_t> content_length)>;
  virtual std::expected<VerifiedFile, std::string> download(const Release& release, const OnChunk& on_chunk) = 0;
  // Puts the release in place of the running version.
  virtual std::expected<void, std::string> install(const Release& release, VerifiedFile file) = 0;
};
using PluginBuilder = std::function<std::expected<std::unique_ptr<Plugin>, std::string>()>;

// The managed state of the updater (argument name "updates"). Its two locks are never held
// together, and neither is held across I/O: every use is a short read or a few writes.
class Updates {
 public:
  Updates(std::string app_data_dir, UpdateChannel ch, PluginBuilder builder = {},
          std::string running_version = config::settings::version)
      : dir(std::move(app_data_dir)),
        channel(ch),
        build_plugin(std::move(builder)),
        running(std::move(running_version)) {}
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  const std::string dir;  // the app data folder
  const UpdateChannel channel;
  // Builds the updater plugin; empty when this build has none (every build then fails).
  const PluginBuilder build_plugin;
  const std::string running;  // this program's version

  // Runs `f(UpdateProgress&)` under the progress lock and answers what it answers.
  template <class F>
  decltype(auto) with_progress(F&& f) {
    Hold hold;
    std::lock_guard lk(progress_mu_);
    return std::forward<F>(f)(progress_);
  }
  // Runs `f(std::optional<PendingUpdate>&)` under the pending lock.
  template <class F>
  decltype(auto) with_pending(F&& f) {
    Hold hold;
    std::lock_guard lk(pending_mu_);
    return std::forward<F>(f)(pending_);
  }

 private:
  // Catches an attempt to take one lock while the other is held on the same thread.
  struct Hold {
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
  };

  std::mutex progress_mu_;
  UpdateProgress progress_;
  std::mutex pending_mu_;
  std::optional<PendingUpdate> pending_;
};

// The answer of every updater command: {"channel", "phase", "version", "percent", "running",
// "checked", "error"}; "running" is this program's version (the page shows it), "error" null or
// {"step": "check" | "download" | "install", "message"}.
struct UpdateStatus {
  UpdateChannel channel = UpdateChannel::Server;
  UpdatePhase phase = UpdatePhase::Idle;
  std::optional<std::string> version;
  std::optional<std::uint64_t> percent;
  std::string running;
  bool checked = false;
  std::optional<UpdateError> error;
  bool operator==(const UpdateStatus&) const = default;
};

// ready: 100; downloading: min(downloaded, total) * 100 / total, or 0 without a total; else none.
std::optional<std::uint64_t> percent_of(const UpdateProgress& progress);
// The status from the channel and the progress, taken in one hold of the progress lock.
UpdateStatus snapshot_status(Updates& updates);
jsonx::Json status_json(const UpdateStatus& status);
// Compact JSON, keys in the order above.
std::string write_status(const UpdateStatus& status);

// The managed Updates, or the shell's rejection naming "updates" and the command.
std::expected<std::shared_ptr<Updates>, std::string> updates_arg(const shell::Request& req);
void respond_status(shell::Responder& responder, const UpdateStatus& status);

// update_state: answers the current status and changes nothing.
void update_state(shell::Request&& req);

// "Talvenmir update: <what>: <why>" on standard error; `what` is "check failed", "download
// failed" or "install failed". The updater's only output.
void log_failure(std::string_view what, std::string_view why);

// The main window's placement, saved just before a restart into a new version (logical points;
// x and y the outer position).
struct WindowPlace {
  double x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
  bool fullscreen = false;
  std::uint64_t saved_ms = 0;
  bool operator==(const WindowPlace&) const = default;
};

// update-window.json: one object with all seven keys ("x", "y", "width", "height",
// "maximized", "fullscreen", "savedMs"); unknown keys skipped, anything else wrong gives none.
std::optional<WindowPlace> parse_window_place(std::string_view text);
std::string window_place_json(const WindowPlace& place);

// ---- check and download ------------------------------------------------------------------------

// The work of update_check after its channel and phase tests: builds the plugin, checks the
// feed and keeps its answer. Blocks on the network; `running` is this program's version.
void check_feed(Updates& updates, std::string_view running);
// update_download's decision, under the progress lock: true when a download task must start.
bool begin_download(Updates& updates);
// The background download: fetches and verifies the pending release and keeps its bytes.
void download_task(const std::shared_ptr<Updates>& updates);

// update_check (task), update_download (answered in the call).
void update_check(shell::Request&& req);
void update_download(shell::Request&& req);

// ---- install and restart -----------------------------------------------------------------------

// Writes update-window.json from window "main" when it exists and its scale, position and size
// can be read; answers whether a file was written.
bool save_window_place(shell::Platform& platform, const std::string& dir);
// The plugin's install with the release and its bytes; both are gone when it returns.
std::expected<void, std::string> install_update(Plugin& plugin, Release release, VerifiedFile file);
// The work of update_install once the phase is installing: saves the placement, takes the
// pending release, installs it and restarts. Answers only when the process carries on.
void install_now(Updates& updates, shell::Platform& platform);
void update_install(shell::Request&& req);

// The module's commands.
inline constexpr auto kCommands = [] {
  using enum shell::ArmKind;
  using enum config::CallerWindow;
  return std::to_array<shell::Command>({
      {"update_state", InCall, Main, update_state},
      {"update_check", Task, Main, update_check},
      {"update_download", InCall, Main, update_download},
      {"update_install", Task, Main, update_install},
  });
}();

// ---- the Linux plugin --------------------------------------------------------------------------

// The largest update file accepted.
inline constexpr std::uint64_t kMaxUpdateBytes = 512ull << 20;
// The largest feed answer.
inline constexpr std::uint64_t kMaxFeedBytes = 1ull << 20;

// Parses the feed's 200 answer for `target`: the release, or none when its version is not newer
// than `running`. The version is a release version (semver::parse_release: "1.0.32", never
// "v1.0.32", "1.0.32-beta.1" or "1.0.32+build.7"), the text the release's signature states.
std::expected<std::optional<Release>, std::string> parse_feed(std::string_view body, std::string_view target,
                                                              std::string_view running);

// What an HTTPS request answered.
struct HttpAnswer {
  long status = 0;
  std::vector<std::uint8_t> body;  // empty when the request had a sink
};
// Where a body goes as it arrives, in place of memory; an error ends the transfer with its text.
using BodySink = std::function<std::expected<void, std::string>(const std::uint8_t* data, std::size_t len)>;
// A transfer that averages under `bytes_per_second` over the last `window` has stalled.
struct LowSpeed {
  std::uint64_t bytes_per_second = 1024;
  std::chrono::milliseconds window{30000};
};
struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connect_timeout{30000};
  std::uint64_t max_bytes = kMaxFeedBytes;
  std::string too_large;  // the error text when the answer is larger than max_bytes
  std::string ca_file;    // empty: the system's certificate authorities
  std::string user_agent = "Talvenmir";
  BodySink sink;  // empty: the body is kept in the answer
  std::optional<LowSpeed> low_speed;
  std::string stalled;  // the error text of a stalled transfer
};
// The error text of a transfer that found no server to talk to (no network, a name that does not
// resolve, a connection refused), followed by a sentence saying which.
inline constexpr std::string_view kServerUnreachable = "The update server could not be reached.";
// A GET over HTTPS only (also every redirect), peer and host always verified, the body exactly
// as sent (no decoding). A final status outside 200-299 ends the transfer before any body byte
// and answers that status with no body. The error text never carries the address.
std::expected<HttpAnswer, std::string> https_get(const HttpRequest& request, const Plugin::OnChunk& on_chunk = {});

// Runs `program --version` without a display, stdin or inherited descriptors, in a session of its
// own (no controlling terminal), every signal at its default and none blocked, each of its
// processes limited to 5 s of processor time (the system ends one that uses more), for at most
// `limit` in all; true when it printed exactly `version` and a line feed, closed its output and
// exited with 0. What it leaves running in its process group is ended.
bool starts_as(const std::string& program, std::string_view version, std::chrono::milliseconds limit);
// The start check the install runs on the new program: starts_as. Only a program that installs
// archives it was not given as releases (the fuzz target) puts a stand-in in its place, which
// must not run what it is given.
using StartCheck = bool (*)(const std::string& program, std::string_view version, std::chrono::milliseconds limit);

// Unpacks a release archive (tar, gzip, xz or zstd) into `<root>/versions/<version>`, runs the
// new program's start check and only then points `<root>/current` at it; the running version's
// folder and the one current before stay, older version folders and stale unpack leftovers are
// removed. The version current points at, or the running one, is refused as already installed;
// a version folder that is neither is the leftover of an install cut short before `current`
// changed, and is removed and installed again (a file or a link in its place is only removed).
// Every file counts toward max_bytes with the size it declares (a file that is all hole too);
// every folder level made or opened on the way to an entry counts toward max_folder_steps (and,
// past free_folder_steps, needs stream_bytes_per_folder_step of the tar stream read); every
// byte of the tar stream that is not an entry's data (headers, long names, extended header
// records, sparse maps, padding, wherever they lie) counts toward max_header_bytes as it arrives,
// those of one entry toward max_entry_header_bytes too, and the entries' names, link targets and
// owner names toward max_name_bytes. A name of more than max_name_depth parts is refused before
// any folder of it is made. The archive is read and checked whole before anything is written;
// the folders its entries would make count toward max_folders then. Answers the new folder's
// name.
struct ArchiveLimits {
  std::uint64_t max_entries = 50000;
  std::uint64_t max_bytes = 2ull << 30;
  std::uint64_t max_folder_steps = 200000;
  // Past the first free_folder_steps, each folder level opened needs this many bytes of the tar
  // stream read before it. A release's entries mostly share the last one's folder, and what its
  // tree takes beyond that fits in the free levels many times over; a level costs the kernel a
  // lookup (and a folder made, its making), far more than listing the bytes that pay for it.
  std::uint64_t free_folder_steps = 4096;
  std::uint64_t stream_bytes_per_folder_step = 256;
  std::uint64_t max_folders = 10000;
  std::uint64_t max_header_bytes = 128ull << 20;
  std::uint64_t max_entry_header_bytes = 1ull << 20;
  std::uint64_t max_name_bytes = 8ull << 20;
  std::uint64_t max_name_depth = 256;
  // How long on the wall clock the new program's "--version" may take (each of its processes may
  // use 5 s of processor time within it): the bound of one that sleeps or blocks.
  std::chrono::milliseconds start_check{60000};
  StartCheck check_start = starts_as;
};
std::expected<std::string, std::string> install_archive(const std::string& root, const VerifiedFile& archive,
                                                        const ArchiveLimits& limits = {});
// The unpacking step of install_archive alone: the archive read from `archive_fd` (from its
// start) into the empty folder `folder`, under the same checks and limits; on failure the folder
// may hold part of it (only when the failure came from writing: what the check of the whole
// archive refuses leaves it empty).
std::expected<void, std::string> unpack_archive(int folder, int archive_fd, const ArchiveLimits& limits = {});
// Removes what killed downloads and installs left in `<root>/versions` (".incoming-*"): the
// staging folders no process holds. At the app's start, before a download of its own can begin.
void remove_stale_incoming(const std::string& root);

// Test seam, never set by the program: before each step of the switch to a new version (the
// rename of the unpacked folder into place, the new `current` link) the install asks the hook,
// and a non-zero errno makes that step fail with it.
enum class SwitchStep : std::uint8_t { Rename, Link };
using SwitchFault = int (*)(SwitchStep step);
void set_switch_fault(SwitchFault hook);

// A version text that may name a folder: [0-9A-Za-z.+-]{1,64}, not "." or "..".
bool is_folder_version(std::string_view version);

struct LinuxPluginOptions {
  std::string endpoint;  // with "{{target}}"
  std::string target;
  std::string pubkey;  // Base64 of the minisign public-key file
  bool require_signed_version = true;
  std::string running;  // this program's version
  std::chrono::milliseconds check_timeout{30000};
  // Tests only; configuration never reaches these.
  std::string ca_file;
  std::optional<std::chrono::milliseconds> download_timeout;  // in place of the release's
  std::optional<std::string> root;                            // in place of the running layout's
  std::optional<LowSpeed> low_speed;                          // in place of 1 KiB/s over 30 s
  std::optional<std::chrono::milliseconds> start_check;       // in place of 60 s
};
// Fails with "the update public key is not valid" for a key of any other shape, and when the
// settings do not require the signed version.
std::expected<std::unique_ptr<Plugin>, std::string> build_linux_plugin(const LinuxPluginOptions& options);
// The plugin's options from the updater settings of the built-in configuration.
LinuxPluginOptions plugin_options(const nlohmann::ordered_json& plugin_settings, std::string target,
                                  std::string running);
PluginBuilder linux_builder(LinuxPluginOptions options);

}  // namespace updater
