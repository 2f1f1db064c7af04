// The simulated desktop: a whole desktop in memory behind the desktop seam, for the tests and the
// headless driver. It has apps, windows, displays and an accessibility tree; it applies the
// input posted to it (pointer, keys and text into the focused text element, programmable chord
// reactions), records every posted event with its virtual time, logs every
// accessibility read, and paints windows in flat colours or small bitmaps for screenshots.
// Faults can be injected: a failing or slow accessibility read, a failing post, a capture that
// times out or answers nothing.
//
// A scene is plain data; tests build one in a few lines:
//   Scene s;
//   s.displays = {{1, {0, 0, 1280, 800}}};
//   s.apps = {{.pid = 101, .id = "com.apple.TextEdit", .name = "TextEdit"}};
//   s.front = 101;
//   s.windows = {{.number = 7, .pid = 101, .title = "Notes", .bounds = {100, 100, 600, 400}}};
//   s.elements = {{.name = "field", .pid = 101, .window = 7, .role = Role::TextField, .value = "hi",
//                  .bounds = Rect{120, 140, 200, 24}, .focused = true}};
//   SimDesktop desk(s, clock);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <variant>
#include <vector>

#include "computer/platform/clock.h"
#include "computer/platform/desktop.h"

namespace computer::sim {

using platform::Canvas;
using platform::Pid;
using platform::ReadFailure;
using platform::Role;
using platform::TextRange;

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// What the capture leaves where nothing is drawn.
inline constexpr Rgb kBlank{0, 0, 0};

// A reference to a scene element by name, as an attribute value.
struct Ref {
  std::string name{};
  bool operator==(const Ref&) const = default;
};
struct Refs {
  std::vector<std::string> names{};
  bool operator==(const Refs&) const = default;
};

// A value of a kind no question takes (null, a number, a rectangle, a value of another type): a
// question that finds it answers NoValue, as the rules read such an answer.
struct Untyped {
  bool operator==(const Untyped&) const = default;
};

struct SimAttr {
  std::variant<Untyped, std::string, bool, Ref, Refs, TextRange, Role> value{};
};

// The questions the desktop answers, one for each of the seam's reads (a text question for each
// kind of text), which key the read log, the faults and the values an element or app is given
// beyond its fields. An app built on a web engine is told by two switches, as on the system the
// scenes model: the desktop asks the second when the first gives no answer.
enum class Question : std::uint8_t {
  FocusedApp,
  FocusedElement,
  ElementAtPoint,
  Role,
  Subrole,
  Title,
  Description,
  Value,
  Help,
  SelectedRange,
  Selected,
  Children,
  Parent,
  Window,
  DefaultButton,
  FocusedWindow,
  MenuBar,
  WebEngine,
  WebEngineFallback,
};

struct SimApp {
  Pid pid = 0;
  std::optional<std::string> id{};    // none: a process without an app identifier
  std::optional<std::string> name{};  // none: the app has no localised name
  std::string exe{};                  // executable path
  std::string bundle{};               // bundle folder
  bool regular = true;
  // Items inside the bundle's Contents/Frameworks folder ("Electron Framework.framework").
  std::vector<std::string> frameworks{};
  // Answers of the app's application element beyond those the desktop derives (the web-engine
  // switches, ...): see SimAttr.
  std::map<Question, SimAttr> attrs{};
  // Another app its window says it is (platform::Process::claimed_id).
  std::optional<std::string> claimed_id{};
};

struct SimWindow {
  std::uint32_t number = 0;
  Pid pid = 0;
  std::string title{};
  platform::WindowKind kind = platform::WindowKind::Normal;
  Rect bounds{};
  std::optional<double> alpha{};
  Rgb color{200, 200, 200};
  // A small picture stretched over the window instead of the flat colour.
  std::optional<Canvas> bitmap{};
  std::optional<std::string> owner{};  // the owner name listed; default: the app's name
  // Lets clicks and hit tests through to what lies behind (an overlay).
  bool click_through = false;
  // Listed as a window whose kind no read could tell (WindowRecord::unread).
  bool unread = false;
  // A pop-up that calls itself a menu and whose app's read (taking this long on the clock) tells it
  // is a tooltip: listed an unread menu, but by a settled listing given at least this long.
  std::optional<platform::Millis> tooltip_read{};
  // Listed as this instead of what the fields above say (to list broken records).
  std::optional<platform::WindowRecord> record{};
};

// The names "system" and "app:<pid>" stand for the system-wide element and an application
// element; scene elements must use other names.
struct SimElement {
  std::string name{};
  Pid pid = 0;
  std::optional<std::uint32_t> window{};  // the window it is shown in
  Role role = Role::Absent;
  Role subrole = Role::Absent;
  std::optional<std::string> title{};
  std::optional<std::string> description{};
  std::optional<std::string> value{};
  std::optional<std::string> help{};
  std::optional<TextRange> selection{};
  std::optional<Rect> bounds{};
  std::vector<std::string> children{};
  bool focused = false;    // the focused element of its app
  bool focusable = false;  // Tab stops here (text roles always do)
  std::optional<bool> selected{};
  std::optional<std::string> default_button{};          // a window element's default button
  std::map<Question, SimAttr> attrs{};                  // further answers, or overrides
};

// A read that goes wrong: a failure, a time-out (the read's time-out passes on the clock, then it
// fails Unanswered), or a late answer (it takes that long on the clock; as long as the read's
// time-out or longer, it times out, else it answers as it would).
struct ReadFault {
  ReadFailure failure = ReadFailure::Invalid;
  bool timeout = false;
  std::optional<platform::Millis> late{};
};

enum class Reaction { Copy, Cut, Paste, OpenMenu, Quit, Raise, Custom };

struct Scene;

// What the desktop does when a chord (the key with exactly these modifiers) is pressed while `pid`
// (none: any app) is in front.
struct ChordReaction {
  std::optional<Pid> pid{};
  platform::Modifiers modifiers{};
  std::optional<platform::Key> key{};  // none: a key the scene named that has no name here; never fires
  Reaction action = Reaction::Copy;
  // OpenMenu: the menu window shown and the element marked selected.
  std::optional<SimWindow> menu{};
  std::optional<std::string> select{};
  // Raise: the app brought to the front.
  Pid other = 0;
  // Custom: runs with the scene under the desktop's lock.
  std::function<void(Scene&)> custom{};
};

struct CaptureFaults {
  bool unsupported = false;
  bool content_timeout = false;
  bool content_null = false;
  bool image_timeout = false;
  bool image_null = false;
};

struct Scene {
  std::vector<platform::Display> displays{};  // the main display first
  std::vector<SimApp> apps{};
  std::optional<Pid> front{};
  std::vector<SimWindow> windows{};  // front to back
  std::vector<SimElement> elements{};
  platform::Point pointer{};
  platform::ClipboardContents clipboard{};
  std::optional<std::int64_t> primary{};  // the primary selection's change count; none: no such selection
  std::optional<bool> locked = false;     // none: the desktop cannot tell
  bool grab = false;                      // another program holds the keyboard or the pointer
  // The connection the window list is made on is held by another thread past any listing's time:
  // a settled listing is none (after its whole time on the clock); windows() is not held up.
  bool listing_held = false;
  platform::Permissions permissions{true, true};
  Pid own_pid = 100;
  // The tables the checks judge this desktop by: the scene profile, or the Linux one.
  const profile::PlatformProfile* profile = &profile::scene_profile();
  std::vector<ChordReaction> chords{};
  // Faults keyed by (element name, question).
  std::map<std::pair<std::string, Question>, ReadFault> read_faults{};
  std::optional<ReadFault> hit_fault{};  // the element-at-point question fails
  // Every accessibility read (the element at a point included) takes this long on the clock; one
  // that takes as long as its time-out or longer fails as a time-out does.
  platform::Millis slow_reads{0};
  // Runs after each accessibility read, outside the desktop's lock: for tests where something
  // happens while a check reads (the user's own input arriving, say).
  std::function<void()> after_read{};
  std::set<std::uint64_t> failing_posts{};  // 1-based numbers of posts that fail
  bool refuse_tap = false;
  CaptureFaults capture;
  std::set<std::string> paths{};                   // extra paths that exist
  std::vector<std::string> permission_requests{};  // kinds asked for, oldest first

