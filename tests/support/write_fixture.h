// A bridge over two granted folders with an app data folder beside them, for the write tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "confine.h"
#include "fsops.h"
#include "support/fixtures.h"

namespace fsops {
// How GoogleTest prints what undo could not put back.
inline void PrintTo(const UndoLeftover& l, std::ostream* os) { *os << "{" << l.path << ", " << l.reason << "}"; }
}  // namespace fsops

namespace testing_support {

inline const std::string kProj = "0123456789abcdef0123456789abcdef";
inline const std::string kOther = "fedcba9876543210fedcba9876543210";

// Granted folders proj (kProj) and other (kOther), a folder "outside" that is not granted, and
// the app data folder "data".
class WriteFixture : public testing::Test {
 protected:
  void SetUp() override {
    for (auto d : {"proj", "other", "outside", "data"}) std::filesystem::create_directories(tmp / d);
    bridge = std::make_shared<confine::Bridge>(
        tmp / "data/grants.json", confine::GrantMap{{kProj, grant_of(tmp / "proj")}, {kOther, grant_of(tmp / "other")}},
        tmp / "data/undo", fsops::journal_folder);
    proj = *confine::resolve_grant(*bridge, kProj);
  }

  Result<fsops::WriteResult> write(const std::string& path, const std::string& content,
                                   const std::string& task = "task-1", const std::string& grant = kProj) {
    return fsops::write_text(*bridge, grant, task, path, content);
  }
  std::string in(const std::string& rel) const { return proj.path + "/" + rel; }
  std::optional<fsops::Journal> journal(const std::string& task = "task-1") const {
    auto j = fsops::read_journal(bridge->undo_root, task);
    if (!j) throw std::runtime_error("journal unreadable");
    return *j;
  }
  void bind(const std::string& task, std::vector<confine::BoundRoot> roots) {
    auto r = confine::bind_roots_task(*bridge, task, std::move(roots));
    if (!r) throw std::runtime_error("bind failed: " + r.error().message);
  }
  // Names in a folder that start with ".talvenmir-".
  static std::vector<std::string> temporaries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(".talvenmir-")) out.push_back(e.path());
    }
    return out;
  }
  static std::optional<std::string> quarantine(const std::string& path) {
    char buf[1024];
    ssize_t n = ::getxattr(path.c_str(), fsops::kForeignContentAttr, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  TempDir tmp;
  std::shared_ptr<confine::Bridge> bridge;
  confine::GrantedFolder proj;
};

}  // namespace testing_support
