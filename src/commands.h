// Command wrappers: read the arguments, take the managed state, run the body off the async
// workers and answer the call.
#pragma once

#include <type_traits>
#include <utility>

#include "errors.h"
#include "shell/app.h"
#include "shell/args.h"
#include "shell/blocking.h"
#include "shell/ipc.h"

namespace commands {

using shell::run_blocking;

// ---- grant commands ------------------------------------------------------------------------------

// folder_info {grantId} -> {name, available}
void folder_info(shell::Request&& req);
// list_grants {} -> [{grantId, name, pathHint, available}]
void list_grants(shell::Request&& req);
// forget_grant {grantId} -> null
void forget_grant(shell::Request&& req);
// grant_overlap {grantId, others} -> {grantId, relation} or null
void grant_overlap(shell::Request&& req);

}  // namespace commands

// ---- sign-in through the browser and the session token -------------------------------------------

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/secrets.h"

namespace commands {

// The sign-in in progress: state (22 characters) and code verifier (43 characters).
struct PendingSignIn {
  std::string state;
  std::string verifier;
};

// A sign-in whose link has come back and which the page has not taken yet.
struct SignInResult {
  std::string code;
  std::string verifier;
};

// Managed state "signIn": one lock over the pending and the finished sign-in, never both
// filled. Nothing of it is stored on disk.
class SignIn {
 public:
  using Random = std::function<bool(void* buf, std::size_t len)>;
  // The random source is a seam for tests; it is the system's (getentropy) otherwise.
  explicit SignIn(Random random = {});

  bool random(void* buf, std::size_t len) const;
  // Replaces the pending sign-in (an earlier one can no longer be matched) and drops an
  // untaken result.
  void begin(PendingSignIn pending);
  // When a sign-in is pending and `state` equals its state, moves it to finished with `code`.
  // The states are compared in constant time.
  bool finish(std::string_view state, std::string_view code);
  std::optional<SignInResult> take();
  void cancel();

 private:
  Random random_;
  mutable std::mutex mu_;
  std::optional<PendingSignIn> pending_;
  std::optional<SignInResult> finished_;
};

// RFC 4648 base64url without "=" padding: n bytes give ceil(4n/3) characters.
std::string base64url_nopad(std::span<const std::uint8_t> bytes);

// sign_in_begin {} -> null: opens the web app's sign-in page in the browser with a fresh PKCE
// challenge (S256) and state.
void sign_in_begin(shell::Request&& req);
// sign_in_take {} -> {code, verifier} once after a matching link, else null.
void sign_in_take(shell::Request&& req);
// sign_in_cancel {} -> null.
void sign_in_cancel(shell::Request&& req);

// Accepts one link talvenmir://sign-in?state=...&code=... for the pending sign-in, or ignores
// it without a word. On acceptance window "main" comes to the front.
void accept_sign_in_link(const shell::AppHandle& app, SignIn& sign_in, std::string_view link);

// The Secret Service item of the session token: service "eu.talvenmir.desktop", account "session".
[[nodiscard]] Result<std::unique_ptr<shell::SecretItem>> session_secret_item(shell::SecretStore& store);
// The stored token, or no value when there is no item.
[[nodiscard]] Result<std::optional<std::string>> read_session_token(shell::SecretStore& store);
[[nodiscard]] Result<void> write_session_token(shell::SecretStore& store, std::string_view token);
// A missing item counts as removed.
[[nodiscard]] Result<void> delete_session_token(shell::SecretStore& store);
// 1 to 512 bytes, each in 0x21..0x7E.
bool is_session_token(std::string_view token);

// session_get {} -> the token or null.
void session_get(shell::Request&& req);
// session_set {token} -> null.
void session_set(shell::Request&& req);
// session_clear {} -> null.
void session_clear(shell::Request&& req);

}  // namespace commands

// ---- links -----------------------------------------------------------------------------------

#include "util/url.h"

namespace commands {

// One of the service's own web pages: https, no port (443 counts as none), no user name or
// password, and the host exactly the web app's host or the service's main web host.
bool is_own_web_page(const url::Url& url);
// The address parsed, when it is one of those pages; "bad_url" when it is no link at all,
// "not_allowed" when it is someone else's.
[[nodiscard]] Result<url::Url> own_web_page(std::string_view address);
// Opens the address in the desktop's default browser; main thread only, no outcome reported.
void open_in_browser(shell::Platform& platform, const std::string& url);
// Queues open_in_browser with the address on the main thread; false when it cannot be queued.
bool open_in_browser_on_main(shell::Platform& platform, std::string url);

// open_external {url} -> null: opens one of the service's own web pages in the browser.
void open_external(shell::Request&& req);
// title_bar_theme {dark} -> null: changes nothing on this desktop.
void title_bar_theme(shell::Request&& req);

}  // namespace commands

// ---- task roots and writing files ------------------------------------------------------------------

#include <expected>
#include <vector>

#include "confine.h"
#include "fsops.h"