  SimApp* app(Pid pid);
  SimWindow* window(std::uint32_t number);
  SimElement* element(std::string_view name);
  SimElement* focused_of(Pid pid);
};

// Text as the system the scenes model types it: a key-down and a key-up that both carry the whole
// string; the text goes in with the key-down.
struct TextStroke {
  std::string text{};
  bool down = true;
  bool operator==(const TextStroke&) const = default;
};

// The user's own input only: the held modifiers changed with no other key.
struct ModifiersChanged {
  platform::Modifiers modifiers{};
  bool operator==(const ModifiersChanged&) const = default;
};

// The user's own input only: a key computer use has no name for. It types nothing; the input watch
// sees a key without a name.
struct UnnamedKey {
  bool down = true;
  platform::Modifiers modifiers{};
  bool operator==(const UnnamedKey&) const = default;
};

// What this program posts, as the desktop records it.
using PostedInput =
    std::variant<platform::PointerMove, platform::ButtonEvent, platform::KeyEvent, TextStroke, platform::ScrollEvent>;
// What the user's own mouse and keyboard do.
using UserInput = std::variant<platform::PointerMove, platform::ButtonEvent, platform::KeyEvent, TextStroke,
                               platform::ScrollEvent, ModifiersChanged, UnnamedKey>;

struct PostedRecord {
  PostedInput event{};
  std::uint64_t time_ms = 0;
};

// One question asked: of the element of this name ("system" for the whole desktop's).
struct ReadRecord {
  std::string element{};
  Question question = Question::Role;
  bool operator==(const ReadRecord&) const = default;
};

// A record kept until somebody takes it, of which only the newest `keep` stay: a driver run that
// acts for hours and never asks for its log must not keep every read it made. How many older ones
// went is counted until the next take.
template <class T>
class RecentLog {
 public:
  explicit RecentLog(std::size_t keep) : keep_(keep) {}
  void push(T item) {
    if (items_.size() == keep_) {
      items_.pop_front();
      ++dropped_;
    }
    items_.push_back(std::move(item));
  }
  std::vector<T> take(std::uint64_t* dropped) {
    std::vector<T> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    if (dropped) *dropped = dropped_;
    clear();
    return out;
  }
  std::vector<T> copy() const { return {items_.begin(), items_.end()}; }
  void clear() {
    items_.clear();
    dropped_ = 0;
  }

