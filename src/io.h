#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "error.h"

namespace ruxo {

/// A source of bytes, read by one task at a time.
class ByteSource {
 public:
  enum class State { ok, end, failed };
  struct ReadResult {
    std::size_t n = 0;  // bytes placed at the start of the buffer, also with end/failed
    State state = State::ok;
    Error error;  // set with `failed`
  };
  virtual ~ByteSource() = default;
  virtual ReadResult read(std::span<char> buffer) = 0;
  /// Reads what is there without waiting: n = 0 with `ok` when nothing is, or when
  /// the source cannot tell without waiting.
  virtual ReadResult readNow(std::span<char> buffer) {
    (void)buffer;
    return {};
  }
};

/// A sink of bytes.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  /// Writes all of `data` or fails.
  virtual Status write(std::span<const char> data) = 0;
};

/// Reads a file descriptor, retrying on EINTR.
class FdSource : public ByteSource {
 public:
  /// `name` names the file in read errors ("read NAME: reason").
  FdSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ReadResult read(std::span<char> buffer) override { return read(buffer, {}); }
  ReadResult readNow(std::span<char> buffer) override { return readNow(buffer, {}); }
  /// One read into `buffer` and then `more`, as one system call: `n` counts the bytes
  /// of both, `buffer` filled first.
  ReadResult read(std::span<char> buffer, std::span<char> more);
  ReadResult readNow(std::span<char> buffer, std::span<char> more);

 private:
  int fd_;
  std::string name_;
  bool nowaitWorks_ = true;  // the file can be read without waiting, as far as we know
};

/// Writes a file descriptor in full, retrying on EINTR and short writes.
class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status write(std::span<const char> data) override;

 private:
  int fd_;
};

/// The error of a write into a pipe whose reader has gone.
Error closedPipeError();

/// The system's reason for `errno`, in lower case ("permission denied").
std::string systemReason(int error);

}  // namespace ruxo
