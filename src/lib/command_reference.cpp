// The driver's command reference. The entries are written by hand; command_reference_gaps
// holds them against the dispatcher's table, and a test fails on any gap.
#include "lib/command_reference.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "config/context.h"
#include "lib.h"

namespace lib {
namespace {

struct Entry {
  std::string_view name;
  std::string_view args;    // G: a grant id (pick_folder's answer), T: a task id of the page's own
  std::string_view answer;  // the "json" of an answer that succeeded
};

// clang-format off
constexpr auto kEntries = std::to_array<Entry>({
    {"stat",
     "{\"grantId\": G, \"path\": \"notes.txt\"}",
     "{\"kind\": \"file\", \"size\": 12, \"modifiedMs\": 1797492976760} (null when nothing is there)"},
    {"list",
     "{\"grantId\": G, \"path\": \"\", \"depth\": 2}",
     "{\"entries\": [{\"path\": \"notes.txt\", \"dir\": false, \"size\": 12, \"modifiedMs\": 1797492976760}], \"total\": 1, \"ceiling\": false, \"skippedSensitive\": 0}"},
    {"read_text",
     "{\"grantId\": G, \"path\": \"notes.txt\", \"offset\": 0, \"max\": 1000}",
     "{\"text\": \"hello world\\n\", \"start\": 0, \"end\": 12, \"total\": 12, \"size\": 12}"},
    {"read_bytes",
     "{\"grantId\": G, \"path\": \"notes.txt\", \"max\": 1000}",
     "{\"raw\": \"aGVsbG8gd29ybGQK\"} (the bytes, as a raw answer)"},
    {"search",
     "{\"grantId\": G, \"query\": \"hello\", \"glob\": \"*.txt\" (optional)}",
     "{\"hits\": [\"notes.txt:1: hello world\"], \"more\": false, \"skippedDocs\": 0, \"skippedSensitive\": 0, \"docPaths\": []}"},
    {"bind_roots",
     "{\"taskId\": T, \"roots\": [{\"grantId\": G, \"label\": \"proj\", \"right\": \"edit\" | \"read_only\"}]}",
     "null"},
    {"write_text",
     "{\"grantId\": G, \"taskId\": T, \"path\": \"todo.txt\", \"content\": \"buy milk\\n\"}",
     "{\"replaced\": false, \"bytes\": 9}"},
    {"write_bytes",
     "raw body: the bytes; header \"x-talven-args\": percent-encoded {\"grantId\": G, \"taskId\": T, \"path\": \"b.bin\"}",
     "{\"replaced\": false, \"bytes\": 3}"},
    {"edit_text",
     "{\"grantId\": G, \"taskId\": T, \"path\": \"todo.txt\", \"old\": \"milk\", \"new\": \"bread\"}",
     "{\"replaced\": true, \"bytes\": 10}"},
    {"copy_file",
     "{\"taskId\": T, \"fromGrantId\": G, \"from\": \"todo.txt\", \"toGrantId\": G, \"to\": \"copy.txt\"}",
     "{\"replaced\": false, \"bytes\": 10}"},
    {"move_file",
     "{\"grantId\": G, \"taskId\": T, \"from\": \"copy.txt\", \"to\": \"done.txt\", \"toGrantId\": G (optional)}",
     "null"},
    {"trash",
     "{\"grantId\": G, \"taskId\": T, \"path\": \"done.txt\"}",
     "null"},
    {"journal",
     "{\"taskId\": T}",
     "{\"createdFiles\": [\"todo.txt\"], \"replacedFiles\": [], \"movedFiles\": [{\"from\": \"copy.txt\", \"to\": \"done.txt\"}], \"createdFolders\": [], \"trashedFiles\": [\"done.txt\"], \"undone\": false, \"withoutCopy\": [], \"snapshotBytes\": 21} (null for an unknown task)"},
    {"undo",
     "{\"taskId\": T}",
     "{\"restored\": 3, \"removedFiles\": 3, \"removedFolders\": 0, \"left\": []}"},
    {"snapshot",
     "{\"grantId\": G, \"taskId\": T, \"path\": \"notes.txt\"}",
     "{\"key\": \"647f6d951957cf63ecdf27c32b3a9162\", \"bytes\": 12} (null when there is no file)"},
    {"forget_task",
     "{\"taskId\": T}",
     "null"},
    {"folder_info",
     "{\"grantId\": G}",
     "{\"name\": \"proj\", \"available\": true}"},
    {"list_grants",
     "{}",
     "[{\"grantId\": \"34fe60fc57c5dd3a18ca1ef835da9689\", \"name\": \"proj\", \"pathHint\": \"~/proj\", \"available\": true}]"},
    {"forget_grant",
     "{\"grantId\": G}",
     "null"},
    {"grant_overlap",
     "{\"grantId\": G, \"others\": [\"5a0c...\"]}",
     "null, or {\"grantId\": \"5a0c...\", \"relation\": \"inside\" | \"contains\" | \"same\"}"},
    {"pick_folder",
     "{\"start\": \"/home/me\" (optional)}",
     "{\"grantId\": \"34fe60fc57c5dd3a18ca1ef835da9689\", \"name\": \"proj\", \"pathHint\": \"~/proj\", \"fileCount\": 1, \"totalBytes\": 12, \"countedAll\": true, \"subfolderCount\": 0, \"skippedSensitive\": 0} (null when cancelled)"},
    {"request_folder",
     "{\"taskId\": T, \"path\": \"/home/me/proj\" (optional), \"access\": \"read\" | \"edit\", \"text\": {\"title\", \"readBody\", \"editBody\", \"allow\", \"decline\"}}",
     "{\"granted\": true, \"grantId\": \"34fe...\", \"name\": \"proj\"}"},
    {"open",
     "{\"grantId\": G, \"path\": \"notes.txt\"}",
     "null (the file opens in its default app)"},
    {"reveal",
     "{\"grantId\": G, \"path\": \"notes.txt\"}",
     "null (the file manager shows the file)"},
    {"save_file",
     "raw body: the content; header \"x-talven-args\": percent-encoded {\"name\": \"report.txt\"}",
     "{\"saved\": true}"},
    {"open_external",
     "{\"url\": \"https://talvenmir.eu/pricing\"}",
     "null (the browser opens the service's own page)"},
    {"title_bar_theme",
     "{\"dark\": true}",
     "null (no page may call it)"},
    {"schedule_bind",
     "{\"scheduleId\": \"0f8fad5b-d9cb-469f-a165-70867728950e\", \"grantIds\": [G]}",
     "null"},
    {"schedule_check",
     "{\"scheduleId\": \"0f8fad5b-d9cb-469f-a165-70867728950e\", \"grantIds\": [G]}",
     "true"},
    {"schedule_forget",
     "{\"scheduleId\": \"0f8fad5b-d9cb-469f-a165-70867728950e\"}",
     "null"},
    {"sign_in_begin",
     "{}",
     "null (the browser opens the sign-in page)"},
    {"sign_in_take",
     "{}",
     "{\"code\": \"...\", \"verifier\": \"...\"} once a sign-in link has arrived, else null"},
    {"sign_in_cancel",
     "{}",
     "null"},
    {"session_get",
     "{}",
     "\"tok-123\" (null when the keyring holds none)"},
    {"session_set",
     "{\"token\": \"tok-123\"}",
     "null"},
    {"session_clear",
     "{}",
     "null"},
    {"computer_status",
     "{}",
     "{\"supported\": true, \"reason\": null, \"os\": \"linux\", \"accessibility\": true, \"screenRecording\": true, \"enabled\": false, \"mode\": \"auto\", \"always\": [], \"blockedGroups\": [\"terminals\", ...], \"running\": false}"},
    {"computer_set",
     "{\"enabled\": true (optional), \"mode\": \"ask\" | \"auto\" | \"allow\" (optional)}",
     "the status, as computer_status answers it"},
    {"computer_request",
     "{\"kind\": \"accessibility\" | \"screen_recording\"}",
     "the status, as computer_status answers it"},
    {"computer_open_settings",
     "{\"kind\": \"accessibility\" | \"screen_recording\"}",
     "null"},
    {"computer_restart",
     "{}",
     "none: the app restarts"},
    {"computer_candidates",
     "{}",
     "{\"previous\": null, \"alwaysRunning\": []}"},
    {"computer_allow",
     "{\"app\": {\"id\": \"org.gnome.TextEditor\", \"name\": \"Text Editor\"}, \"always\": true}",
     "the status, as computer_status answers it"},
    {"computer_decline",
     "{\"id\": \"org.gnome.TextEditor\"}",
     "null"},
    {"computer_revoke",
     "{\"id\": \"org.gnome.TextEditor\"}",
     "the status, as computer_status answers it"},
    {"computer_begin",
     "{\"apps\": [{\"id\": \"org.gnome.TextEditor\", \"name\": \"Text Editor\"}], \"words\": {\"using\", \"takeOver\", \"giveBack\", \"stop\", \"hint\", \"paused\"}}",
     "{\"width\": 1280, \"height\": 800} (the screenshot size)"},
    {"computer_end",
     "{}",
     "null"},
    {"computer_act",
     "{\"callId\": \"c1\", \"name\": \"screenshot\", \"arguments\": \"{}\", \"approval\": \"...\" (optional), \"ask\": false, \"serverClass\": \"...\" (optional)}",
     "{\"status\": \"ok\", \"code\": null, \"content\": \"Done. ...\", \"actionClass\": \"look\", \"app\": ..., \"image\": \"<base64 JPEG>\", \"label\": null, \"typed\": ..., \"logKind\": ..., \"token\": ...}"},
    {"computer_events",
     "{}",
     "{\"active\": false, \"paused\": false, \"byUser\": false, \"stop\": false, \"resumes\": 0, \"front\": null}"},
    {"computer_control",
     "{\"action\": \"pause\" | \"resume\" | \"stop\" | ...}",
     "null"},
    {"computer_bar",
     "{\"action\": \"pause\" | \"resume\" | \"stop\" | ...}",
     "null"},
    {"computer_bar_state",
     "{}",
     "{\"words\": {\"using\": \"\", ...}, \"app\": null, \"paused\": false, \"active\": false}"},
    {"update_state",
     "{}",
     "{\"channel\": \"server\", \"phase\": \"idle\", \"version\": null, \"percent\": null, \"running\": \"1.0.31\", \"checked\": false, \"error\": null}"},
    {"update_check",
     "{}",
     "the update status, as update_state answers it (phase \"available\" and \"version\" when a newer release is out)"},
    {"update_download",
     "{}",
     "the update status, as update_state answers it (phase \"downloading\")"},
    {"update_install",
     "{}",
     "the update status when it cannot install; otherwise none: the app restarts into the new version"},
    {"device_id",
     "{}",
     "\"286fd70159b2e0e0e05c9de4dc54947d\""},
});
// clang-format on

const Entry* entry(std::string_view name) {
  auto it = std::ranges::find(kEntries, name, &Entry::name);
  return it == kEntries.end() ? nullptr : &*it;
}

}  // namespace

std::string command_reference() {
  std::string out =
      "Requests: {\"id\": 1, \"cmd\": NAME, \"args\": ARGS}, one a line; G is a grant id (pick_folder's\n"
      "answer), T a task id the page chooses. Answers: {\"id\", \"ok\": true, \"json\": ANSWER}.\n";
  for (const shell::Command& c : commands()) {
    const Entry* e = entry(c.name);
    const std::string_view window = config::window_label(c.window);
    out += "\n";
    out += c.name;
    out += window.empty() ? std::string("  (no page may call it)") : "  (window \"" + std::string(window) + "\")";
    out += "\n  args:   ";
    out += e ? e->args : "?";
    out += "\n  answer: ";
    out += e ? e->answer : "?";
    out += "\n";
  }
  return out;
}

std::vector<std::string> command_reference_gaps() {
  std::vector<std::string> gaps;
  for (const shell::Command& c : commands())
    if (!entry(c.name)) gaps.push_back("no entry for " + std::string(c.name));
  for (const Entry& e : kEntries)
    if (!find_command(e.name)) gaps.push_back("no command " + std::string(e.name));
  return gaps;
}

}  // namespace lib
