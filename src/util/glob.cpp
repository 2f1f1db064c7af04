#include "util/glob.h"

#include <memory>
#include <utility>

#include "errors.h"

namespace glob {

namespace {

// An invalid UTF-8 byte decodes to this value: it is no character a pattern can name, so only
// the wildcards and negated classes match it.
constexpr std::uint32_t kInvalid = 0x110000;

// Decodes one character at s[i] and advances i; malformed input advances by one byte.
std::uint32_t next_char(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len;
  std::uint32_t cp;
  std::uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return kInvalid;
  }
  if (s.size() - i < len) {
    ++i;
    return kInvalid;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) {
      ++i;
      return kInvalid;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kInvalid;
  }
  i += len;
  return cp;
}

constexpr bool is_ascii_letter(std::uint32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr std::uint32_t ascii_lower(std::uint32_t c) { return (c >= 'A' && c <= 'Z') ? c | 0x20 : c; }

// The parsed pattern.
struct Node;
using Seq = std::vector<Node>;
struct Node {
  enum class Kind : std::uint8_t { Lit, One, Star, Class, Alt } kind;
  std::uint32_t value = 0;  // Lit: the character; Star: the run length; Class: the class index
  std::vector<Seq> alts;    // Alt
};

bool is_slash(const Node& n) { return n.kind == Node::Kind::Lit && n.value == '/'; }

// What follows a sequence, for telling whether a "**" at its end stands as a whole segment.
enum class After : std::uint8_t { End, Slash, Other };

}  // namespace

class Compiler {
 public:
  explicit Compiler(Matcher& m) : m_(m) {}

  std::expected<void, Error> run(std::string_view pattern) {
    // A pattern this long could not be built within the limit anyway; refusing it here keeps
    // the parse from holding a huge tree first.
    if (pattern.size() > 4 * kMaxProgram) return std::unexpected(Error::TooLarge);
    for (std::size_t i = 0; i < pattern.size();) cps_.push_back(next_char(pattern, i));

    TV_TRY(seq, parse_seq(false));
    TV_TRY(match, add({Matcher::Op::Match}));
    TV_TRY(start, compile(seq, match, true, After::End));
    m_.start_ = start;
    return {};
  }

 private:
  using Op = Matcher::Op;

  std::expected<Seq, Error> parse_seq(bool in_alt) {
    Seq seq;
    while (pos_ < cps_.size()) {
      const std::uint32_t c = cps_[pos_];
      if (c == '*') {
        std::uint32_t run = 0;
        while (pos_ < cps_.size() && cps_[pos_] == '*') ++run, ++pos_;
        seq.push_back({Node::Kind::Star, run, {}});
      } else if (c == '?') {
        ++pos_;
        seq.push_back({Node::Kind::One, 0, {}});
      } else if (c == '[') {
        TV_TRY(cls, parse_class());
        seq.push_back({Node::Kind::Class, cls, {}});
      } else if (c == '{') {
        if (in_alt) return std::unexpected(Error::Invalid);
        ++pos_;
        Node alt{Node::Kind::Alt, 0, {}};
        for (;;) {
          TV_TRY(branch, parse_seq(true));
          alt.alts.push_back(std::move(branch));
          if (pos_ >= cps_.size()) return std::unexpected(Error::Invalid);
          if (cps_[pos_++] == '}') break;  // else a ","
        }
        seq.push_back(std::move(alt));
      } else if (c == '}' || c == ',') {
        if (in_alt) return seq;  // the caller consumes it
        if (c == '}') return std::unexpected(Error::Invalid);
        ++pos_;
        seq.push_back({Node::Kind::Lit, c, {}});
      } else {
        ++pos_;
        seq.push_back({Node::Kind::Lit, c, {}});
      }
    }
    return seq;
  }

