// save_file: the name proposed in the save dialog, the arguments header and the raw body, and
// the save itself: written whole through a hidden temporary file, or not at all.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <filesystem>

#include "fsops.h"
#include "savefile.h"
#include "shell/headless/headless.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;
using jsonx::Json;
using testing_support::base64;
using testing_support::Driver;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

TEST(SaveName, Cleaning) {
  const std::string letters300(300, 'l');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b:c?.txt", "a_b_c_.txt"},
      {"..report.pdf..", "report.pdf"},
      {"...", "download"},
      {"", "download"},
      {" . . ", "download"},
      {"con.txt", "_con.txt"},
      {"CONOUT$", "_CONOUT$"},
      {"conin$.log", "_conin$.log"},
      {"con.tar.gz", "con.tar.gz"},
      {letters300 + ".txt", std::string(196, 'l') + ".txt"},
      {"x." + std::string(25, 'e'), "x." + std::string(25, 'e')},
      {"x." + std::string(19, 'e'), "x." + std::string(19, 'e')},
      {std::string(300, 'l') + "." + std::string(25, 'e'), std::string(200, 'l')},
      {"abc .txt", "abc.txt"},
      {"abc. .txt", "abc.txt"},
      {"lpt9", "_lpt9"},
      {"LpT9.doc", "_LpT9.doc"},
      {"lpt10.txt", "lpt10.txt"},
      {"com0", "_com0"},
      {"nul", "_nul"},
      {"Aux.c", "_Aux.c"},
      {"prn.", "_prn"},
      {"console.txt", "console.txt"},
      {"COM\u00B9.txt", "_COM\u00B9.txt"},
      {"lpt\u00B3x", "_lpt\u00B3x"},
      {"COM\u2074", "COM\u2074"},
      {"a*b|c\"d<e>f\\g", "a_b_c_d_e_f_g"},
      {"tab\there\x7f\u0085", "tab_here__"},
      {"\u00e9t\u00e9 r\u00e9sum\u00e9.pdf", "\u00e9t\u00e9 r\u00e9sum\u00e9.pdf"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(savefile::clean_name(in), out) << in;
  // Lengths count characters, not bytes.
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\u00e9";
  std::string wide200;
  for (int i = 0; i < 196; ++i) wide200 += "\u00e9";
  EXPECT_EQ(savefile::clean_name(wide + ".txt"), wide200 + ".txt");
  // A reserved stem that is long: the "_" still fits within 200 characters.
  const std::string reserved = savefile::clean_name("COM\u00B9" + letters300 + ".txt");
  EXPECT_EQ(reserved, "_COM\u00B9" + std::string(191, 'l') + ".txt");
  EXPECT_EQ(reserved.size(), 201u);  // 200 characters, one of them two bytes
}

TEST(SaveName, TrimName) {
  EXPECT_EQ(savefile::trim_name("a. . ."), "a");
  EXPECT_EQ(savefile::trim_name("a .txt"), "a .txt");
  EXPECT_EQ(savefile::trim_name("a\t"), "a\t");
  EXPECT_EQ(savefile::trim_name(" . ."), "");
  EXPECT_EQ(savefile::trim_name(" a"), " a");
}

// ---- the save itself -------------------------------------------------------------------------

std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename();
    if (name.starts_with(".talvenmir-")) out.push_back(name);
  }
  return out;
}

mode_t umask_now() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

bool xattrs_work(const std::string& file) {
  return ::setxattr(file.c_str(), fsops::kForeignContentAttr, "0081;5f000000;Browser;", 22, 0) == 0;
}

class Save : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home + "/Downloads");
    fs::create_directories(home + "/.ssh");
    fs::create_directories(home + "/place");
  }
  Result<savefile::SaveFileResult> save(const std::optional<std::string>& chosen, const std::string& content = "new") {
    platform.queue_dialog(shell::headless::SaveReply{chosen});
    return savefile::save_file(platform, "suggested.txt", content);
  }
  TempDir tmp;
  std::string home = tmp / "home";
  shell::headless::HeadlessPlatform platform{shell::headless::Folders{tmp / "home", tmp / "data", std::nullopt}};
};