 private:
  std::size_t keep_;
  std::deque<T> items_{};
  std::uint64_t dropped_ = 0;
};

class SimDesktop final : public platform::Desktop {
 public:
  // The posts and reads kept for a take, and the user's input kept waiting for an input watch:
  // far more than one call makes, so only a run that never asks loses its oldest.
  static constexpr std::size_t kKeptRecords = 65'536;
  static constexpr std::size_t kKeptUserInput = 4'096;

  SimDesktop(Scene scene, platform::Clock& clock);
  ~SimDesktop() override;

  // Replaces the whole desktop; the logs, the post counter and the user's input waiting for a
  // watch start again.
  void set_scene(Scene scene);
  Scene scene() const;
  // Changes the scene in place under the desktop's lock.
  void edit(const std::function<void(Scene&)>& change);
  // The current text of an element; none when there is no such element or it has no value.
  std::optional<std::string> value_of(std::string_view element) const;
  std::optional<std::string> focused_name(Pid pid) const;

  // Every event posted since the last call, in order, and the read log since the last call, each
  // the newest kKeptRecords of them; `dropped` is told how many older ones were not kept.
  std::vector<PostedRecord> take_posted(std::uint64_t* dropped = nullptr);
  std::vector<ReadRecord> take_reads(std::uint64_t* dropped = nullptr);
  std::vector<ReadRecord> reads() const;
  // The number of posts tried so far (the failing ones included).
  std::uint64_t posts_tried() const;

  // The user's own input: applied to the desktop and queued for the input watch.
  void user_input(const UserInput& event);
  // Events waiting for an input watch.
  std::size_t pending_watch_events() const;

  // Paints the display's region (points relative to the display, none: all of it) at the
  // display's pixel scale: windows of the included pids back to front, minus the excepted
  // windows, on kBlank.
  Canvas render(std::uint32_t display_id, const std::optional<Rect>& region, const std::set<Pid>& include,
                const std::set<std::uint32_t>& except) const;

