// Test support: a piece of a test run with a user's rights, never root's.
// Root opens every file whatever its mode, so a case about a right that is
// missing proves nothing as root; run in AsNobody, it holds in a suite run
// as root (as CI runs it) just as in one run by a user. Header only, for
// the unit tests of the stages, which link no test library. The files
// around it: tools/testing/test.h.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

namespace testkit {

inline constexpr unsigned kNobodyId = 65534;  // nobody and nogroup

namespace internal {

inline void PutNumber(std::string& out, std::uint32_t n) { out.append(reinterpret_cast<const char*>(&n), sizeof n); }
inline void PutText(std::string& out, const std::string& text) {
  PutNumber(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}
inline bool TakeNumber(const std::string& in, std::size_t& at, std::uint32_t& n) {
  if (in.size() - at < sizeof n) return false;
  std::memcpy(&n, in.data() + at, sizeof n);
  at += sizeof n;
  return true;
}
inline bool TakeText(const std::string& in, std::size_t& at, std::string& text) {
  std::uint32_t n;
  if (!TakeNumber(in, at, n) || in.size() - at < n) return false;
  text.assign(in, at, n);
  at += n;
  return true;
}

// Records in the pipe: kind, line, file, message.
enum Record : std::uint32_t { kFailure = 1, kCantDrop = 2 };

// In the child: becomes nobody, runs the body with every test result caught,
// writes the failures down the pipe, and ends without running the parent's
// exit handlers (the copy of its test state, LeakSanitizer's check).
[[noreturn]] inline void RunChild(int fd, const std::function<void()>& body) {
  std::string out;
  auto send = [&] {
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(4);
      done += static_cast<std::size_t>(n);
    }
  };
  const char* call = ::setgroups(0, nullptr) != 0                        ? "setgroups"
                     : ::setresgid(kNobodyId, kNobodyId, kNobodyId) != 0 ? "setresgid"
                     : ::setresuid(kNobodyId, kNobodyId, kNobodyId) != 0 ? "setresuid"
                                                                         : nullptr;
  const int error = errno;
  if (call != nullptr) {
    PutNumber(out, kCantDrop);
    PutNumber(out, 0);
    PutText(out, "");
    PutText(out, std::string(call) + ": " + std::strerror(error));
    send();
    ::_exit(0);
  }
  testing::TestPartResultArray results;
  {
    testing::ScopedFakeTestPartResultReporter catcher(testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS,
                                                      &results);
    if (::setresuid(0, 0, 0) == 0) {
      ADD_FAILURE() << "root's rights came back after the change to nobody";
    } else {
      try {
        body();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "threw: " << e.what();
      } catch (...) {
        ADD_FAILURE() << "threw something other than an exception";
      }
    }
  }
  for (int i = 0; i < results.size(); ++i) {
    const testing::TestPartResult& r = results.GetTestPartResult(i);
    if (r.passed()) continue;
    PutNumber(out, kFailure);
    PutNumber(out, static_cast<std::uint32_t>(r.line_number()));
    PutText(out, r.file_name() ? r.file_name() : "");
    // A skip can't leave the parent's test from here: it counts as a failure.
    PutText(out, std::string(r.skipped() ? "skipped as nobody: " : r.fatally_failed() ? "fatal: " : "") + r.message());
  }
  send();
  ::_exit(0);
}

}  // namespace internal

// Runs body with no right beyond a user's. Unprivileged, it runs here and
// now. As root, it runs in a forked child that has first dropped every
// group and become nobody (uid and gid 65534): the files it must reach
// need modes that let nobody do so (a directory from mkdtemp is 0700).
// Every failure inside body (EXPECT_, ASSERT_, an exception) becomes a
// failure of the calling test at its own file and line; so does a child
// that crashes or runs past timeoutMs, which is then killed. Returns "" once
// body has run, else why it couldn't run unprivileged: root that can't
// become nobody (in a user namespace that maps no other user), or no fork.
inline std::string AsNobody(const std::function<void()>& body, long timeoutMs = 10000) {
  if (::geteuid() != 0) {
    body();
    return "";
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("no pipe: ") + std::strerror(errno);
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::string("no fork: ") + std::strerror(error);
  }
  if (pid == 0) {
    ::close(fds[0]);
    internal::RunChild(fds[1], body);
  }
  ::close(fds[1]);
  // The child's report, read until it closes the pipe, within the bound.
  std::string in;
  bool timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fds[0], POLLIN, 0};
    const int r = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timedOut = r == 0;
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    ADD_FAILURE() << "the part run as nobody took longer than " << timeoutMs << " ms; it was killed";
    return "";
  }
  std::size_t at = 0;
  std::uint32_t kind, line;
  std::string file, message;
  while (internal::TakeNumber(in, at, kind) && internal::TakeNumber(in, at, line) && internal::TakeText(in, at, file) &&
         internal::TakeText(in, at, message)) {
    if (kind == internal::kCantDrop) return "root can't become nobody here (" + message + ")";
    ADD_FAILURE_AT(file.empty() ? __FILE__ : file.c_str(), static_cast<int>(line)) << "as nobody: " << message;
  }
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "the part run as nobody ended on signal " << WTERMSIG(status);
  } else if (at != in.size() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the part run as nobody ended badly (wait status " << status << ", " << in.size() - at
                  << " bytes of its report unread)";
  }
  return "";
}

}  // namespace testkit
