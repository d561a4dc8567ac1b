/*
 * Launches a program with posix_spawn, then drives one loop that drains its pipes, watches for its
 * exit and enforces the deadline. File actions and attributes are built first, then the argument
 * and environment pointers, then comes the spawn. Each pass of the loop checks for an exit, then
 * the deadline, then sleeps in poll until output, an exit or a timeout. A checked call that fails
 * throws std::system_error, and after the spawn a local guard then kills and reaps the child.
 */
#include "Kelvo/ChildProcess.h"
#include "KelvoCore/Support/FileDescriptor.h"

#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelvo {
namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void makePipe(FileDescriptor& readEnd, FileDescriptor& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno(errno, "pipe");
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
}

// The spawn attributes and file actions, released on every exit.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The posix_spawn functions return the error number instead of setting errno, so the value is
// passed on directly.
void check(int error, const char* what) {
  if (error != 0) throwErrno(error, what);
}

// Gives a descriptor that poll reports readable once the process ends, or -1 where the build or
// the kernel has none; the caller then falls back to short waits.
int openPidDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// Exit code 3 gives exitStatus 3 and leaves signal 0; death by SIGKILL gives signal 9 and leaves
// exitStatus -1.
void recordStatus(ChildResult& result, int status) {
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

// Reads what `fd` (non-blocking) holds now; returns false at end of file or on a read error.
bool readAvailable(int fd, std::string& into) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

// Drops inherited entries whose name matches an override, then appends the overrides: PATH=/a with
// the override PATH=/b leaves only PATH=/b. An entry without '=' counts as all name.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || nameOf(o) == nameOf(entry);
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

ChildResult runChildProcess(const ChildCommand& command) {
  FileDescriptor outRead, outWrite, errRead, errWrite;
  makePipe(outRead, outWrite);
  if (command.captureStandardError) makePipe(errRead, errWrite);

  SpawnSetup setup;
  check(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0), "spawn");
  check(posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), 1), "spawn");
  if (command.captureStandardError) {
    check(posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), 2), "spawn");
  } else {
    check(posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0), "spawn");
  }
  // Nothing else of ours leaks into the program.
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3), "spawn");
  // The actions run in the child before the exec, so a relative executable containing a slash is
  // resolved from this directory.
  if (command.workingDirectory) {
    check(posix_spawn_file_actions_addchdir_np(&setup.actions, command.workingDirectory->c_str()),
          "spawn");
  }
  // Its own process group, so that a deadline ends whatever it started too; default SIGPIPE
  // (ignored in this process) and no blocked signals.
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  check(posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                        POSIX_SPAWN_SETSIGMASK),
        "spawn");
  check(posix_spawnattr_setpgroup(&setup.attributes, 0), "spawn");
  check(posix_spawnattr_setsigdefault(&setup.attributes, &defaults), "spawn");
  check(posix_spawnattr_setsigmask(&setup.attributes, &mask), "spawn");

  std::vector<std::string> argumentStorage;
  argumentStorage.reserve(command.arguments.size() + 1);
  argumentStorage.push_back(command.executable);
  argumentStorage.insert(argumentStorage.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only after all the strings are in place; a later growth of the vector would
  // move them and leave argv dangling.
  for (auto& a : argumentStorage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentStorage;
  std::vector<char*> envp;
  char** environment = environ;
  if (command.environment) {
    environmentStorage = *command.environment;
    for (auto& e : environmentStorage) envp.push_back(e.data());
    envp.push_back(nullptr);
    environment = envp.data();
  }

  pid_t pid = -1;
  const bool searchPath = command.executable.find('/') == std::string::npos;
  const int spawnError =
      searchPath ? posix_spawnp(&pid, command.executable.c_str(), &setup.actions,
                                &setup.attributes, argv.data(), environment)
                 : posix_spawn(&pid, command.executable.c_str(), &setup.actions,
                               &setup.attributes, argv.data(), environment);
  if (spawnError != 0) throwErrno(spawnError, "couldn't start " + command.executable);
  // The parent's copies must go, or the read ends would never report end of file.
  outWrite.reset();
  errWrite.reset();

  ChildResult result;
  result.pid = pid;
  bool reaped = false;
  // Whatever happens below, the program does not outlive this call.
  struct Reaper {
    pid_t pid;
    // A reference, so the guard sees the flag set later; once the child is reaped its pid may
    // belong to another process and must not be signalled.
    bool& reaped;
    ~Reaper() {
      if (reaped) return;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  } reaper{pid, reaped};

  FileDescriptor pidDescriptor(openPidDescriptor(pid));
  for (int fd : {outRead.get(), errRead.get()}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  const auto deadline = std::chrono::steady_clock::now() + command.timeout;
  bool outOpen = true;
  bool errOpen = errRead.get() >= 0;

  while (true) {
    int status = 0;
    // Exit is checked before the deadline, so a program that has already ended counts as finished
    // even if the deadline has passed too.
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      reaped = true;
      recordStatus(result, status);
      // What the program wrote before it ended is in the pipes; a descendant that still holds them
      // open is not waited for.
      if (outOpen) readAvailable(outRead.get(), result.standardOutput);
      if (errOpen) readAvailable(errRead.get(), result.standardError);
      return result;
    }
    if (waited < 0 && errno != EINTR) throwErrno(errno, "waitpid");

    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
      // Output read so far is kept; exitStatus and signal keep their defaults, so timedOut is what
      // marks this ending.
      result.timedOut = true;
      return result;
    }
    // The cast rounds down, so one is added: with 0.4 ms left poll waits 1 ms instead of spinning
    // with a wait of 0.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    // Without a process descriptor the exit is noticed by looking again shortly.
    if (pidDescriptor.get() < 0) wait = std::min<long long>(wait, 10);

    pollfd fds[3];
    nfds_t count = 0;
    // A finished pipe is left out, since its hang-up would wake poll at once on every pass.
    if (outOpen) fds[count++] = {outRead.get(), POLLIN, 0};
    if (errOpen) fds[count++] = {errRead.get(), POLLIN, 0};
    if (pidDescriptor.get() >= 0) fds[count++] = {pidDescriptor.get(), POLLIN, 0};
    const int ready = ::poll(fds, count, static_cast<int>(wait));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "poll");
    }
    // A hang-up also sets revents and is settled by the read returning false. The process
    // descriptor needs no branch: it only wakes the loop, and waitpid at the top collects the
    // exit.
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == outRead.get()) {
        outOpen = readAvailable(outRead.get(), result.standardOutput);
      } else if (fds[i].fd == errRead.get()) {
        errOpen = readAvailable(errRead.get(), result.standardError);
      }
    }
  }
}

}  // namespace kelvo
