// The accessibility vocabulary of the desktop seam: what an element is (its role), how a read can
// fail, the text questions, a selected text range and the toolkit behind the focus. Each back-end
// answers in these terms (the X11 back-end maps AT-SPI's roles onto them, the simulated desktop
// holds them as they are); the rules never see a back-end's own spelling.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

namespace computer::platform {

// What an element says it is. An element has a role and a subrole (a finer kind within the role),
// both of these; the rules look for a kind in either.
enum class Role : std::uint8_t {
  Absent,   // no role was read: the element answered none
  Unknown,  // the app calls its element unknown, or gives a role the rules take as unknown
  Other,    // a role this vocabulary does not name
  Application,
  Window,
  Group,
  ScrollArea,
  SplitGroup,
  WebArea,
  Toolbar,
  Button,
  MenuButton,   // a button that opens a menu
  PopUpButton,  // a button showing one choice of a list that opens as a menu
  CheckBox,
  RadioButton,
  Link,
  Slider,
  TextField,
  TextArea,
  SecureText,  // a password field: its text is never read
  SearchField,
  ComboBox,  // an editable text with a list of choices
  Menu,
  MenuBar,
  MenuBarItem,
  MenuItem,
  StatusItem,  // an item a program puts into the desktop's status area
  TabList,
  Tab,
  List,
  Table,
  Row,
  Cell,
  Image,
  StaticText,
};

// Why a read gave no answer.
enum class ReadFailure : std::uint8_t {
  Unanswered,   // no answer in time, or the read could not be completed (a busy or hostile app)
  Unsupported,  // the element has no such property
  Unset,        // no value: the element has the property but no value for it now
  Invalid,      // a bad or vanished element, a refused read, any other failure
  // The process offers no accessibility at all (on X11: it is not on the accessibility bus).
  // Nothing of it can be read, so nothing read of it is missing; where that matters (what the
  // keys would reach) it is still unknown.
  Inaccessible,
};

// One answer of an accessibility read. An answer of another type than the question's (a number
// where text was asked) is Unset: the rules take it as absent.
template <class T>
using Read = std::expected<T, ReadFailure>;

// The text an element carries, in the order a label is looked for.
enum class TextKind : std::uint8_t { Title, Description, Value, Help };

// {location, length} in UTF-16 code units into an element's whole value.
struct TextRange {
  std::int64_t location = 0;
  std::int64_t length = 0;
  bool operator==(const TextRange&) const = default;
};

// The toolkit behind the focused element, as far as the rules tell them apart: Absent without a
// focused element; Web for an app built on a web engine or a focus inside a web document; Java for
// a Java runtime; Native for every other toolkit.
enum class Toolkit : std::uint8_t { Absent, Native, Web, Java };

// An accessibility element of some process, as the back-end knows it; opaque to callers. Two
// handles name the same element when `Desktop::same_element` says so.
class Accessible {
 public:
  virtual ~Accessible() = default;
};
using Element = std::shared_ptr<const Accessible>;

}  // namespace computer::platform
