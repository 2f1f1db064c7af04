// The driver's command reference (talvenmir-ipc --commands): for every command a request line
// that runs as written and the answer it gets. The entries are a walk through the app in one
// driver, each after the ones before it, so that every line meets what it needs; ipc_driver_test
// runs them all from the printed text and holds each answer to its sample's keys and types, and
// command_reference_gaps holds the entries against the command tables.
#include "lib/command_reference.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "config/context.h"
#include "lib.h"
#include "shell/plugins.h"

namespace lib {
namespace {

// What a successful line answers: {"json": ...}, raw bytes as {"raw": base64}, or the shell's
// refusal {"ok": false, "error": ...}.
enum class Answer { Json, Raw, Refused };

struct Entry {
  std::string_view name;
  // Lines run just before the request: what it needs (a dialog's answer, a scene, a bound task).
  std::array<std::string_view, 2> first;
  // The request's members after "cmd", as JSON text.
  std::string_view request;
  Answer kind;
  // The sample answer, JSON text; @VERSION@ stands for this build's version.
  std::string_view answer;
  std::string_view note;
};

constexpr std::string_view kPreamble =
    R"(talvenmir-ipc reads one JSON request a line and answers each with one line:
  request: {"id": ANY, "cmd": NAME, "args": {...}}   ("window" defaults to "main")
  answer:  {"id", "ok": true, "json": ANSWER}, {"id", "ok": true, "raw": BASE64} for bytes,
           or {"id", "ok": false, "error": {"code", "message"} or a text}
Control lines ({"dialog": ...}, {"desktop": ...}, {"deepLink": ...}, {"log": true}) are in the README.

The lines below run as written, in this order, on one driver started with
--data DATA --home HOME (absolute paths; DATA a folder of its own, so the app's own data on this
computer is left alone) once HOME holds what they use:
  mkdir -p HOME/proj HOME/docs && printf 'hello world\n' > HOME/proj/notes.txt
In the lines, write HOME's path for <home>, and the "grantId" that pick_folder answers for
<grant>. An entry's "first:" lines give it what it needs: run them just before its line (a
control line answers {"ok": true}). Each answer has the keys and types of the sample shown;
ids, sizes and times differ.
)";

