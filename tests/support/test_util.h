// Small helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// How many times `needle` occurs in `text` (overlaps included).
inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Polls `done` every 2 ms until it holds (true) or `timeout` has passed (false).
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Puts the named environment variables back as they were (set or unset) when it goes, so that a
// fixture's settings do not reach the tests that run after it in the same process.
class SavedEnvironment {
 public:
  SavedEnvironment(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~SavedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  SavedEnvironment(const SavedEnvironment&) = delete;
  SavedEnvironment& operator=(const SavedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Under gtest's stderr capture: what was written since the capture began, capturing again.
inline std::string take_captured_stderr() {
  std::string text = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  return text;
}

// Redirects standard error (fd 2) of the whole process to a temporary file while alive; text()
// reads what was written so far, from any thread. On destruction the captured text is handed on
// to the previous standard error, so an enclosing capture sees it too.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    std::FILE* f = std::tmpfile();
    if (!f) std::abort();
    file_ = ::dup(::fileno(f));
    std::fclose(f);
    ::dup2(file_, 2);
  }
  ~StderrCapture() {
    std::string captured = text();
    ::dup2(saved_, 2);
    for (size_t done = 0; done < captured.size();) {
      ssize_t n = ::write(2, captured.data() + done, captured.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(saved_);
    ::close(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    off_t offset = 0;
    for (;;) {
      ssize_t n = ::pread(file_, buf, sizeof buf, offset);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      offset += n;
    }
    return out;
  }

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace testsupport
