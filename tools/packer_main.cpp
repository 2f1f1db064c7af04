// talvenmir-asset-packer: turns the web folder into the sources of the built-in asset store.
//
//   talvenmir-asset-packer --root DIR --out DIR [--page /index.html]... [--quality 0-11]
//
// Writes assets_table.cpp, assets_blob.S and assets_blob.bin into the output folder.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "store_tables.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "talvenmir-asset-packer: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, out;
  std::vector<std::string> pages;
  int quality = 11;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return fail("missing value after " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--root") {
      root = value;
    } else if (arg == "--out") {
      out = value;
    } else if (arg == "--page") {
      pages.push_back(value);
    } else if (arg == "--quality") {
      char* end = nullptr;
      const long q = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || q < 0 || q > 11) return fail("--quality takes 0 to 11");
      quality = static_cast<int>(q);
    } else {
      return fail("unknown option " + std::string(arg));
    }
  }
  if (root.empty() || out.empty()) {
    return fail("usage: talvenmir-asset-packer --root DIR --out DIR [--page PATH]... [--quality N]");
  }

  auto files = assets::pack::collect(root);
  if (!files) return fail(files.error());
  auto packed = assets::pack::pack(std::move(*files), pages, quality);
  if (!packed) return fail(packed.error());
  if (auto written = assets::pack::write_outputs(*packed, out); !written) return fail(written.error());
  return 0;
}