  // At "[": a "]" right after the opening (or after the negation) is a member; "-" between two
  // members makes a range, elsewhere it is a member.
  std::expected<std::uint32_t, Error> parse_class() {
    ++pos_;
    Matcher::Class cls;
    cls.first = static_cast<std::uint32_t>(m_.ranges_.size());
    if (pos_ < cps_.size() && (cps_[pos_] == '!' || cps_[pos_] == '^')) {
      cls.negated = true;
      ++pos_;
    }
    bool first = true;
    for (;;) {
      if (pos_ >= cps_.size()) return std::unexpected(Error::Invalid);
      const std::uint32_t lo = cps_[pos_];
      if (lo == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      ++pos_;
      std::uint32_t hi = lo;
      if (pos_ + 1 < cps_.size() && cps_[pos_] == '-' && cps_[pos_ + 1] != ']') {
        hi = cps_[pos_ + 1];
        pos_ += 2;
        if (hi < lo) return std::unexpected(Error::Invalid);
      }
      m_.ranges_.push_back({lo, hi});
      if (budget_exceeded()) return std::unexpected(Error::TooLarge);
    }
    cls.count = static_cast<std::uint32_t>(m_.ranges_.size()) - cls.first;
    m_.classes_.push_back(cls);
    return static_cast<std::uint32_t>(m_.classes_.size() - 1);
  }

  bool budget_exceeded() const { return m_.states_.size() + m_.ranges_.size() > kMaxProgram; }

  std::expected<std::uint32_t, Error> add(Matcher::State s) {
    m_.states_.push_back(s);
    if (budget_exceeded()) return std::unexpected(Error::TooLarge);
    return static_cast<std::uint32_t>(m_.states_.size() - 1);
  }

  // A loop over `op` that leaves for `next`: Split(op -> back to the split, next).
  std::expected<std::uint32_t, Error> loop(Op op, std::uint32_t next) {
    auto split = add({Op::Split, 0, 0, next});
    if (!split) return split;
    auto body = add({op, 0, *split, 0});
    if (!body) return body;
    m_.states_[*split].out = *body;
    return split;
  }

  // Compiles the sequence back to front, so each piece is built knowing the state it leads to.
  // `prev_boundary`: the sequence starts a path segment; `after`: what follows it.
  std::expected<std::uint32_t, Error> compile(const Seq& seq, std::uint32_t next, bool prev_boundary, After after) {
    // entry[i] is the state that matches seq[i..] and then continues at `next`.
    std::vector<std::uint32_t> entry(seq.size() + 1);
    entry[seq.size()] = next;
    for (std::size_t k = seq.size(); k-- > 0;) {
      const Node& n = seq[k];
      const std::uint32_t to = entry[k + 1];
      const bool starts_segment = k == 0 ? prev_boundary : is_slash(seq[k - 1]);
      const After follows = k + 1 == seq.size() ? after : is_slash(seq[k + 1]) ? After::Slash : After::Other;
      std::expected<std::uint32_t, Error> e;
      switch (n.kind) {
        case Node::Kind::Lit: e = add({Op::Char, ascii_lower(n.value), to, 0}); break;
        case Node::Kind::One: e = add({Op::AnyButSlash, 0, to, 0}); break;
        case Node::Kind::Class: e = add({Op::Class, n.value, to, 0}); break;
        case Node::Kind::Star:
          if (n.value >= 2 && starts_segment && follows == After::Slash && k + 1 < seq.size()) {
            // "**/": nothing, or any run of folders each followed by "/"; it takes the slash
            // after it with it, so "**/x" also matches x itself.
            auto slash = add({Op::Char, '/', entry[k + 2], 0});
            if (!slash) return slash;
            auto folders = loop(Op::Any, *slash);
            if (!folders) return folders;
            e = add({Op::Split, 0, *folders, entry[k + 2]});
          } else if (n.value >= 2 && starts_segment && follows != After::Other) {
            // A final "**" (or one before a slash outside its braces): anything, "/" included.
            e = loop(Op::Any, to);
          } else {
            e = loop(Op::AnyButSlash, to);
          }
          break;
        case Node::Kind::Alt: {
          std::vector<std::uint32_t> heads;
          for (const Seq& branch : n.alts) {
            auto h = compile(branch, to, starts_segment, follows);
            if (!h) return h;
            heads.push_back(*h);
          }
          std::uint32_t head = heads.back();
          for (std::size_t b = heads.size() - 1; b-- > 0;) {
            auto split = add({Op::Split, 0, heads[b], head});
            if (!split) return split;
            head = *split;
          }
          e = head;
          break;
        }
      }
      if (!e) return e;
      entry[k] = *e;
    }
    return entry[0];
  }

  Matcher& m_;
  std::vector<std::uint32_t> cps_;
  std::size_t pos_ = 0;
};

std::expected<Matcher, Error> Matcher::compile(std::string_view pattern) {
  Matcher m;
  Compiler c(m);
  TV_CHECK(c.run(pattern));
  m.build_bit_tables();
  return m;
}

void Matcher::build_bit_tables() {
  std::vector<std::int32_t> bit_of(states_.size(), -1);
  for (std::uint32_t s = 0; s < states_.size(); ++s) {
    const Op op = states_[s].op;
    if (op == Op::Split || op == Op::Jump) continue;
    if (consuming_.size() == kBitStates) {
      consuming_.clear();
      return;  // too many: the sparse run serves
    }
    bit_of[s] = static_cast<std::int32_t>(consuming_.size());
    consuming_.push_back(s);
  }
  std::vector<std::uint8_t> seen(states_.size());
  std::vector<std::uint32_t> stack;
  auto closure = [&](std::uint32_t from) {
    Mask m{};
    std::fill(seen.begin(), seen.end(), 0);
    stack.assign(1, from);
    while (!stack.empty()) {
      std::uint32_t s = stack.back();
      stack.pop_back();
      if (seen[s]) continue;
      seen[s] = 1;
      const State& st = states_[s];
      if (st.op == Op::Split) {
        stack.push_back(st.out);
        stack.push_back(st.out2);
      } else if (st.op == Op::Jump) {
        stack.push_back(st.out);
      } else {
        const auto b = static_cast<std::size_t>(bit_of[s]);
        m[b / 64] |= std::uint64_t{1} << (b % 64);
      }
    }
    return m;
  };
  start_mask_ = closure(start_);
  follow_.resize(consuming_.size());
  ascii_accept_.assign(128, Mask{});
  for (std::size_t b = 0; b < consuming_.size(); ++b) {
    const State& st = states_[consuming_[b]];
    const std::uint64_t bit = std::uint64_t{1} << (b % 64);
    if (st.op == Op::Match) {
      match_mask_[b / 64] |= bit;
      continue;
    }
    follow_[b] = closure(st.out);
    for (std::uint32_t c = 0; c < 128; ++c) {
      if (accepts(st, c)) ascii_accept_[c][b / 64] |= bit;
    }
  }
  bits_ = true;
}

bool Matcher::class_has(const Class& c, std::uint32_t ch) const {
  for (std::uint32_t i = c.first; i < c.first + c.count; ++i) {
    if (ch >= ranges_[i].lo && ch <= ranges_[i].hi) return true;
  }
  return false;
}

bool Matcher::accepts(const State& s, std::uint32_t ch) const {
  switch (s.op) {
    case Op::Char: return s.arg == ascii_lower(ch);
    case Op::AnyButSlash: return ch != '/';
    case Op::Any: return true;
    case Op::Class: {
      const Class& c = classes_[s.arg];
      bool in = class_has(c, ch) || (is_ascii_letter(ch) && class_has(c, ch ^ 0x20));
      if (c.negated) return ch != '/' && !in;
      return in;
    }
    default: return false;
  }
}

bool Matcher::matches(std::string_view target) const { return bits_ ? matches_bits(target) : matches_sparse(target); }

bool Matcher::matches_bits(std::string_view target) const {
  if (consuming_.size() <= 64) return matches_word(target);
  Mask cur = start_mask_;
  const std::size_t words = (consuming_.size() + 63) / 64;
  for (std::size_t i = 0; i < target.size();) {
    Mask acc;
    if (static_cast<unsigned char>(target[i]) < 0x80) {
      acc = ascii_accept_[static_cast<unsigned char>(target[i])];
      ++i;
    } else {
      const std::uint32_t ch = next_char(target, i);
      acc = Mask{};
      for (std::size_t b = 0; b < consuming_.size(); ++b) {
        if ((cur[b / 64] >> (b % 64) & 1) && accepts(states_[consuming_[b]], ch)) {
          acc[b / 64] |= std::uint64_t{1} << (b % 64);
        }
      }
    }
    Mask nxt{};
    std::uint64_t any = 0;
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t live = cur[w] & acc[w];
      while (live) {
        const std::size_t b = w * 64 + static_cast<std::size_t>(__builtin_ctzll(live));
        live &= live - 1;
        for (std::size_t v = 0; v < words; ++v) nxt[v] |= follow_[b][v];
      }
    }
    for (std::size_t w = 0; w < words; ++w) any |= nxt[w];
    if (!any) return false;
    cur = nxt;
  }
  for (std::size_t w = 0; w < words; ++w) {
    if (cur[w] & match_mask_[w]) return true;
  }
  return false;
}

bool Matcher::matches_word(std::string_view target) const {
  std::uint64_t cur = start_mask_[0];
  for (std::size_t i = 0; i < target.size();) {
    std::uint64_t acc;
    const auto byte = static_cast<unsigned char>(target[i]);
    if (byte < 0x80) {
      acc = ascii_accept_[byte][0];
      ++i;
    } else {
      const std::uint32_t ch = next_char(target, i);
      acc = 0;
      for (std::uint64_t live = cur; live; live &= live - 1) {
        const auto b = static_cast<std::size_t>(__builtin_ctzll(live));
        if (accepts(states_[consuming_[b]], ch)) acc |= std::uint64_t{1} << b;
      }
    }
    std::uint64_t nxt = 0;
    for (std::uint64_t live = cur & acc; live; live &= live - 1) {
      nxt |= follow_[static_cast<std::size_t>(__builtin_ctzll(live))][0];
    }
    if (!nxt) return false;
    cur = nxt;
  }
  return (cur & match_mask_[0]) != 0;
}

bool Matcher::matches_sparse(std::string_view target) const {
  // The set of live states is kept without repeats, so each character costs at most one step
  // per state: no backtracking, whatever the pattern.
  struct Scratch {
    std::vector<std::uint32_t> cur, nxt, stack, mark;
    std::uint32_t gen = 0;
  };
  thread_local Scratch sc;
  const std::size_t n = states_.size();
  if (sc.mark.size() < n) sc.mark.assign(n, 0);
  sc.cur.clear();
  sc.nxt.clear();

  auto fresh_generation = [&] {
    if (++sc.gen == 0) {  // wrapped: old marks could look current
      std::fill(sc.mark.begin(), sc.mark.end(), 0);
      sc.gen = 1;
    }
  };
  auto add = [&](std::vector<std::uint32_t>& list, std::uint32_t s0) {
    sc.stack.clear();
    sc.stack.push_back(s0);
    while (!sc.stack.empty()) {
      std::uint32_t s = sc.stack.back();
      sc.stack.pop_back();
      if (sc.mark[s] == sc.gen) continue;
      sc.mark[s] = sc.gen;
      const State& st = states_[s];
      if (st.op == Op::Split) {
        sc.stack.push_back(st.out2);
        sc.stack.push_back(st.out);
      } else if (st.op == Op::Jump) {
        sc.stack.push_back(st.out);
      } else {
        list.push_back(s);
      }
    }
  };

  fresh_generation();
  add(sc.cur, start_);
  for (std::size_t i = 0; i < target.size();) {
    const std::uint32_t ch = next_char(target, i);
    fresh_generation();
    sc.nxt.clear();
    for (std::uint32_t s : sc.cur) {
      const State& st = states_[s];
      if (accepts(st, ch)) add(sc.nxt, st.out);
    }
    std::swap(sc.cur, sc.nxt);
    if (sc.cur.empty()) return false;
  }
  for (std::uint32_t s : sc.cur) {
    if (states_[s].op == Op::Match) return true;
  }
  return false;
}

}  // namespace glob
