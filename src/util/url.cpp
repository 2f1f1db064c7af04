#include "util/url.h"

#include <array>
#include <cstdlib>

#include <idn2.h>

#include "util/handle.h"
#include "util/text.h"

namespace url {
namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != prefix[i]) return false;
  return true;
}
bool equals_ci(std::string_view s, std::string_view lower_text) {
  return s.size() == lower_text.size() && starts_with_ci(s, lower_text);
}

// The percent-encode sets. Every byte of a non-ASCII code point's UTF-8 form is above 0x7E and
// so in every set, which lets the parser encode byte by byte.
using EncodeSet = bool (*)(unsigned char);
bool c0_set(unsigned char b) { return b < 0x20 || b > 0x7E; }
bool fragment_set(unsigned char b) { return c0_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`'; }
bool query_set(unsigned char b) { return c0_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>'; }
bool special_query_set(unsigned char b) { return query_set(b) || b == '\''; }
bool path_set(unsigned char b) { return query_set(b) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}'; }
bool userinfo_set(unsigned char b) {
  return path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') || b == '|';
}

void encode_byte(std::string& out, unsigned char b, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (set(b)) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  } else {
    out += static_cast<char>(b);
  }
}

void encode_all(std::string& out, std::string_view text, EncodeSet set) {
  for (char c : text) encode_byte(out, static_cast<unsigned char>(c), set);
}

// The length of the UTF-8 sequence at `i`, or 0 when it is not a valid one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_sequence(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Text as a string of scalar values: each invalid byte becomes U+FFFD.
std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_sequence(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// ---- hosts ----

bool forbidden_host(unsigned char b) {
  switch (b) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}
bool forbidden_domain(unsigned char b) { return forbidden_host(b) || b < 0x20 || b == '%' || b == 0x7F; }

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, 0x hexadecimal or 0 octal. Values beyond 2^32 are
// kept as "too large" without overflowing.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    int d;
    if (radix == 16 && is_hex(c))
      d = text::hex_value(static_cast<char>(c));
    else if (radix == 10 && is_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(static_cast<unsigned char>(c));
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

std::optional<std::string> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(text::hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!v4)
            v4 = number;
          else if (*v4 == 0)
            return std::nullopt;
          else
            v4 = *v4 * 10 + number;
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(*compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    const std::uint16_t v = address[static_cast<std::size_t>(i)];
    if (ignore0 && v == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 0xF;
      if (d || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

struct Host {
  std::string text;
  HostKind kind;
};

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    bool punycode = false;
    for (auto label : split_dots(domain)) punycode = punycode || starts_with_ci(label, "xn--");
    if (!punycode) {
      std::string out = domain;
      for (char& c : out) c = lower(c);
      if (out.empty()) return std::nullopt;
      return out;
    }
  }
  // A NUL would end the text early for the C library; it is refused below in any case.
  if (domain.find('\0') != std::string::npos) return std::nullopt;
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  const util::handle<char*, idn2_free> guard(out);
  if (rc != IDN2_OK || !out || !*out) return std::nullopt;
  return std::string(out);
}

std::optional<Host> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return Host{std::move(*v6), HostKind::Ipv6};
  }
  if (opaque) {
    for (char c : input)
      if (c != '%' && forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
    Host h{{}, input.empty() ? HostKind::Empty : HostKind::Opaque};
    encode_all(h.text, input, c0_set);
    return h;
  }
  std::string domain = text::percent_decode(input);
  // A decoded byte sequence that is not UTF-8 becomes U+FFFD, which IDNA refuses.
  if (!valid_utf8(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char c : *ascii)
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return Host{std::move(*v4), HostKind::Ipv4};
  }
  return Host{std::move(*ascii), HostKind::Domain};
}

// ---- paths ----

bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ci(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ci(s, ".%2e") || equals_ci(s, "%2e.") || equals_ci(s, "%2e%2e");
}

void shorten_path(Url& u) {
  if (u.scheme == "file" && u.segments.size() == 1 && is_normalized_drive_letter(u.segments[0])) return;
  if (!u.segments.empty()) u.segments.pop_back();
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

void copy_authority(Url& u, const Url& base) {
  u.username = base.username;
  u.password = base.password;
  u.host = base.host;
  u.host_kind = base.host_kind;
  u.port = base.port;
}

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::pathname() const {
  if (opaque_path) return opaque;
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

std::string Url::href() const { return serialize(*this); }

std::string serialize(const Url& u, bool exclude_fragment) {
  std::string out = u.scheme;
  out += ':';
  if (u.host) {
    out += "//";
    if (!u.username.empty() || !u.password.empty()) {
      out += u.username;
      if (!u.password.empty()) {
        out += ':';
        out += u.password;
      }
      out += '@';
    }
    out += *u.host;
    if (u.port) {
      out += ':';
      out += std::to_string(*u.port);
    }
  }
  // Without this, a path starting with an empty segment would read back as an authority.
  if (!u.host && !u.opaque_path && u.segments.size() > 1 && u.segments[0].empty()) out += "/.";
  out += u.pathname();
  if (u.query) {
    out += '?';
    out += *u.query;
  }
  if (!exclude_fragment && u.fragment) {
    out += '#';
    out += *u.fragment;
  }
  return out;
}

std::optional<Url> parse(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string cleaned;
  cleaned.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') cleaned += raw[i];
  const std::string in = valid_utf8(cleaned) ? std::move(cleaned) : repair_utf8(cleaned);

  const long long n = static_cast<long long>(in.size());
  Url u;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  long long p = 0;
  auto at = [&](long long i) -> int {
    return (i >= 0 && i < n) ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof;
  };
  auto remaining = [&]() -> std::string_view {
    return p + 1 < n ? std::string_view(in).substr(static_cast<std::size_t>(p + 1)) : std::string_view();
  };
  auto rest_from_pointer = [&]() -> std::string_view {
    return p < n ? std::string_view(in).substr(static_cast<std::size_t>(p)) : std::string_view();
  };

  for (;;) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          u.scheme = std::move(buffer);
          buffer.clear();
          if (u.scheme == "file") {
            state = State::File;
          } else if (u.is_special() && base && base->scheme == u.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (u.is_special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (!remaining().empty() && remaining()[0] == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            u.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        if (!base || (base->opaque_path && c != '#')) return std::nullopt;
        if (base->opaque_path && c == '#') {
          u.scheme = base->scheme;
          u.opaque_path = true;
          u.opaque = base->opaque;
          u.query = base->query;
          u.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        u.scheme = base->scheme;
        if (c == '/' || (u.is_special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority(u, *base);
          u.segments = base->segments;
          u.query = base->query;
          if (c == '?') {
            u.query = "";
            state = State::Query;
          } else if (c == '#') {
            u.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            u.query.reset();
            shorten_path(u);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (u.is_special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority(u, *base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && !remaining().empty() && remaining()[0] == '/')
          ++p;
        else
          --p;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_byte(password_token_seen ? u.password : u.username, static_cast<unsigned char>(ch), userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (u.is_special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= static_cast<long long>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto h = parse_host(buffer, !u.is_special());
          if (!h) return std::nullopt;
          u.host = std::move(h->text);
          u.host_kind = h->kind;
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (u.is_special() && c == '\\')) {
          --p;
          if (u.is_special() && buffer.empty()) return std::nullopt;
          auto h = parse_host(buffer, !u.is_special());
          if (!h) return std::nullopt;
          u.host = std::move(h->text);
          u.host_kind = h->kind;
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (u.is_special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return std::nullopt;
            }
            auto def = default_port(u.scheme);
            if (def && *def == port)
              u.port.reset();
            else
              u.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::File:
        u.scheme = "file";
        u.host = "";
        u.host_kind = HostKind::Empty;
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          u.host = base->host;
          u.host_kind = base->host_kind;
          u.segments = base->segments;
          u.query = base->query;
          if (c == '?') {
            u.query = "";
            state = State::Query;
          } else if (c == '#') {
            u.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            u.query.reset();
            if (!starts_with_drive_letter(rest_from_pointer()))
              shorten_path(u);
            else
              u.segments.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            u.host = base->host;
            u.host_kind = base->host_kind;
            if (!starts_with_drive_letter(rest_from_pointer()) && !base->segments.empty() &&
                is_normalized_drive_letter(base->segments[0])) {
              u.segments.push_back(base->segments[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the first path segment, not a host.
            state = State::Path;
          } else if (buffer.empty()) {
            u.host = "";
            u.host_kind = HostKind::Empty;
            state = State::PathStart;
          } else {
            auto h = parse_host(buffer, false);
            if (!h) return std::nullopt;
            if (h->text == "localhost") {
              h->text.clear();
              h->kind = HostKind::Empty;
            }
            u.host = std::move(h->text);
            u.host_kind = h->kind;
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (u.is_special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          u.query = "";
          state = State::Query;
        } else if (c == '#') {
          u.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (u.is_special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (u.is_special() && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(u);
            if (!slash) u.segments.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            u.segments.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (u.scheme == "file" && u.segments.empty() && is_drive_letter(buffer)) buffer[1] = ':';
            u.segments.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            u.query = "";
            state = State::Query;
          } else if (c == '#') {
            u.fragment = "";
            state = State::Fragment;
          }
        } else {
          encode_byte(buffer, static_cast<unsigned char>(c), path_set);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          u.query = "";
          state = State::Query;
        } else if (c == '#') {
          u.fragment = "";
          state = State::Fragment;
        } else if (c == ' ') {
          // A space before the query or fragment would be lost to trimming on a later reparse.
          auto r = remaining();
          if (!r.empty() && (r[0] == '?' || r[0] == '#'))
            u.opaque += "%20";
          else
            u.opaque += ' ';
        } else if (c != kEof) {
          encode_byte(u.opaque, static_cast<unsigned char>(c), c0_set);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          encode_all(*u.query, buffer, u.is_special() ? special_query_set : query_set);
          buffer.clear();
          if (c == '#') {
            u.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        if (c != kEof) encode_byte(*u.fragment, static_cast<unsigned char>(c), fragment_set);
        break;
    }
    if (p >= n) break;
    ++p;
  }
  return u;
}

}  // namespace url
