#include "Platform/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelvo::platform {
namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void check(int error, const char* what) {
  if (error != 0) throwErrno(error, what);
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throwErrno(errno, "pipe");
}

int openProcessDescriptor(pid_t pid) {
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

ChildExit exitOf(int status) {
  ChildExit exit;
  if (WIFEXITED(status)) {
    exit.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return exit;
}

// Milliseconds for poll(2), rounded up so that a wait never ends before its deadline.
int pollMilliseconds(ChildProcess::Clock::duration left) {
  if (left <= ChildProcess::Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1'000'000));
}

// Without a process descriptor, an exit is noticed by looking again this often.
constexpr auto exitCheckInterval = std::chrono::milliseconds(10);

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

}  // namespace

// --- Descriptor ------------------------------------------------------------------------------

ChildProcess::Descriptor& ChildProcess::Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void ChildProcess::Descriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// --- starting --------------------------------------------------------------------------------

ChildProcess::ChildProcess(const ChildLaunch& launch) {
  SpawnSetup setup;
  // The child's ends of the pipes; closed here once the program has them.
  Descriptor childEnds[3];
  const ChildStreamSetup setups[3] = {launch.standardInput, launch.standardOutput,
                                      launch.standardError};
  Descriptor* ourEnds[3] = {&input_, &output_, &error_};
  for (int stream = 0; stream < 3; ++stream) {
    switch (setups[stream]) {
      case ChildStreamSetup::pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno(errno, "pipe");
        // fds[0] reads, fds[1] writes: the program reads its input and writes the others.
        const bool programReads = stream == 0;
        childEnds[stream].reset(programReads ? fds[0] : fds[1]);
        ourEnds[stream]->reset(programReads ? fds[1] : fds[0]);
        setNonBlocking(ourEnds[stream]->get());
        check(posix_spawn_file_actions_adddup2(&setup.actions, childEnds[stream].get(), stream),
              "spawn");
        break;
      }
      case ChildStreamSetup::nullDevice:
        check(posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null",
                                               stream == 0 ? O_RDONLY : O_WRONLY, 0),
              "spawn");
        break;
      case ChildStreamSetup::inherit:
        break;
      case ChildStreamSetup::descriptor: {
        const int given[3] = {launch.standardInputDescriptor, launch.standardOutputDescriptor,
                              launch.standardErrorDescriptor};
        if (given[stream] < 0) throwErrno(EBADF, "spawn");
        // A copy above the standard streams, so that the program's stream never aliases the one
        // we were given (dup2 onto itself would leave close-on-exec set).
        const int copy = ::fcntl(given[stream], F_DUPFD_CLOEXEC, 3);
        if (copy < 0) throwErrno(errno, "spawn");
        childEnds[stream].reset(copy);
        check(posix_spawn_file_actions_adddup2(&setup.actions, childEnds[stream].get(), stream),
              "spawn");
        break;
      }
    }
  }
  // Nothing else of ours leaks into the program.
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3), "spawn");
  if (launch.workingDirectory) {
    check(posix_spawn_file_actions_addchdir_np(&setup.actions, launch.workingDirectory->c_str()),
          "spawn");
  }
  // Its own process group, so that a signal ends whatever it started too; default SIGPIPE (which
  // this process may ignore) and no blocked signals.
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
  argumentStorage.reserve(launch.arguments.size() + 1);
  argumentStorage.push_back(launch.executable);
  argumentStorage.insert(argumentStorage.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argv;
  for (auto& a : argumentStorage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentStorage;
  std::vector<char*> envp;
  char** environment = environ;
  if (launch.environment) {
    environmentStorage = *launch.environment;
    for (auto& e : environmentStorage) envp.push_back(e.data());
    envp.push_back(nullptr);
    environment = envp.data();
  }

  pid_t pid = -1;
  const bool searchPath = launch.executable.find('/') == std::string::npos;
  const int spawnError =
      searchPath ? posix_spawnp(&pid, launch.executable.c_str(), &setup.actions, &setup.attributes,
                                argv.data(), environment)
                 : posix_spawn(&pid, launch.executable.c_str(), &setup.actions, &setup.attributes,
                               argv.data(), environment);
  if (spawnError != 0) throwErrno(spawnError, "couldn't start " + launch.executable);
  pid_ = pid;
  processDescriptor_.reset(openProcessDescriptor(pid));
}

ChildProcess::~ChildProcess() { killAndReap(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_(std::exchange(other.exit_, std::nullopt)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)),
      processDescriptor_(std::move(other.processDescriptor_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    killAndReap();
    pid_ = std::exchange(other.pid_, -1);
    exit_ = std::exchange(other.exit_, std::nullopt);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
    processDescriptor_ = std::move(other.processDescriptor_);
  }
  return *this;
}

// --- pipes -----------------------------------------------------------------------------------

ChildProcess::Descriptor& ChildProcess::pipeEnd(ChildPipe pipe) {
  switch (pipe) {
    case ChildPipe::standardInput:
      return input_;
    case ChildPipe::standardOutput:
      return output_;
    case ChildPipe::standardError:
      break;
  }
  return error_;
}

int ChildProcess::descriptor(ChildPipe pipe) const {
  return const_cast<ChildProcess*>(this)->pipeEnd(pipe).get();
}

void ChildProcess::closePipe(ChildPipe pipe) { pipeEnd(pipe).reset(); }

std::size_t ChildProcess::writeSome(std::string_view bytes) {
  if (input_.get() < 0) throwErrno(EBADF, "write");
  if (bytes.empty()) return 0;
  // A write to a pipe whose reader has gone raises SIGPIPE, whose default action would end this
  // process. It is blocked for this thread during the write, and one it raised is consumed.
  sigset_t pipeSignal, previous, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t written;
  do {
    written = ::write(input_.get(), bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  const int error = errno;
  if (written < 0 && error == EPIPE && !alreadyPending) {
    const timespec zero{};
    while (sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  if (written >= 0) return static_cast<std::size_t>(written);
  if (error == EAGAIN || error == EWOULDBLOCK) return 0;
  throwErrno(error, "write");
}

bool ChildProcess::writeAll(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    bytes.remove_prefix(writeSome(bytes));
    if (bytes.empty()) break;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    poll(childEvent::inputWritable, left);
  }
  return true;
}

bool ChildProcess::readAvailable(ChildPipe pipe, std::string& into) {
  if (pipe == ChildPipe::standardInput) return false;
  Descriptor& end = pipeEnd(pipe);
  if (end.get() < 0) return false;
  // A program that writes as fast as we read would keep us here; what is left is read next time.
  constexpr std::size_t limitPerCall = std::size_t{1} << 20;
  char buffer[65536];
  std::size_t taken = 0;
  while (taken < limitPerCall) {
    const ssize_t n = ::read(end.get(), buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    end.reset();
    return false;
  }
  return true;
}

ChildEvents ChildProcess::poll(ChildEvents wanted, Clock::duration timeout) {
  const auto deadline = Clock::now() + std::max(timeout, Clock::duration::zero());
  while (true) {
    pollfd fds[4];
    ChildEvents meaning[4];
    nfds_t count = 0;
    auto add = [&](int fd, short events, ChildEvents event) {
      if (fd < 0 || !(wanted & event)) return;
      fds[count] = {fd, events, 0};
      meaning[count++] = event;
    };
    add(input_.get(), POLLOUT, childEvent::inputWritable);
    add(output_.get(), POLLIN, childEvent::outputReadable);
    add(error_.get(), POLLIN, childEvent::errorReadable);
    const bool watchExit = (wanted & childEvent::exited) != 0;
    if (watchExit) add(processDescriptor_.get(), POLLIN, childEvent::exited);

    ChildEvents ready = 0;
    if (watchExit && hasEnded()) ready |= childEvent::exited;
    auto left = ready ? Clock::duration::zero() : deadline - Clock::now();
    if (watchExit && processDescriptor_.get() < 0) left = std::min<Clock::duration>(left, exitCheckInterval);
    const int result = ::poll(fds, count, pollMilliseconds(left));
    if (result < 0 && errno != EINTR) throwErrno(errno, "poll");
    if (result > 0) {
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents != 0) ready |= meaning[i];
      }
    }
    if (ready != 0 || Clock::now() >= deadline) return ready;
  }
}

// --- ending ----------------------------------------------------------------------------------

bool ChildProcess::hasEnded() {
  if (exit_) return true;
  if (pid_ <= 0) return false;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;  // ECHILD: reaped by someone else; nothing runs any more
  }
  return info.si_pid != 0;
}

std::optional<ChildExit> ChildProcess::tryWait() {
  if (exit_ || pid_ <= 0) return exit_;
  while (true) {
    int status = 0;
    const pid_t waited = ::waitpid(pid_, &status, WNOHANG);
    if (waited == pid_) {
      exit_ = exitOf(status);
      break;
    }
    if (waited == 0) break;
    if (errno == EINTR) continue;
    // Reaped elsewhere (ECHILD): its status is lost, and its id is no longer ours.
    exit_ = ChildExit{};
    break;
  }
  if (exit_) processDescriptor_.reset();
  return exit_;
}

std::optional<ChildExit> ChildProcess::waitUntil(Clock::time_point deadline) {
  while (true) {
    if (tryWait()) return exit_;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    poll(childEvent::exited, left);
  }
}

ChildExit ChildProcess::wait() {
  if (exit_ || pid_ <= 0) return exit_.value_or(ChildExit{});
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  exit_ = waited == pid_ ? exitOf(status) : ChildExit{};
  processDescriptor_.reset();
  return *exit_;
}

bool ChildProcess::signalGroup(int signal) {
  if (exit_ || pid_ <= 0) return false;
  // Not yet reaped, so the id still names our child (at worst a zombie) and its group.
  if (::kill(-pid_, signal) == 0) return true;
  return errno == ESRCH && ::kill(pid_, signal) == 0;
}

ChildExit ChildProcess::terminate(Clock::duration grace) {
  if (const auto ended = tryWait()) return *ended;
  signalGroup(SIGTERM);
  if (const auto ended = waitFor(grace)) return *ended;
  return kill();
}

ChildExit ChildProcess::kill() {
  if (exit_ || pid_ <= 0) return exit_.value_or(ChildExit{});
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case it left its group
  return wait();
}

void ChildProcess::killAndReap() noexcept {
  if (exit_ || pid_ <= 0) return;
  kill();
}

// --- running a program to completion ---------------------------------------------------------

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
  ChildProcess child({.executable = command.executable,
                      .arguments = command.arguments,
                      .workingDirectory = command.workingDirectory,
                      .environment = command.environment,
                      .standardInput = ChildStreamSetup::nullDevice,
                      .standardOutput = ChildStreamSetup::pipe,
                      .standardError = command.captureStandardError ? ChildStreamSetup::pipe
                                                                    : ChildStreamSetup::nullDevice});
  ChildResult result;
  result.pid = child.pid();
  const auto deadline = ChildProcess::Clock::now() + command.timeout;
  while (true) {
    if (const auto exit = child.tryWait()) {
      // What the program wrote before it ended is in the pipes; a descendant that still holds
      // them open is not waited for.
      child.readAvailable(ChildPipe::standardOutput, result.standardOutput);
      child.readAvailable(ChildPipe::standardError, result.standardError);
      result.exitStatus = exit->exitStatus;
      result.signal = exit->signal;
      return result;
    }
    const auto left = deadline - ChildProcess::Clock::now();
    if (left <= ChildProcess::Clock::duration::zero()) {
      child.kill();
      result.timedOut = true;
      return result;
    }
    const ChildEvents ready = child.poll(
        childEvent::outputReadable | childEvent::errorReadable | childEvent::exited, left);
    if (ready & childEvent::outputReadable) {
      child.readAvailable(ChildPipe::standardOutput, result.standardOutput);
    }
    if (ready & childEvent::errorReadable) {
      child.readAvailable(ChildPipe::standardError, result.standardError);
    }
  }
}

}  // namespace kelvo::platform
