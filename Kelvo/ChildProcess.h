#pragma once
// Runs an outside program to completion: no shell, the arguments as a list, standard input from
// the null device, standard output (and optionally standard error) captured, and a deadline after
// which the program and everything it started in its process group are killed and reaped.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kelvo {

struct ChildCommand {
  // A path is run as it is; a bare name is looked up in this process's PATH.
  std::string executable{};
  std::vector<std::string> arguments{};  // without the program name
  std::optional<std::string> workingDirectory{};
  // Complete "NAME=value" list; unset means this process's own environment.
  std::optional<std::vector<std::string>> environment{};
  bool captureStandardError = false;  // otherwise it goes to the null device
  std::chrono::milliseconds timeout{60'000};
};

struct ChildResult {
  pid_t pid = -1;
  bool timedOut = false;  // killed at the deadline
  int exitStatus = -1;    // when the program exited by itself
  int signal = 0;         // when a signal ended it
  std::string standardOutput;
  std::string standardError;

  bool succeeded() const { return !timedOut && signal == 0 && exitStatus == 0; }
};

// Blocks until the program has ended (or was killed at the deadline) and has been reaped.
// A program that cannot be started throws std::system_error with the launch error (ENOENT when the
// executable does not exist).
ChildResult runChildProcess(const ChildCommand& command);

// This process's environment with the given "NAME=value" entries set (replacing any earlier value).
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides);

}  // namespace kelvo
