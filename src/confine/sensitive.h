// Names that look like secrets: key files, .env files and secret folders.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace confine {

// True when a name of the list is a secret folder, or the last name is a key file or .env file.
bool components_are_sensitive(std::span<const std::string> names);
// The same over the components of a path ("/" first for an absolute one).
bool path_is_sensitive(std::string_view path);

}  // namespace confine