TEST_F(Save, WritesANewFile) {
  auto r = save(home + "/place/out.txt", std::string("bytes\0and more", 14));
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_TRUE(r->saved);
  EXPECT_EQ(read_file(home + "/place/out.txt"), std::string("bytes\0and more", 14));
  struct stat st {};
  ASSERT_EQ(::stat((home + "/place/out.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~umask_now());
  EXPECT_TRUE(leftovers(home + "/place").empty());
  auto log = platform.take_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["dialog"].dump(),
            "{\"kind\":\"save\",\"name\":\"suggested.txt\",\"start\":" + Json(home + "/Downloads").dump() + "}");

  // Without a Downloads folder the dialog starts where the desktop chooses.
  fs::remove(home + "/Downloads");
  ASSERT_TRUE(save(home + "/place/empty.txt", ""));
  EXPECT_EQ(read_file(home + "/place/empty.txt"), "");
  EXPECT_TRUE(platform.take_log()[0]["dialog"]["start"].is_null());
}

TEST_F(Save, ReplacesAFileWholeKeepingItsQuarantineNotItsMode) {
  const std::string target = home + "/place/report.txt";
  write_file(target, "old content");
  ::chmod(target.c_str(), 0600);
  const bool with_xattrs = xattrs_work(target);
  ASSERT_TRUE(save(target, "new content"));
  EXPECT_EQ(read_file(target), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~umask_now());
  if (with_xattrs) {
    char buf[256] = {};
    const ssize_t n = ::getxattr(target.c_str(), fsops::kForeignContentAttr, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "0083;5f000000;Browser;");
    // A new file gets a value of its own.
    ASSERT_TRUE(save(home + "/place/fresh.txt"));
    const ssize_t m = ::getxattr((home + "/place/fresh.txt").c_str(), fsops::kForeignContentAttr, buf, sizeof buf);
    ASSERT_GT(m, 0);
    EXPECT_TRUE(std::string(buf, static_cast<std::size_t>(m)).ends_with(";Talvenmir;"));
  }
  EXPECT_TRUE(leftovers(home + "/place").empty());
}

TEST_F(Save, CancelWritesNothing) {
  auto r = save(std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->saved);
  EXPECT_TRUE(fs::is_empty(home + "/place"));
}

TEST_F(Save, PlacesThatAreRefused) {
  fs::create_directory_symlink(home + "/.ssh", home + "/innocent");
  fs::create_directories(home + "/place/folder");
  write_file(home + "/place/folder/kept", "k");
  write_file(home + "/place/target", "target");
  fs::create_symlink("target", home + "/place/link");
  write_file(home + "/place/afile", "f");
  struct Case {
    std::string chosen;
    BridgeError error;
  };
  const BridgeError sensitive("sensitive", "Talvenmir skips this file to protect passwords and keys.");
  const BridgeError unusable("io", "That place cannot be used.");
  const std::vector<Case> cases = {
      {home + "/.ssh/config", sensitive},
      {home + "/place/id_rsa", sensitive},
      {home + "/place/server.pem", sensitive},
      {home + "/place/.env", sensitive},
      {home + "/innocent/notes.txt", sensitive},  // the folder is .ssh once its link is resolved
      {"/", unusable},
      {"relative.txt", unusable},
      {home + "/place/..", unusable},
      {home + "/place/folder", BridgeError("bad_name", "The name is not allowed on this computer.")},
      {home + "/place/link", BridgeError::internal()},
      {home + "/missing/out.txt", BridgeError("not_found", "Not found.")},
      {home + "/place/afile/out.txt", BridgeError("not_found", "Not found.")},
  };
  for (const auto& c : cases) {
    auto r = save(c.chosen);
    ASSERT_FALSE(r) << c.chosen;
    EXPECT_EQ(r.error(), c.error) << c.chosen;
  }
  EXPECT_EQ(read_file(home + "/place/folder/kept"), "k");
  EXPECT_TRUE(fs::is_symlink(home + "/place/link"));
  EXPECT_EQ(read_file(home + "/place/target"), "target");
  EXPECT_TRUE(leftovers(home + "/place").empty());
  EXPECT_TRUE(fs::is_empty(home + "/.ssh"));
}

int deny_rename(fsops::WriteStep step) { return step == fsops::WriteStep::rename ? EACCES : 0; }
int disk_full_on_sync(fsops::WriteStep step) { return step == fsops::WriteStep::sync ? ENOSPC : 0; }

TEST_F(Save, AFailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  const std::string target = home + "/place/report.txt";
  write_file(target, "old");
  fsops::set_write_fault(deny_rename);
  auto denied = save(target);
  fsops::set_write_fault(disk_full_on_sync);
  auto full = save(home + "/place/new.txt");
  fsops::set_write_fault(nullptr);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), BridgeError("denied", "This computer did not allow Talvenmir to use this file."));
  ASSERT_FALSE(full);
  EXPECT_STREQ(full.error().code, "disk_full");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_FALSE(fs::exists(home + "/place/new.txt"));
  EXPECT_TRUE(leftovers(home + "/place").empty());
}

