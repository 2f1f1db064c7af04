// Shared test fixtures: temporary folders and the headless driver as a child process.
#pragma once

#include <string>
#include <vector>

#include "confine.h"
#include "util/json.h"

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& content);

// The grant of an existing folder as grants.json records it; the name defaults to the folder's
// own name.
confine::Grant grant_of(const std::string& path, const std::string& name = {}, std::uint64_t created_ms = 1);
// Writes the grants.json of an app data folder, for a driver or bridge started on it.
void write_grants(const std::string& data_dir, const confine::GrantMap& grants);
std::string read_file(const std::string& path);

// talvenmir-ipc running as a child; each call writes one line and reads the answer line.
class Driver {
 public:
  // With a `wrapper` (a program and its arguments), the program runs under it.
  explicit Driver(std::vector<std::string> args, std::string program = TALVENMIR_IPC_BIN,
                  std::vector<std::string> wrapper = {});
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  int pid() const { return pid_; }
  jsonx::Json send(const jsonx::Json& line);
  jsonx::Json send_text(const std::string& line);
  // Writes lines without waiting for their answers.
  void post(const std::string& lines);
  // Closes the input and waits; answers the exit status.
  int finish();
  // Ends the driver at once (SIGKILL) and waits for it.
  void kill();
  // What the driver wrote to standard error so far (after finish(): all of it).
  std::string error_output();

 private:
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_;
  std::string err_text_;
};

// Standard base64 of the bytes, and what a page's encodeURIComponent makes of a text.
std::string base64(std::string_view bytes);
std::string uri_component(std::string_view text);

// Runs the driver over all the lines at once and answers its output lines.
std::vector<jsonx::Json> run_driver(const std::vector<std::string>& args, const std::vector<std::string>& lines);

}  // namespace testing_support
