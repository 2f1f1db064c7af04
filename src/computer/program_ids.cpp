#include "computer/program_ids.h"

namespace computer::ids {
namespace {

constexpr std::string_view kExe = "exe:";
constexpr std::string_view kPkg = "pkg:";

}  // namespace

std::optional<std::string_view> exe_name(std::string_view id) {
  if (id.size() < 4) return std::nullopt;
  const std::string_view rest = id.substr(4);
  if (id.starts_with(kExe)) {
    // What follows the last ":" qualifies the program file and is not part of its name.
    auto colon = rest.rfind(':');
    return colon == std::string_view::npos ? rest : rest.substr(0, colon);
  }
  if (id.starts_with(kPkg)) {
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return rest.substr(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> package_name(std::string_view id) {
  if (id.size() < 4 || !id.starts_with(kPkg)) return std::nullopt;
  std::string_view rest = id.substr(4);
  auto colon = rest.find(':');
  if (colon != std::string_view::npos) rest = rest.substr(0, colon);
  auto underscore = rest.rfind('_');
  if (underscore != std::string_view::npos) rest = rest.substr(0, underscore);
  return rest;
}

}  // namespace computer::ids