// clang-format off
constexpr auto kEntries = std::to_array<Entry>({
    {"device_id",
     {},
     R"("args": {})",
     Answer::Json,
     R"("286fd70159b2e0e0e05c9de4dc54947d")",
     R"(the same on every start with this --data)"},
    {"pick_folder",
     {R"({"dialog": {"folder": "<home>/proj"}})"},
     R"("args": {})",
     Answer::Json,
     R"({"grantId": "34fe60fc57c5dd3a18ca1ef835da9689", "name": "proj", "pathHint": "~/proj", "fileCount": 1, "totalBytes": 12, "countedAll": true, "subfolderCount": 0, "skippedSensitive": 0})",
     R"(its "grantId" is <grant> in the lines below; "start": "/abs" (optional) opens the dialog there; null when the dialog is cancelled ({"dialog": {"folder": null}}))"},
    {"folder_info",
     {},
     R"("args": {"grantId": "<grant>"})",
     Answer::Json,
     R"({"name": "proj", "available": true})",
     ""},
    {"list_grants",
     {},
     R"("args": {})",
     Answer::Json,
     R"([{"grantId": "34fe60fc57c5dd3a18ca1ef835da9689", "name": "proj", "pathHint": "~/proj", "available": true}])",
     ""},
    {"grant_overlap",
     {},
     R"("args": {"grantId": "<grant>", "others": []})",
     Answer::Json,
     R"(null)",
     R"({"grantId", "relation": "inside" | "contains" | "same"} when a folder of "others" (grant ids) lies inside this one, holds it or is it)"},
    {"stat",
     {},
     R"("args": {"grantId": "<grant>", "path": "notes.txt"})",
     Answer::Json,
     R"({"kind": "file", "size": 12, "modifiedMs": 1797492976760})",
     R"(null when nothing is there)"},
    {"list",
     {},
     R"("args": {"grantId": "<grant>", "path": "", "depth": 2})",
     Answer::Json,
     R"({"entries": [{"path": "notes.txt", "dir": false, "size": 12, "modifiedMs": 1797492976760}], "total": 1, "ceiling": false, "skippedSensitive": 0})",
     ""},
    {"read_text",
     {},
     R"("args": {"grantId": "<grant>", "path": "notes.txt", "offset": 0, "max": 1000})",
     Answer::Json,
     R"({"text": "hello world\n", "start": 0, "end": 12, "total": 12, "size": 12})",
     ""},
    {"read_bytes",
     {},
     R"("args": {"grantId": "<grant>", "path": "notes.txt", "max": 1000})",
     Answer::Raw,
     R"("aGVsbG8gd29ybGQK")",
     R"(the bytes as a raw answer: base64 in "raw", in place of "json")"},
    {"search",
     {},
     R"("args": {"grantId": "<grant>", "query": "hello", "glob": "*.txt"})",
     Answer::Json,
     R"({"hits": ["notes.txt:1: hello world"], "more": false, "skippedDocs": 0, "skippedSensitive": 0, "docPaths": []})",
     R"("glob" is optional)"},
    {"open",
     {},
     R"("args": {"grantId": "<grant>", "path": "notes.txt"})",
     Answer::Json,
     R"(null)",
     R"(the file opens in its default app; the log shows {"open": path})"},
    {"reveal",
     {},
     R"("args": {"grantId": "<grant>", "path": "notes.txt"})",
     Answer::Json,
     R"(null)",
     R"(the file manager shows the file; the log shows {"reveal": path})"},
    {"bind_roots",
     {},
     R"("args": {"taskId": "t1", "roots": [{"grantId": "<grant>", "label": "proj", "right": "edit"}]})",
     Answer::Json,
     R"(null)",
     R"(the task's folders (at most 5), each "edit" or "read_only"; a task id is the page's own (1 to 80 of A-Z a-z 0-9 - _))"},
    {"write_text",
     {},
     R"("args": {"grantId": "<grant>", "taskId": "t1", "path": "todo.txt", "content": "buy milk\n"})",
     Answer::Json,
     R"({"replaced": false, "bytes": 9})",
     R"(a task with folders bound (bind_roots) writes only in those bound with "edit"; a task with none bound writes in any granted folder, and from its first change on only in that one)"},
    {"write_bytes",
     {},
     R"("raw": "AQID", "headers": {"x-talven-args": "{\"grantId\": \"<grant>\", \"taskId\": \"t1\", \"path\": \"b.bin\"}"})",
     Answer::Json,
     R"({"replaced": false, "bytes": 3})",
     R"(the content is the raw body ("raw": base64), the arguments the header x-talven-args: JSON, which a page percent-encodes (text without "%" reads as it is))"},
    {"edit_text",
     {},
     R"("args": {"grantId": "<grant>", "taskId": "t1", "path": "todo.txt", "old": "milk", "new": "bread"})",
     Answer::Json,
     R"({"replaced": true, "bytes": 10})",
     ""},
    {"copy_file",
     {},
     R"("args": {"taskId": "t1", "fromGrantId": "<grant>", "from": "todo.txt", "toGrantId": "<grant>", "to": "copy.txt"})",
     Answer::Json,
     R"({"replaced": false, "bytes": 10})",
     ""},
    {"move_file",
     {},
     R"("args": {"grantId": "<grant>", "taskId": "t1", "from": "copy.txt", "to": "done.txt"})",
     Answer::Json,
     R"(null)",
     R"("toGrantId" (optional) must name the same folder)"},
    {"trash",
     {},
     R"("args": {"grantId": "<grant>", "taskId": "t1", "path": "done.txt"})",
     Answer::Json,
     R"(null)",
     R"(into the home's Trash, HOME/.local/share/Trash)"},
    {"snapshot",
     {},
     R"("args": {"grantId": "<grant>", "taskId": "t1", "path": "notes.txt"})",
     Answer::Json,
     R"({"key": "647f6d951957cf63ecdf27c32b3a9162", "bytes": 12})",
     R"(null when there is no file)"},
    {"journal",
     {},
     R"("args": {"taskId": "t1"})",
     Answer::Json,
     R"({"createdFiles": ["proj/todo.txt", "proj/b.bin", "proj/copy.txt"], "replacedFiles": ["proj/todo.txt"], "movedFiles": [{"from": "proj/copy.txt", "to": "proj/done.txt"}], "createdFolders": [], "trashedFiles": ["proj/done.txt"], "undone": false, "withoutCopy": [], "snapshotBytes": 21})",
     R"(paths start with the folder's label in the task; null for a task without a journal)"},
    {"undo",
     {},
     R"("args": {"taskId": "t1"})",
     Answer::Json,
     R"({"restored": 3, "removedFiles": 3, "removedFolders": 0, "left": []})",
     R"("left": [{"path", "reason"}] for what could not be put back)"},
    {"forget_task",
     {},
     R"("args": {"taskId": "t1"})",
     Answer::Json,
     R"(null)",
     ""},
    {"request_folder",
     {R"({"id": 0, "cmd": "bind_roots", "args": {"taskId": "t2", "roots": [{"grantId": "<grant>", "label": "proj", "right": "read_only"}]}})",
      R"({"dialog": {"message": true}})"},
     R"("args": {"taskId": "t2", "path": "<home>/docs", "access": "read", "text": {"title": "Add a folder", "readBody": "Let the chat read this folder?", "editBody": "Let the chat change this folder?", "allow": "Allow", "decline": "Decline"}})",
     Answer::Json,
     R"({"granted": true, "grantId": "5a0c6ed8a1c6d42fa1a5e4dc20d8e8c4", "name": "docs"})",
     R"(the task must have folders bound first (bind_roots); with "path" the user confirms in a message dialog, without it picks in the folder dialog ({"dialog": {"folder": ...}}); "access": "read" | "edit"; declined: {"granted": false, "grantId": null, "name": null})"},
    {"save_file",
     {R"({"dialog": {"save": "<home>/report.txt"}})"},
     R"("raw": "aGVsbG8K", "headers": {"x-talven-args": "{\"name\": \"report.txt\"}"})",
     Answer::Json,
     R"({"saved": true})",
     R"(the content is the raw body, {"name"} the header x-talven-args (as write_bytes); {"saved": false} when the dialog is cancelled)"},
    {"open_external",
     {},
     R"("args": {"url": "https://talvenmir.eu/pricing"})",
     Answer::Json,
     R"(null)",
     R"(only the service's own pages open; the log shows {"browser": url})"},
    {"title_bar_theme",
     {},
     R"("args": {"dark": true})",
     Answer::Refused,
     R"("Command title_bar_theme not allowed by ACL")",
     R"(no page may call it)"},
    {"schedule_bind",
     {},
     R"("args": {"scheduleId": "0f8fad5b-d9cb-469f-a165-70867728950e", "grantIds": ["<grant>"]})",
     Answer::Json,
     R"(null)",
     ""},
    {"schedule_check",
     {},
     R"("args": {"scheduleId": "0f8fad5b-d9cb-469f-a165-70867728950e", "grantIds": ["<grant>"]})",
     Answer::Json,
     R"(true)",
     R"(whether the schedule's folders are still these)"},
    {"schedule_forget",
     {},
     R"("args": {"scheduleId": "0f8fad5b-d9cb-469f-a165-70867728950e"})",
     Answer::Json,
     R"(null)",
     ""},
    {"forget_grant",
     {},
     R"("args": {"grantId": "<grant>"})",
     Answer::Json,
     R"(null)",
     R"(the folder is no longer granted: <grant> names nothing from here on)"},
    {"sign_in_begin",
     {},
     R"("args": {})",
     Answer::Json,
     R"(null)",
     R"(the browser opens the sign-in page; the log shows {"browser": address}, whose "state" the link back carries)"},
    {"sign_in_take",
     {},
     R"("args": {})",
     Answer::Json,
     R"(null)",
     R"({"code", "verifier"} once the link talvenmir://sign-in?state=STATE&code=CODE has come ({"deepLink": ["talvenmir://sign-in?..."]}); null before)"},
    {"sign_in_cancel",
     {},
     R"("args": {})",
     Answer::Json,
     R"(null)",
     ""},
    {"session_set",
     {},
     R"("args": {"token": "tok-123"})",
     Answer::Json,
     R"(null)",
     R"(in the keyring; the driver keeps it in memory)"},
    {"session_get",
     {},
     R"("args": {})",
     Answer::Json,
     R"("tok-123")",
     R"(null when the keyring holds none)"},
    {"session_clear",
     {},
     R"("args": {})",
     Answer::Json,
     R"(null)",
     ""},
    {"computer_status",
     {},
     R"("args": {})",
     Answer::Json,
     R"({"supported": true, "reason": null, "os": "linux", "accessibility": true, "screenRecording": true, "enabled": false, "mode": "auto", "always": [], "blockedGroups": ["terminals", "developerTools", "passwords", "systemSettings", "installers", "money", "browsers", "remoteControl", "talvenmir"], "running": false})",
     R"(on the driver, the simulated desktop)"},
    {"computer_set",
     {},
     R"("args": {"enabled": true, "mode": "ask"})",
     Answer::Json,
     R"({"supported": true, "reason": null, "os": "linux", "accessibility": true, "screenRecording": true, "enabled": true, "mode": "ask", "always": [], "blockedGroups": ["terminals", "developerTools", "passwords", "systemSettings", "installers", "money", "browsers", "remoteControl", "talvenmir"], "running": false})",
     R"(the status, as computer_status answers it; both keys optional; "mode": "ask" | "auto" | "allow")"},
    {"computer_request",
     {},
     R"("args": {"kind": "accessibility"})",
     Answer::Json,
     R"({"supported": true, "reason": null, "os": "linux", "accessibility": true, "screenRecording": true, "enabled": true, "mode": "ask", "always": [], "blockedGroups": ["terminals", "developerTools", "passwords", "systemSettings", "installers", "money", "browsers", "remoteControl", "talvenmir"], "running": false})",
     R"(the status; "kind": "accessibility" | "screen_recording")"},
    {"computer_open_settings",
     {},
     R"("args": {"kind": "accessibility"})",
     Answer::Json,
     R"(null)",
     R"(the desktop's accessibility settings; the log shows {"settings": "accessibility"}; "screen_recording" answers "io" (X11 has no such setting))"},
    {"computer_allow",
     {R"({"desktop": {"scene": {"profile": "linux", "displays": [{"id": 1, "x": 0, "y": 0, "width": 1280, "height": 800}], "apps": [{"pid": 100, "id": "eu.talvenmir.desktop", "name": "Talvenmir"}, {"pid": 200, "id": "org.gnome.TextEditor", "name": "Text Editor"}], "front": 200, "windows": [{"number": 1, "pid": 200, "title": "notes.txt", "x": 100, "y": 100, "width": 800, "height": 600}], "permissions": {"accessibility": true, "screenRecording": true}}}})"},
     R"("args": {"app": {"id": "org.gnome.TextEditor", "name": "Text Editor"}, "always": true})",
     Answer::Json,
     R"(null)",
     R"(the app must be running: on the driver, an app of the simulated desktop's scene (the "desktop" line); "always" saves it for later tasks)"},
    {"computer_candidates",
     {},
     R"("args": {})",
     Answer::Json,
     R"({"previous": {"id": "org.gnome.TextEditor", "name": "Text Editor", "blocked": null, "always": true}, "alwaysRunning": [{"id": "org.gnome.TextEditor", "name": "Text Editor", "blocked": null, "always": true}]})",
     R"("previous": the app in front (null when none), "alwaysRunning": the saved apps that run)"},
    {"computer_decline",
     {},
     R"("args": {"id": "org.gnome.Calculator"})",
     Answer::Json,
     R"(null)",
     R"(recorded for the running task only)"},
    {"computer_revoke",
     {},
     R"("args": {"id": "org.gnome.TextEditor"})",
     Answer::Json,
     R"({"supported": true, "reason": null, "os": "linux", "accessibility": true, "screenRecording": true, "enabled": true, "mode": "ask", "always": [], "blockedGroups": ["terminals", "developerTools", "passwords", "systemSettings", "installers", "money", "browsers", "remoteControl", "talvenmir"], "running": false})",
     R"(the status, without the app among "always")"},
    {"computer_begin",
     {},
     R"("args": {"apps": [{"id": "org.gnome.TextEditor", "name": "Text Editor"}], "words": {"using": "Talvenmir is using Text Editor", "takeOver": "Take over", "giveBack": "Give back", "stop": "Stop", "hint": "Press Esc twice to stop", "paused": "Paused"}})",
     Answer::Json,
     R"({"width": 1280, "height": 800})",
     R"(the screenshot size; needs computer use enabled (computer_set) and the apps running (the scene above); the log shows the bar and frame windows)"},
    {"computer_act",
     {},
     R"("args": {"callId": "c1", "name": "screenshot", "arguments": "{}", "ask": false})",
     Answer::Json,
     R"({"status": "ok", "code": null, "content": "Done. The screenshot shows only the apps allowed for this task (Text Editor); everything else is blank.", "actionClass": "look", "app": {"id": "org.gnome.TextEditor", "name": "Text Editor", "blocked": null, "always": false}, "image": "/9j/4AAQSkZJRgABAQAAAQABAAD", "label": null, "typed": null, "logKind": "app", "token": null})",
     R"("image": a JPEG in base64; "approval" and "serverClass" are optional; "status": "ok" | "refused" | "never" | "needs_approval" (with a "token") | "needs_app" | "error")"},
    {"computer_events",
     {},
     R"("args": {})",
     Answer::Json,
     R"({"active": true, "paused": false, "byUser": false, "stop": false, "resumes": 0, "front": null})",
     R"("front": the app in front when it is not one of the task's)"},
    {"computer_bar_state",
     {},
     R"("window": "computer-bar", "args": {})",
     Answer::Json,
     R"({"words": {"using": "Talvenmir is using Text Editor", "takeOver": "Take over", "giveBack": "Give back", "stop": "Stop", "hint": "Press Esc twice to stop", "paused": "Paused"}, "app": "Text Editor", "paused": false, "active": true})",
     R"(the control bar's window calls it)"},
    {"computer_bar",
     {},
     R"("window": "computer-bar", "args": {"action": "take_over"})",
     Answer::Json,
     R"(null)",
     R"("action": "take_over" | "give_back" | "refocus" | "stop"; the control bar's window calls it)"},
    {"computer_control",
     {},
     R"("args": {"action": "give_back"})",
     Answer::Json,
     R"(null)",
     R"(computer_bar for the main window)"},
    {"computer_end",
     {},
     R"("args": {})",
     Answer::Json,
     R"(null)",
     ""},
    {"computer_restart",
     {},
     R"("args": {})",
     Answer::Json,
     R"(null)",
     R"(the app ends and starts again, and the call is never answered; "busy" while a task uses the computer; the driver only records the restart ({"restart": true} in the log), answers null and goes on)"},
    {"update_state",
     {},
     R"("args": {})",
     Answer::Json,
     R"({"channel": "server", "phase": "idle", "version": null, "percent": null, "running": "@VERSION@", "checked": false, "error": null})",
     R"("running": this build's version)"},
    {"update_check",
     {},
     R"("args": {})",
     Answer::Json,
     R"({"channel": "server", "phase": "idle", "version": null, "percent": null, "running": "@VERSION@", "checked": false, "error": {"step": "check", "message": "The update server could not be reached."}})",
     R"(the status; "phase": "available" and "version" when a newer release is out; "error" says why a check did not finish (here the update server could not be reached). This asks the real update host over the network; a test build's driver takes --update-feed URL to ask a feed on this computer instead)"},
    {"update_download",
     {},
     R"("args": {})",
     Answer::Json,
     R"({"channel": "server", "phase": "idle", "version": null, "percent": null, "running": "@VERSION@", "checked": false, "error": {"step": "check", "message": "The update server could not be reached."}})",
     R"(the status; "phase": "downloading" once a release is on offer)"},
    {"update_install",
     {},
     R"("args": {})",
     Answer::Json,
     R"({"channel": "server", "phase": "idle", "version": null, "percent": null, "running": "@VERSION@", "checked": false, "error": {"step": "check", "message": "The update server could not be reached."}})",
     R"(the status when nothing can be installed; otherwise the app restarts into the new version (the driver records the restart and answers the status))"},
    {"plugin:notification|is_permission_granted",
     {},
     R"("args": {})",
     Answer::Json,
     R"(true)",
     ""},
    {"plugin:notification|request_permission",
     {},
     R"("args": {})",
     Answer::Json,
     R"("granted")",
     ""},
    {"plugin:notification|notify",
     {},
     R"("args": {"options": {"title": "Done", "body": "The report is saved."}})",
     Answer::Json,
     R"(null)",
     R"(the log shows {"notify": {"title", "body"}})"},
    {"plugin:window|internal_toggle_maximize",
     {},
     R"("args": {})",
     Answer::Json,
     R"(null)",
     R"(the calling window; the log shows its windowOp)"},
    {"plugin:window|start_dragging",
     {},
     R"("args": {})",
     Answer::Json,
     R"(null)",
     R"(the calling window; the log shows its windowOp)"},
});
// clang-format on

