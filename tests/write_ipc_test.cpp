// bind_roots, write_text and write_bytes through the headless driver.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>

#include "confine.h"
#include "fsops.h"
#include "support/fixtures.h"

using confine::GrantMap;

namespace fs = std::filesystem;
using jsonx::Json;
using testing_support::Driver;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string kProj = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

using testing_support::base64;
using testing_support::grant_of;
using testing_support::uri_component;

class WriteCommands : public testing::Test {
 protected:
  void SetUp() override {
    for (auto d : {"proj", "other", "data"}) fs::create_directories(tmp / d);
    GrantMap grants{{kProj, grant_of(tmp / "proj")}, {kOther, grant_of(tmp / "other")}};
    testing_support::write_grants(data, grants);
  }

  Json call(Driver& d, const std::string& cmd, Json args) {
    return d.send(Json{{"id", 1}, {"cmd", cmd}, {"args", std::move(args)}});
  }
  Json raw(Driver& d, const std::string& bytes, Json headers, std::optional<std::uint64_t> length = std::nullopt) {
    Json line{{"id", 2}, {"cmd", "write_bytes"}, {"raw", base64(bytes)}, {"headers", std::move(headers)}};
    if (length) line["rawLength"] = *length;
    return d.send(line);
  }
  static Json args_header(const std::string& grant, const std::string& task, const std::string& path) {
    Json a{{"grantId", grant}, {"taskId", task}, {"path", path}};
    return Json{{"X-Talven-Args", uri_component(jsonx::dump(a))}};
  }
  static Json root(const std::string& grant, const std::string& label, Json right) {
    return Json{{"grantId", grant}, {"label", label}, {"right", std::move(right)}};
  }

  TempDir tmp;
  std::string data = tmp / "data";
};

}  // namespace

// Past a NUL byte nothing more is read of a text; what follows it must still be refused, in a
// body as in the header of a raw call.
TEST_F(WriteCommands, ANulByteDoesNotHideTextAfterTheArguments) {
  Driver d({"--data", data, "--home", tmp.path()});
  const std::string args = jsonx::dump(Json{{"grantId", kProj}, {"taskId", "t1"}, {"path", "n.txt"}, {"content", "x"}});
  auto body = [&](const std::string& text) { return d.send(Json{{"id", 3}, {"cmd", "write_text"}, {"body", text}}); };
  const Json junk = body(args + "junk");
  EXPECT_EQ(junk["ok"], false);
  EXPECT_EQ(body(args + std::string("\0junk", 5)), junk);
  EXPECT_EQ(body(args + std::string("\0", 1))["ok"], false);

  const Json needs_args = Json{{"code", "invalid"}, {"message", "write_bytes needs its arguments."}};
  const std::string header = args_header(kProj, "t1", "n.bin")["X-Talven-Args"];
  EXPECT_EQ(raw(d, "x", Json{{"x-talven-args", header + "junk"}})["error"], needs_args);
  EXPECT_EQ(raw(d, "x", Json{{"x-talven-args", header + "%00junk"}})["error"], needs_args);
  EXPECT_EQ(raw(d, "x", Json{{"x-talven-args", header + "%00"}})["error"], needs_args);
  EXPECT_EQ(d.finish(), 0);
  EXPECT_FALSE(fs::exists(tmp / "proj/n.txt"));
  EXPECT_FALSE(fs::exists(tmp / "proj/n.bin"));
}

TEST_F(WriteCommands, BindRoots) {
  Driver d({"--data", data, "--home", tmp.path()});
  auto ok =
      call(d, "bind_roots", {{"taskId", "t1"}, {"roots", Json::array({root(kProj, "Proj", {{"edit", nullptr}})})}});
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  EXPECT_TRUE(ok["json"].is_null());
  // An element as an array of its three values adds a root.
  auto added =
      call(d, "bind_roots",
           {{"taskId", "t1"},
            {"roots", Json::array({root(kProj, "Proj", "edit"), Json::array({kOther, "Other", "read_only"})})}});
  ASSERT_EQ(added["ok"], true) << added.dump();

  // Malformed roots are argument rejections (text naming roots), before the body runs.
  for (const Json& roots :
       {Json::array({root(kProj, "Proj", {{"edit", true}})}),
        Json::array({root(kProj, "Proj", {{"edit", nullptr}, {"read_only", nullptr}})}),
        Json::array({root(kProj, "Proj", "Edit")}), Json::array({root(kProj, "Proj", Json::object())}),
        Json::array({Json{{"grantId", kProj}, {"label", "P"}, {"right", "edit"}, {"x", 1}}}),
        Json::array({Json{{"grantId", kProj}, {"label", "P"}}}), Json::array({Json::array({kProj, "P"})}),
        Json(nullptr), Json("roots")}) {
    auto r = call(d, "bind_roots", {{"taskId", "t2"}, {"roots", roots}});
    ASSERT_EQ(r["ok"], false) << roots.dump();
    ASSERT_TRUE(r["error"].is_string()) << r.dump();
    EXPECT_NE(r["error"].get<std::string>().find("`roots`"), std::string::npos) << r.dump();
  }
  auto missing = call(d, "bind_roots", {{"taskId", "t2"}});
  EXPECT_TRUE(missing["error"].is_string());
  auto repeated = d.send(Json{
      {"id", 3},
      {"cmd", "bind_roots"},
      {"body", R"({"taskId":"t2","roots":[{"grantId":")" + kProj + R"(","label":"a","label":"b","right":"edit"}]})"}});
  ASSERT_TRUE(repeated["error"].is_string()) << repeated.dump();
  EXPECT_NE(repeated["error"].get<std::string>().find("duplicate field `label`"), std::string::npos);

  // An empty list reaches the body.
  auto empty = call(d, "bind_roots", {{"taskId", "t2"}, {"roots", Json::array()}});
  EXPECT_EQ(empty["error"].dump(), R"({"code":"invalid","message":"Choose at least one folder."})");
  auto changed = call(d, "bind_roots", {{"taskId", "t1"}, {"roots", Json::array({root(kProj, "Proj", "read_only")})}});
  EXPECT_EQ(changed["error"]["code"], "roots_changed");
  EXPECT_EQ(d.finish(), 0);

  EXPECT_EQ(read_file(data + "/tasks/t1/roots.json"), R"([{"grantId":")" + kProj +
                                                          R"(","label":"Proj","right":"edit"},{"grantId":")" + kOther +
                                                          R"(","label":"Other","right":"read_only"}])");
  EXPECT_FALSE(fs::exists(data + "/tasks/t2"));
}

