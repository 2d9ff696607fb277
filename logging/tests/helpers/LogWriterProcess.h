#pragma once
// Starting the log_writer helper (helpers/log_writer.cpp) as a process of its
// own, in the test's home: its ORSALO_HOME is platform::homeDirectory().

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/Sandbox.h"

extern char** environ;

namespace trelwick::testing {

#ifndef TRELWICK_LOG_WRITER
#error "TRELWICK_LOG_WRITER names the log_writer program (logging/CMakeLists.txt)"
#endif

class LogWriterProcess {
 public:
  /// Starts log_writer with `args`; its standard output comes to readLine().
  explicit LogWriterProcess(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);

    std::vector<std::string> argStrings = {TRELWICK_LOG_WRITER};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStrings = {"ORSALO_HOME=" + platform::homeDirectory()};
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "ORSALO_HOME=", 12) != 0) envStrings.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& entry : envStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    output_ = pipeFds[0];
  }

  ~LogWriterProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (output_ >= 0) ::close(output_);
  }
  LogWriterProcess(const LogWriterProcess&) = delete;
  LogWriterProcess& operator=(const LogWriterProcess&) = delete;

  bool started() const { return pid_ > 0; }

  /// The next line the process printed, without its line feed; nothing at its end.
  std::optional<std::string> readLine() {
    std::string line;
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      char buffer[4096];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  /// Everything printed until the process closed its output.
  std::string readAll() {
    std::string all;
    while (auto line = readLine()) all += *line + "\n";
    return all;
  }

  void kill(int signal) { ::kill(pid_, signal); }

  /// Waits for the end of the process: its exit code, or 128 + the signal that ended it.
  int wait() {
    if (exited_) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
  bool exited_ = false;
  int status_ = -1;
};

/// Runs log_writer to its end; answers its exit code (and what it printed).
inline int runLogWriter(const std::vector<std::string>& args, std::string* output = nullptr) {
  LogWriterProcess process(args);
  if (!process.started()) return -1;
  std::string all = process.readAll();
  if (output) *output = std::move(all);
  return process.wait();
}

}  // namespace trelwick::testing