  // The desktop seam.
  Pid own_pid() const override;
  const profile::PlatformProfile& profile() const override;
  std::vector<platform::Process> processes() override;
  std::optional<platform::Process> process(Pid pid) override;
  std::optional<Pid> frontmost_pid() override;
  bool activate(Pid pid) override;
  bool path_exists(const std::string& path) override;
  std::vector<platform::WindowRecord> windows() override;
  std::optional<std::vector<platform::WindowRecord>> settled_windows(platform::Millis timeout) override;
  std::vector<platform::Display> displays() override;
  platform::Point pointer() override;
  bool foreign_grab() override;
  std::optional<bool> screen_locked() override;
  platform::Permissions permissions() override;
  void request_permission(std::string_view kind) override;
  platform::Read<platform::Element> focused_app(platform::Millis timeout) override;
  platform::Read<platform::Element> focused_element(platform::Millis timeout) override;
  platform::Read<platform::Element> element_at(float x, float y, platform::Millis timeout) override;
  using platform::Desktop::application;
  platform::Element application(Pid pid, platform::Millis timeout) override;
  platform::Read<Role> role(const platform::Element& element, platform::Millis timeout) override;
  platform::Read<Role> subrole(const platform::Element& element, platform::Millis timeout) override;
  platform::Read<std::string> text(const platform::Element& element, platform::TextKind kind,
                                   platform::Millis timeout) override;
  platform::Read<TextRange> selected_range(const platform::Element& element, platform::Millis timeout) override;
  platform::Read<bool> selected(const platform::Element& element, platform::Millis timeout) override;
  platform::Read<std::vector<platform::Element>> children(const platform::Element& element,
                                                          platform::Millis timeout) override;
  platform::Read<platform::Element> parent(const platform::Element& element, platform::Millis timeout) override;
  platform::Read<platform::Element> window_of(const platform::Element& element, platform::Millis timeout) override;
  platform::Read<platform::Element> default_button(const platform::Element& window, platform::Millis timeout) override;
  platform::Read<platform::Element> focused_window(const platform::Element& app, platform::Millis timeout) override;
  platform::Read<platform::Element> menu_bar(const platform::Element& app, platform::Millis timeout) override;
  platform::Read<bool> web_engine(const platform::Element& app, platform::Millis timeout) override;
  std::optional<Pid> element_pid(const platform::Element& element) override;
  bool same_element(const platform::Element& a, const platform::Element& b) override;
  std::int64_t clipboard_change_count() override;
  platform::ClipboardContents clipboard() override;
  std::optional<std::int64_t> primary_change_count() override;
  bool post_move(const platform::PointerMove& move) override;
  bool post_button(const platform::ButtonEvent& event) override;
  bool post_key(const platform::KeyEvent& event) override;
  bool post_text(std::string_view text) override;
  bool post_scroll(const platform::ScrollEvent& event) override;
  std::unique_ptr<platform::InputTap> open_input_tap() override;
  bool capture_supported() override;
  platform::Awaited<platform::ShareableContent> shareable_content(platform::Millis timeout) override;
  platform::Awaited<Canvas> capture(const platform::CaptureRequest& request, platform::Millis timeout) override;

 private:
  class Tap;
  struct WatchQueue {
    std::mutex mu{};
    int taps = 0;
    std::condition_variable cv{};
    std::deque<platform::WatchedEvent> events{};
  };

  // An answer before it is given the question's type.
  using Answer =
      std::variant<Untyped, std::string, bool, platform::Element, std::vector<platform::Element>, TextRange, Role>;

  platform::Element handle(std::string name, Pid pid) const;
  // Asks one question of the element of that name: logged, then faulted or answered, and the
  // answer's time taken on the clock.
  std::expected<Answer, ReadFailure> ask(const std::string& name, Pid pid, Question question, platform::Millis timeout);
  // The same of an element handle, the answer given the question's type.
  template <class T>
  platform::Read<T> ask_of(const platform::Element& element, Question question, platform::Millis timeout);
  std::expected<Answer, ReadFailure> answer_locked(const std::string& name, Pid pid, Question question);
  std::optional<std::string> hit_locked(double x, double y) const;
  bool deliver(const PostedInput& event);
  void apply_locked(const platform::PointerMove& move);
  void apply_locked(const platform::ButtonEvent& event);
  void apply_locked(const platform::KeyEvent& event);
  void apply_locked(const TextStroke& text);
  void apply_locked(const platform::ScrollEvent&) {}
  void apply_locked(const ModifiersChanged&) {}
  void apply_locked(const UnnamedKey&) {}
  // Applies one event of either variant and tells what the input watch sees of it.
  template <class Input>
  std::optional<platform::WatchedEvent> apply_and_watch_locked(const Input& input);
  void insert_text_locked(SimElement& el, std::string_view text);
  void move_focus_locked(Pid pid, bool backwards);
  void react_locked(const ChordReaction& reaction);
  void to_watch(platform::WatchedEvent event);
  bool after_read(platform::Millis slow, platform::Millis timeout, const std::function<void()>& hook);

  platform::Clock& clock_;
  mutable std::mutex mu_;
  Scene scene_;
  RecentLog<PostedRecord> posted_{kKeptRecords};
  RecentLog<ReadRecord> reads_{kKeptRecords};
  std::uint64_t posts_ = 0;
  std::shared_ptr<WatchQueue> watch_ = std::make_shared<WatchQueue>();
};

}  // namespace computer::sim
