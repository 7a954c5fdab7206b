#pragma once
// The PID file: keeps a second instance from starting while this one runs, and tells service
// managers our process id. The guard removes the file when dropped, but only while the file
// still holds our id (another instance may have taken it over after a stale-file replacement).
#include <cstdint>
#include <expected>
#include <string>

#include "common/io_error.hpp"

namespace orvanta_sp {

class PidFile {
 public:
  // Takes the file: replaces an empty or stale one (dead or impossible PID, or the caller's own),
  // refuses while the PID in it names another running process, then creates it exclusively with
  // "<pid>\n". An error is one line naming the setting and the path, and why: "cannot create the
  // PID file ORVANTA_SP_PID_FILE=<path>: Permission denied (os error 13)" (likewise read, remove
  // the empty, remove the stale, write), "the PID file ORVANTA_SP_PID_FILE=<path> contains invalid PID 'abc':
  // invalid digit found in string", "the PID file ORVANTA_SP_PID_FILE=<path> already exists and
  // process 42 is still running".
  static std::expected<PidFile, common::IoError> create(std::string path);

  PidFile(PidFile&& other) noexcept;
  PidFile& operator=(PidFile&& other) noexcept;
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;
  ~PidFile();

  const std::string& path() const { return path_; }
  uint32_t pid() const { return pid_; }

 private:
  PidFile(std::string path, uint32_t pid) : path_(std::move(path)), pid_(pid), armed_(true) {}
  void remove_if_ours() const;

  std::string path_;
  uint32_t pid_ = 0;
  bool armed_ = false;  // false once moved from
};

}  // namespace orvanta_sp
