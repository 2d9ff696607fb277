#pragma once
// Running the calling test program again as a process of its own, for tests
// that need a second process run ("the next launch", "another process"): the
// child runs one test case with some environment variables added, and that
// test case tells the child run from the parent run by those variables.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace trelwick::testing {

struct TestProgramRun {
  std::string output;  // what the child printed on its standard output
  int exitCode = -1;   // 128 + the signal when a signal ended it; -1 when it did not start
};

/// Runs this program with --gtest_filter=`testName` and `environment`
/// ("NAME=value" entries) added to this process's environment; waits for its end.
inline TestProgramRun runThisTestAgain(const std::string& testName, const std::vector<std::string>& environment) {
  TestProgramRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);

  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + testName;
  std::vector<char*> argv = {program.data(), filter.data(), nullptr};
  std::vector<std::string> envStrings = environment;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (spawned != 0) return run;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace trelwick::testing
