// The scene protocol's tables of spellings: each a list of {value, spelling} rows, read both ways.
// The driver's JSON edge translates every kind of value through one such table.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

namespace computer::sim {

// The value of the first row spelt so; none when no row is.
template <class T, class S, std::size_t N>
std::optional<T> value_of(const std::pair<T, S> (&table)[N], const S& spelling) {
  for (const auto& [value, s] : table)
    if (s == spelling) return value;
  return std::nullopt;
}

// The spelling of the first row of this value; `otherwise` when no row has it.
template <class T, class S, std::size_t N>
S spelling_of(const std::pair<T, S> (&table)[N], T value, S otherwise = S{}) {
  for (const auto& [v, s] : table)
    if (v == value) return s;
  return otherwise;
}

}  // namespace computer::sim