TEST_F(WriteCommands, WriteText) {
  Driver d({"--data", data, "--home", tmp.path()});
  Json args{{"grantId", kProj}, {"taskId", "t1"}, {"path", "notes/a.md"}, {"content", "héllo"}};
  auto first = call(d, "write_text", args);
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["json"].dump(), R"({"replaced":false,"bytes":6})");
  args["content"] = "";
  EXPECT_EQ(call(d, "write_text", args)["json"].dump(), R"({"replaced":true,"bytes":0})");
  args.erase("content");
  EXPECT_TRUE(call(d, "write_text", args)["error"].is_string());
  auto folder = call(d, "write_text", {{"grantId", kProj}, {"taskId", "t1"}, {"path", "notes"}, {"content", "x"}});
  EXPECT_EQ(folder["error"].dump(),
            R"({"code":"is_folder","message":"notes is a folder, so a file cannot be written there."})");
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(read_file(tmp / "proj/notes/a.md"), "");
  auto j = fsops::read_journal(data + "/undo", "t1");
  ASSERT_TRUE(j && *j);
  EXPECT_EQ((*j)->entries.size(), 2u);
}

TEST_F(WriteCommands, WriteBytes) {
  Driver d({"--data", data, "--home", tmp.path()});
  const std::string bytes("\0\xff\x01 binary\r\n", 12);
  auto r = raw(d, bytes, args_header(kProj, "t1", "dossier/café + 1.bin"));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["json"].dump(), R"({"replaced":false,"bytes":12})");
  EXPECT_EQ(read_file(tmp / "proj/dossier/café + 1.bin"), bytes);
  EXPECT_EQ(raw(d, "", args_header(kProj, "t1", "dossier/café + 1.bin"))["json"].dump(),
            R"({"replaced":true,"bytes":0})");

  const Json too_large = Json{{"code", "too_large"}, {"message", "The file is too large to save."}};
  const Json needs_args = Json{{"code", "invalid"}, {"message", "write_bytes needs its arguments."}};
  // The size is judged first: even without a header an oversized body is too large. The
  // transport stops reading one byte past the limit and reports the length it saw.
  EXPECT_EQ(raw(d, "abc", Json::object(), 67'108'865)["error"], too_large);
  EXPECT_EQ(raw(d, "abc", args_header(kProj, "t1", "big.bin"), 67'108'865)["error"], too_large);
  EXPECT_EQ(raw(d, "abc", Json::object(), 67'108'864)["error"], needs_args);

  for (const Json& headers :
       {Json::object(), Json{{"x-talven-args", "%7B%22grantId%22"}}, Json{{"x-talven-args", "%zz"}},
        Json{{"x-talven-args", "{\"grantId\":\"" + kProj + "\",\"taskId\":\"t1\",\"path\":\"é\"}"}},
        Json{{"x-talven-args", uri_component("{\"grantId\":\"" + kProj + "\",\"taskId\":\"t1\"}")}},
        Json{{"x-talven-args",
              uri_component("{\"grantId\":\"" + kProj + "\",\"taskId\":\"t1\",\"path\":\"a\",\"path\":\"b\"}")}}}) {
    EXPECT_EQ(raw(d, "x", headers)["error"], needs_args) << headers.dump();
  }

  auto json_body = d.send(Json{{"id", 4},
                               {"cmd", "write_bytes"},
                               {"args", Json{{"grantId", kProj}, {"taskId", "t1"}, {"path", "x.bin"}}},
                               {"headers", args_header(kProj, "t1", "x.bin")}});
  EXPECT_EQ(json_body["error"].dump(), R"({"code":"invalid","message":"write_bytes needs raw bytes."})");

  // The body's own refusals come through unchanged.
  auto gate = raw(d, "x", args_header(kOther, "t1", "x.bin"));
  EXPECT_EQ(gate["error"]["code"], "wrong_folder");
  EXPECT_EQ(d.finish(), 0);
  EXPECT_FALSE(fs::exists(tmp / "proj/x.bin"));
  EXPECT_FALSE(fs::exists(tmp / "proj/big.bin"));
}
