// Printers of the accessibility vocabulary for test messages: a failed comparison of two roles says
// which roles, not their bytes.
#pragma once

#include <ostream>

#include "computer/platform/accessibility.h"
#include "computer/sim/sim_desktop.h"

namespace computer::platform {

inline std::ostream& operator<<(std::ostream& os, Role r) { return os << "Role#" << static_cast<int>(r); }

inline std::ostream& operator<<(std::ostream& os, ReadFailure f) {
  switch (f) {
    case ReadFailure::Unanswered: return os << "Unanswered";
    case ReadFailure::Unsupported: return os << "Unsupported";
    case ReadFailure::Unset: return os << "Unset";
    case ReadFailure::Invalid: return os << "Invalid";
    case ReadFailure::Inaccessible: return os << "Inaccessible";
  }
  return os << "ReadFailure#" << static_cast<int>(f);
}

inline std::ostream& operator<<(std::ostream& os, Toolkit t) {
  switch (t) {
    case Toolkit::Absent: return os << "Absent";
    case Toolkit::Native: return os << "Native";
    case Toolkit::Web: return os << "Web";
    case Toolkit::Java: return os << "Java";
  }
  return os << "Toolkit#" << static_cast<int>(t);
}

}  // namespace computer::platform

namespace computer::sim {

inline std::ostream& operator<<(std::ostream& os, Question q) { return os << "Question#" << static_cast<int>(q); }

}  // namespace computer::sim