// ---- through the driver ----------------------------------------------------------------------

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

TEST(SaveCommand, ThroughTheDriver) {
  TempDir tmp;
  const std::string home = tmp / "home";
  fs::create_directories(home + "/Downloads");
  Driver d({"--data", tmp / "data", "--home", home});
  auto save = [&](const std::string& content, const std::optional<std::string>& header,
                  std::optional<std::uint64_t> length = std::nullopt) {
    Json line{{"id", 1}, {"cmd", "save_file"}, {"raw", base64(content)}};
    if (header) line["headers"] = Json{{"X-Talven-Args", *header}};
    if (length) line["rawLength"] = *length;
    return d.send(line);
  };
  d.send(Json{{"log", true}});  // what start-up asked of the desktop

  d.send(Json{{"dialog", {{"save", home + "/Downloads/a_b_c_.txt"}}}});
  auto saved = save("hello", percent_encode(R"({"name":"a/b:c?.txt","other":[1,{"x":null}]})"));
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["json"].dump(), R"({"saved":true})");
  EXPECT_EQ(read_file(home + "/Downloads/a_b_c_.txt"), "hello");
  const Json log = d.send(Json{{"log", true}});
  EXPECT_EQ(log["log"][0]["dialog"]["name"], "a_b_c_.txt");

  d.send(Json{{"dialog", {{"save", nullptr}}}});
  EXPECT_EQ(save("x", percent_encode(R"({"name":" . "})"))["json"].dump(), R"({"saved":false})");
  const Json log2 = d.send(Json{{"log", true}});
  EXPECT_EQ(log2["log"][0]["dialog"]["name"], "download");

  d.send(Json{{"dialog", {{"save", home + "/.ssh-key.pem"}}}});
  EXPECT_EQ(save("x", percent_encode(R"({"name":"k.pem"})"))["error"]["code"], "sensitive");
  EXPECT_FALSE(fs::exists(home + "/.ssh-key.pem"));
  d.send(Json{{"log", true}});

  const std::string needs_args = R"({"code":"invalid","message":"save_file needs its arguments."})";
  const std::vector<std::optional<std::string>> bad_headers = {
      std::nullopt,
      "",
      "{\"name\":\"caf\xc3\xa9\"}",  // UTF-8 that was not percent-encoded
      percent_encode(R"({"name":"a"})") + "%",
      percent_encode(R"({"name":"a"})") + "%4",
      "%zz" + percent_encode(R"({"name":"a"})"),
      percent_encode("{\"name\":\"") + "%ff" + percent_encode("\"}"),
      percent_encode(R"({"name":"a","name":"b"})"),
      percent_encode(R"({"name":5})"),
      percent_encode(R"({"nome":"a"})"),
      percent_encode(R"({"name":"a"} x)"),
  };
  for (const auto& h : bad_headers) {
    EXPECT_EQ(save("x", h)["error"].dump(), needs_args) << (h ? *h : "(none)");
  }
  // "%41" is A, "+" stays "+", either hex case works.
  d.send(Json{{"dialog", {{"save", nullptr}}}});
  EXPECT_EQ(save("x", "%7B%22name%22%3a%22%41+b%22%7D")["json"].dump(), R"({"saved":false})");
  const Json log3 = d.send(Json{{"log", true}});
  EXPECT_EQ(log3["log"][0]["dialog"]["name"], "A+b");

  // The size is judged first, before the header.
  EXPECT_EQ(save("x", std::nullopt, 104'857'601)["error"].dump(),
            R"({"code":"too_large","message":"The file is too large to save."})");
  EXPECT_EQ(save("x", std::nullopt, 104'857'600)["error"].dump(), needs_args);
  auto json_body = d.send(Json{{"id", 2},
                               {"cmd", "save_file"},
                               {"args", {{"name", "a"}}},
                               {"headers", {{"x-talven-args", percent_encode(R"({"name":"a"})")}}}});
  EXPECT_EQ(json_body["error"].dump(), R"({"code":"invalid","message":"save_file needs raw bytes."})");
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
