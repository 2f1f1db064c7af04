// Glob patterns matched against a whole relative path or name.
//
// Syntax: "*" any run of characters other than "/"; "?" one character other than "/"; "**" as a
// whole path segment any number of folders ("**/x" finds x at any depth, "a/**" everything
// below a), elsewhere like "*"; "[...]" one character of a class with ranges, negated by a
// leading "!" or "^" (a negated class never matches "/"); "{a,b}" alternatives, not nested.
// ASCII letters match regardless of case; every other character matches only itself. There is
// no escape character.
//
// The pattern is compiled to a small automaton and run over the target one character at a
// time, so a match costs time linear in the target for a given pattern, whatever the pattern.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace glob {

enum class Error {
  Invalid,   // unclosed class, reversed range, unopened, unclosed or nested braces
  TooLarge,  // valid, but more than the matcher is willing to build
};

class Matcher {
 public:
  static std::expected<Matcher, Error> compile(std::string_view pattern);

  // Whether the pattern matches the whole target (UTF-8; an invalid byte counts as one
  // character, which no literal or range of a valid pattern names).
  bool matches(std::string_view target) const;

  // Number of automaton states; what the size limit is counted in.
  std::size_t size() const { return states_.size(); }

 private:
  enum class Op : std::uint8_t { Char, AnyButSlash, Any, Class, Split, Jump, Match };
  struct State {
    Op op;
    std::uint32_t arg = 0;   // the character (Char) or the class index (Class)
    std::uint32_t out = 0;   // next state
    std::uint32_t out2 = 0;  // second branch (Split)
  };
  struct Range {
    std::uint32_t lo, hi;
  };
  struct Class {
    std::uint32_t first = 0, count = 0;  // into ranges_
    bool negated = false;
  };

  bool class_has(const Class& c, std::uint32_t ch) const;
  bool accepts(const State& s, std::uint32_t ch) const;
  bool matches_sparse(std::string_view target) const;
  bool matches_bits(std::string_view target) const;
  bool matches_word(std::string_view target) const;
  void build_bit_tables();

  // Small automata (nearly every real pattern) also run bit-parallel: one bit per state that
  // consumes a character, with the states each one leads to precomputed as a mask.
  static constexpr std::size_t kWords = 4;
  static constexpr std::size_t kBitStates = 64 * kWords;
  using Mask = std::array<std::uint64_t, kWords>;
  bool bits_ = false;
  std::vector<std::uint32_t> consuming_;  // bit index -> state
  std::vector<Mask> follow_;              // bit index -> states after it consumed a character
  std::vector<Mask> ascii_accept_;        // character 0-127 -> states that accept it
  Mask start_mask_{};
  Mask match_mask_{};

  std::vector<State> states_;
  std::vector<Range> ranges_;
  std::vector<Class> classes_;
  std::uint32_t start_ = 0;

  friend class Compiler;
};

// The limit on states plus class ranges that compile() accepts.
inline constexpr std::size_t kMaxProgram = 1u << 16;

}  // namespace glob