namespace commands {

// The largest body write_bytes takes.
inline constexpr std::uint64_t kWriteBytesLimit = 67'108'864;  // 64 MiB
// The request header that carries the arguments of the raw-body commands.
inline constexpr std::string_view kArgsHeader = "x-talven-args";

// The variant named exactly "edit" or "read_only".
std::optional<AccessRight> match_access_right_variant(std::string_view name);
// An AccessRight argument: the variant's name, or an object whose one key names it with null as
// its value. The reason of the rejection otherwise.
std::expected<AccessRight, std::string> read_access_right_value(const jsonx::Json& value);

// {"replaced": bool, "bytes": n}, in that order.
jsonx::Json serialize_write_result(const fsops::WriteResult& result);

// The arguments header of a raw-body command. Percent-decoding: "%XX" (hex digits of either
// case) gives that byte, every other byte is kept ("+" stays "+"); a short or non-hex escape, or
// a result that is not UTF-8, fails.
std::optional<std::string> percent_decode_args(std::string_view value);
// Reads the decoded text as a record of string fields: one JSON document (white space around it
// allowed), an object in which each field appears once (other keys ignored, whatever they hold)
// or an array of exactly the field values in order. The values in field order, or nullopt.
std::optional<std::vector<std::string>> parse_header_record(std::string_view decoded,
                                                            std::span<const std::string_view> fields);
// The whole header step: looked up in any letter case, every byte TAB or 0x20-0x7E, decoded,
// and read as the record. nullopt for any fault, which the command answers as one error.
std::optional<std::vector<std::string>> read_args_header(const shell::Headers& headers,
                                                         std::span<const std::string_view> fields);

struct WriteBytesArgs {
  std::string grant_id;
  std::string task_id;
  std::string path;
};
std::optional<WriteBytesArgs> parse_write_bytes_args(std::string_view decoded);

// bind_roots {taskId, roots: [{grantId, label, right}]} -> null
void bind_roots(shell::Request&& req);
// write_text {grantId, taskId, path, content} -> {replaced, bytes}
void write_text(shell::Request&& req);
// write_bytes: the content as the raw body, {grantId, taskId, path} in "x-talven-args"
// -> {replaced, bytes}
void write_bytes(shell::Request&& req);

}  // namespace commands

// ---- reading commands ------------------------------------------------------------------------

namespace commands {

// stat {grantId, path} -> {kind, size, modifiedMs} or null when the path does not exist.
void stat(shell::Request&& req);
// list {grantId, path, depth} -> {entries [{path, dir, size, modifiedMs}], total, ceiling, skippedSensitive}
void list(shell::Request&& req);
// read_text {grantId, path, offset, max} -> {text, start, end, total, size}
void read_text(shell::Request&& req);
// read_bytes {grantId, path, max} -> the file's bytes as a raw answer.
void read_bytes(shell::Request&& req);
// search {grantId, query, glob?} -> {hits, more, skippedDocs, skippedSensitive, docPaths}
void search(shell::Request&& req);

}  // namespace commands

// ---- folders through dialogs, open and reveal, save_file, the schedules' folders -----------------

#include "confine.h"
#include "savefile.h"

namespace commands {

// pick_folder {start?} -> {grantId, name, pathHint, fileCount, totalBytes, countedAll,
// subfolderCount, skippedSensitive}, or null when the user cancels.
void pick_folder(shell::Request&& req);
// request_folder {taskId, path?, access, text: {title, readBody, editBody, allow, decline}}
// -> {granted, grantId, name}
void request_folder(shell::Request&& req);
// The text argument of request_folder: an object of exactly the five string keys, or an array of
// the five strings in order. The rejection text otherwise.
std::expected<confine::FolderRequestText, std::string> read_folder_request_text(const shell::Request& req);

// open {grantId, path} -> null once the file is queued to open in its default app.
void open(shell::Request&& req);
// reveal {grantId, path} -> null once the entry is queued to show in the file manager.
void reveal(shell::Request&& req);
// Queue the desktop's default-app launch, or the file manager showing the entry; false when the
// main thread takes no more tasks. What happens then is never reported.
bool open_on_main_thread(shell::Platform& platform, std::string path);
bool reveal_on_main_thread(shell::Platform& platform, std::string path);

// save_file: the content as the raw body, {name} in "x-talven-args" -> {saved}
void save_file(shell::Request&& req);
// {name} from the decoded header text, by the rules of the header records.
std::optional<std::string> parse_save_file_args(std::string_view decoded);

// Answered in the dispatcher's call.
// schedule_bind {scheduleId, grantIds} -> null
void schedule_bind(shell::Request&& req);
// schedule_check {scheduleId, grantIds} -> true or false
void schedule_check(shell::Request&& req);
// schedule_forget {scheduleId} -> null
void schedule_forget(shell::Request&& req);

}  // namespace commands

// ---- edit, copy, move and trash ------------------------------------------------------------------

namespace commands {

// edit_text {grantId, taskId, path, old, new} -> {replaced, bytes}
void edit_text(shell::Request&& req);
// copy_file {taskId, fromGrantId, from, toGrantId, to} -> {replaced, bytes}
void copy_file(shell::Request&& req);
// move_file {grantId, taskId, from, to, toGrantId?} -> null
void move_file(shell::Request&& req);
// trash {grantId, taskId, path} -> null
void trash(shell::Request&& req);

}  // namespace commands

// ---- journal, undo, forget_task and snapshot ---------------------------------------------------

namespace commands {

// {"restored", "removedFiles", "removedFolders", "left": [{"path", "reason"}]}, in that order.
jsonx::Json serialize_undo_report(const fsops::UndoReport& report);
// {"createdFiles", "replacedFiles", "movedFiles": [{"from", "to"}], "createdFolders",
// "trashedFiles", "undone", "withoutCopy", "snapshotBytes"}, in that order.
jsonx::Json serialize_journal_summary(const fsops::JournalSummary& summary);
// {"key", "bytes"}
jsonx::Json serialize_snapshot_result(const fsops::SnapshotResult& result);

// journal {taskId} -> the summary, or null
void journal(shell::Request&& req);
// undo {taskId} -> {restored, removedFiles, removedFolders, left}
void undo(shell::Request&& req);
// forget_task {taskId} -> null
void forget_task(shell::Request&& req);
// snapshot {grantId, taskId, path} -> {key, bytes}, or null
void snapshot(shell::Request&& req);

}  // namespace commands
