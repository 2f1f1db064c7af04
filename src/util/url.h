// URLs as the WHATWG URL Standard parses them: the same reading of an address that web pages
// and browsers get, so a rule checked here holds for the page that reaches the engine.
//
// Covered: special schemes (http, https, ws, wss, ftp, file) and any other scheme with an
// authority or an opaque path; stripping of leading and trailing C0 controls and spaces and
// removal of tabs and line breaks; lower-cased schemes; "\" read as "/" in special schemes;
// user name and password; ports, a scheme's default port counting as none; domains
// percent-decoded, lower-cased and turned to ASCII by IDNA (UTS #46, non-transitional);
// IPv4 and IPv6 addresses; opaque hosts of other schemes, kept as written; "." and ".."
// segments (also written as %2e) resolved; query and fragment kept as written apart from the
// percent-encoding of the characters the standard encodes. Relative addresses resolve against
// a base. Not covered: the setters of the URL object and the validation-error reporting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace url {

enum class HostKind {
  Domain,  // a DNS name in ASCII, lower-cased ("example.com", "xn--bcher-kva.de")
  Ipv4,    // dotted decimal ("127.0.0.1")
  Ipv6,    // in brackets, compressed ("[::1]")
  Opaque,  // the host of a non-special scheme, as written apart from percent-encoding
  Empty,   // an empty host ("file:///tmp", "talvenmir:///x")
};

struct Url {
  // Lower-cased, without the ":".
  std::string scheme;
  // Percent-encoded as in the serialization; empty when absent.
  std::string username;
  std::string password;
  // The host as it is serialized (IPv6 with its brackets); no value when the URL has no
  // authority at all ("about:blank", "talvenmir:x").
  std::optional<std::string> host;
  HostKind host_kind = HostKind::Empty;
  // No value when none was written or it equals the scheme's default port.
  std::optional<std::uint16_t> port;
  // An opaque path ("blank" of "about:blank") replaces the segments.
  bool opaque_path = false;
  std::string opaque;
  std::vector<std::string> segments;
  // Without the leading "?" and "#"; no value when absent, "" when only the mark was written.
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // http, https, ws, wss, ftp or file.
  bool is_special() const;
  // The path as serialized: the opaque path, or "/" before each segment ("" for no segment).
  std::string pathname() const;
  // The whole URL serialized.
  std::string href() const;
};

// The scheme's default port, for the special schemes that have one.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// Parses an absolute address, or a relative one against `base`. No value when the text is not
// a URL. Text that is not UTF-8 is read with each invalid sequence as U+FFFD.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The serialization, optionally without the fragment.
std::string serialize(const Url& url, bool exclude_fragment = false);

}  // namespace url