const Entry* entry(std::string_view name) {
  auto it = std::ranges::find(kEntries, name, &Entry::name);
  return it == kEntries.end() ? nullptr : &*it;
}

// Every command a page can reach: the dispatcher's table, then the shell's own.
const shell::Command* any_command(std::string_view name) {
  if (const shell::Command* c = find_command(name)) return c;
  return shell::find_plugin_command(name);
}

std::string with_version(std::string_view sample) {
  std::string out(sample);
  constexpr std::string_view kVersion = "@VERSION@";
  if (auto at = out.find(kVersion); at != std::string::npos) out.replace(at, kVersion.size(), config::version_text);
  return out;
}

void print(std::string& out, std::string_view name, const shell::Command* c, const Entry* e) {
  const std::string_view window = c ? config::window_label(c->window) : std::string_view();
  out += "\n";
  out += name;
  out += window.empty() ? std::string("  (no page may call it)") : "  (window \"" + std::string(window) + "\")";
  out += "\n";
  if (!e) {
    out += "  ?\n";
    return;
  }
  for (std::string_view f : e->first) {
    if (f.empty()) continue;
    out += "  first:  ";
    out += f;
    out += "\n";
  }
  out += "  line:   {\"id\": 1, \"cmd\": \"";
  out += name;
  out += "\", ";
  out += e->request;
  out += "}\n";
  out += e->kind == Answer::Json ? "  answer: " : e->kind == Answer::Raw ? "  raw:    " : "  error:  ";
  out += with_version(e->answer);
  out += "\n";
  if (!e->note.empty()) {
    out += "  note:   ";
    out += e->note;
    out += "\n";
  }
}

}  // namespace

std::string command_reference() {
  std::string out(kPreamble);
  for (const Entry& e : kEntries) print(out, e.name, any_command(e.name), &e);
  // A command without an entry still shows, marked, rather than being left out.
  for (const shell::Command& c : commands())
    if (!entry(c.name)) print(out, c.name, &c, nullptr);
  for (const shell::Command& c : shell::kPluginCommands)
    if (!entry(c.name)) print(out, c.name, &c, nullptr);
  return out;
}

std::vector<std::string> command_reference_gaps() {
  std::vector<std::string> gaps;
  for (const shell::Command& c : commands())
    if (!entry(c.name)) gaps.push_back("no entry for " + std::string(c.name));
  for (const shell::Command& c : shell::kPluginCommands)
    if (!entry(c.name)) gaps.push_back("no entry for " + std::string(c.name));
  for (const Entry& e : kEntries)
    if (!any_command(e.name)) gaps.push_back("no command " + std::string(e.name));
  return gaps;
}

}  // namespace lib
