#include "Platform/ChildProcess.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The guardian program (Platform/ChildGuardian), built with the library; builds that leave it
// out (the fuzz targets) start children without it.
#if __has_include("ChildGuardianImage.h")
#include "ChildGuardianImage.h"
#define KELVO_HAS_CHILD_GUARDIAN 1
#endif

extern char** environ;

namespace kelvo::platform {
namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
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

// Only absolute entries of a PATH value: an empty or relative entry names a folder relative to
// wherever the program happens to run, which lets a file planted there stand in for a tool.
std::string absolutePathEntries(std::string_view value) {
  std::string kept;
  std::size_t begin = 0;
  while (begin <= value.size()) {
    const auto colon = value.find(':', begin);
    const auto entry = value.substr(begin, colon == std::string_view::npos ? std::string_view::npos : colon - begin);
    if (!entry.empty() && entry.front() == '/') {
      if (!kept.empty()) kept += ':';
      kept += entry;
    }
    if (colon == std::string_view::npos) break;
    begin = colon + 1;
  }
  return kept;
}

// The program for a bare name: the first executable file named so in an absolute PATH entry.
std::optional<std::string> searchPath(const std::string& name, const char* pathValue) {
  const std::string entries = absolutePathEntries(pathValue ? pathValue : "/usr/bin:/bin");
  std::size_t begin = 0;
  while (begin < entries.size()) {
    auto colon = entries.find(':', begin);
    if (colon == std::string::npos) colon = entries.size();
    const std::string candidate = entries.substr(begin, colon - begin) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    begin = colon + 1;
  }
  return std::nullopt;
}

// The guardian program, sealed in memory once per process: a descriptor to run it from, or -1
// where it cannot be had (children are then started directly).
int guardianDescriptor() {
#ifdef KELVO_HAS_CHILD_GUARDIAN
  static const int descriptor = [] {
    const int fd = ::memfd_create("kelvo-child-guardian", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    std::size_t written = 0;
    while (written < sizeof childGuardianImage) {
      const ssize_t n = ::write(fd, childGuardianImage + written, sizeof childGuardianImage - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return -1;
      }
      written += static_cast<std::size_t>(n);
    }
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }();
  return descriptor;
#else
  return -1;
#endif
}

// Everything the forked child needs, prepared beforehand: between fork and exec it only makes
// async-signal-safe calls.
struct SpawnPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* workingDirectory = nullptr;
  int sources[3] = {-1, -1, -1};  // the descriptor each stream becomes; -1: see nullDevice/inherit
  bool nullDevice[3] = {false, false, false};
  pid_t parent = -1;
  // The guardian to run the program under (-1: none), with its arguments; the child writes the
  // report descriptor's number into `reportArgument` (room for any int) first.
  int guardian = -1;
  char* const* guardianArgv = nullptr;
  char* reportArgument = nullptr;
};

// Writes a descriptor's number as decimal text (async-signal-safe).
void formatNumber(int descriptor, char* out) {
  char digits[16];
  int count = 0;
  unsigned value = static_cast<unsigned>(descriptor);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *out++ = digits[--count];
  *out = '\0';
}

// Closes every descriptor from 3 up except `keep` and `alsoKeep` (-1: none).
void closeDescriptorsExcept(int keep, int alsoKeep) {
  int first = std::min(keep, alsoKeep), second = std::max(keep, alsoKeep);
  if (first < 3) first = second, second = -1;
  unsigned from = 3;
  for (const int kept : {first, second}) {
    if (kept < 3) continue;
    if (static_cast<unsigned>(kept) > from) ::syscall(SYS_close_range, from, static_cast<unsigned>(kept - 1), 0u);
    from = static_cast<unsigned>(kept) + 1;
  }
  ::syscall(SYS_close_range, from, ~0u, 0u);
}

[[noreturn]] void failInChild(int report, int error) {
  [[maybe_unused]] const auto written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// A signal's action as the kernel's rt_sigaction takes it (64 signals on Linux).
struct KernelSignalAction {
  void (*handler)(int) = SIG_DFL;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  std::uint64_t mask = 0;
};
constexpr int kernelSignals = 65;

void runInChild(const SpawnPlan& plan, int report) {
  // Its own process group, so that a signal ends whatever it started too.
  ::setpgid(0, 0);
  // Ends with us, however we end (even SIGKILL): it must not outlive the application. The
  // request is taken by the spawning thread, which lives as long as the process.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent) failInChild(report, ESRCH);
  // This child shares our memory until it runs the program (see forkAndExec), and every signal is
  // blocked here: a handler of ours must never run in it, so each caught signal goes back to its
  // default before any is let through. SIGPIPE (which this process ignores) gets its default too.
  // Straight to the kernel: a library's wrapper may keep notes of handlers in the shared memory.
  for (int number = 1; number < kernelSignals; ++number) {
    KernelSignalAction current{};
    if (::syscall(SYS_rt_sigaction, number, nullptr, &current, sizeof current.mask) != 0) continue;
    if (number == SIGPIPE || (current.handler != SIG_DFL && current.handler != SIG_IGN)) {
      const KernelSignalAction standard{};  // SIG_DFL, no flags, nothing blocked
      ::syscall(SYS_rt_sigaction, number, &standard, nullptr, sizeof standard.mask);
    }
  }
  const std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  for (int stream = 0; stream < 3; ++stream) {
    int source = plan.sources[stream];
    if (plan.nullDevice[stream]) {
      source = ::open("/dev/null", stream == 0 ? O_RDONLY : O_WRONLY);
      if (source < 0) failInChild(report, errno);
    }
    if (source < 0) continue;  // inherited
    if (source == stream) {
      if (::fcntl(source, F_SETFD, 0) != 0) failInChild(report, errno);
    } else if (::dup2(source, stream) < 0) {
      failInChild(report, errno);
    }
  }
  if (plan.workingDirectory && ::chdir(plan.workingDirectory) != 0) failInChild(report, errno);
  // Nothing else of ours leaks into the program; the report pipe closes itself at exec.
  closeDescriptorsExcept(report, plan.guardian);
  if (plan.guardian >= 0) {
    // The guardian leads the group and starts the program in it; it reports the program's exec
    // failure on the same pipe, so the pipe stays open across this exec.
    formatNumber(report, plan.reportArgument);
    if (::fcntl(report, F_SETFD, 0) == 0) {
      ::syscall(SYS_execveat, plan.guardian, "", plan.guardianArgv, plan.envp, AT_EMPTY_PATH);
      ::fcntl(report, F_SETFD, FD_CLOEXEC);
    }
    // No guardian here (memory that may not be run, say): the program runs without it.
    ::close(plan.guardian);
  }
  ::execve(plan.path, plan.argv, plan.envp);
  failInChild(report, errno);
}

// Forks on one thread that lives as long as the process: a parent-death signal is tied to the
// thread that forked, and pool threads come and go.
class Spawner {
 public:
  struct Started {
    pid_t waited = -1;   // our child: the guardian, or the program without one
    pid_t program = -1;  // the program, leader of its own process group
  };

  static Started spawn(const SpawnPlan& plan) {
    static Spawner* instance = nullptr;
    static pid_t owner = -1;
    static std::mutex creation;
    {
      std::lock_guard lock(creation);
      // A forked copy of this process has no spawning thread: it starts its own.
      if (!instance || owner != ::getpid()) {
        instance = new Spawner();  // never destroyed: the thread runs until the process ends
        owner = ::getpid();
      }
    }
    return instance->run(plan);
  }

 private:
  Spawner() {
    std::thread([this] { serve(); }).detach();
  }

  Started run(const SpawnPlan& plan) {
    std::unique_lock lock(mutex_);
    turn_.wait(lock, [&] { return request_ == nullptr; });
    request_ = &plan;
    done_ = false;
    wake_.notify_all();
    turn_.wait(lock, [&] { return done_; });
    const Started started = result_;
    const int error = error_;
    request_ = nullptr;
    turn_.notify_all();
    if (started.waited < 0) throwErrno(error, std::string("couldn't start ") + plan.path);
    return started;
  }

  void serve() {
    // No signal is handled on this thread, so none can reach a child while it shares our memory.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return request_ != nullptr && !done_; });
      result_ = forkAndExec(*request_, error_);
      done_ = true;
      turn_.notify_all();
    }
  }

  // Reads one int from the report pipe: true with it, false at end of file.
  static bool readReport(int fd, int& value) {
    ssize_t n;
    do {
      n = ::read(fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof value);
  }

  static Started forkAndExec(const SpawnPlan& plan, int& error) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      error = errno;
      return {};
    }
    // The child borrows this process's memory until it runs the program, instead of copying it: a
    // copy of a large process (the sanitizer builds' tests are) costs its page tables at each start
    // and a fault at each page this process writes afterwards. This thread waits meanwhile; the
    // child only makes system calls on data prepared beforehand and ends in exec or _exit.
    const pid_t pid = ::vfork();
    if (pid == 0) {
      ::close(report[0]);
      runInChild(plan, report[1]);
    }
    ::close(report[1]);
    if (pid < 0) {
      error = errno;
      ::close(report[0]);
      return {};
    }
    // The report pipe closes without a word once the program's exec succeeded. Before that a
    // guardian names the program (as a negative number); an errno says what failed.
    Started started{pid, pid};
    int value = 0;
    bool failed = false;
    if (readReport(report[0], value)) {
      if (value < 0) {
        started.program = -value;
        failed = readReport(report[0], value);
      } else {
        failed = true;
      }
    }
    ::close(report[0]);
    if (failed) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      error = value;
      return {};
    }
    return started;
  }

  std::mutex mutex_;
  std::condition_variable wake_, turn_;
  const SpawnPlan* request_ = nullptr;
  bool done_ = false;
  Started result_;
  int error_ = 0;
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
  SpawnPlan plan;
  plan.parent = ::getpid();
  // The child's ends of the pipes; closed here once the program has them.
  Descriptor childEnds[3];
  const ChildStreamSetup setups[3] = {launch.standardInput, launch.standardOutput, launch.standardError};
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
        break;
      }
      case ChildStreamSetup::nullDevice:
        plan.nullDevice[stream] = true;
        break;
      case ChildStreamSetup::inherit:
        break;
      case ChildStreamSetup::descriptor: {
        const int given[3] = {launch.standardInputDescriptor, launch.standardOutputDescriptor,
                              launch.standardErrorDescriptor};
        if (given[stream] < 0) throwErrno(EBADF, "spawn");
        // A copy above the standard streams, so that the program's stream never aliases the one
        // we were given.
        const int copy = ::fcntl(given[stream], F_DUPFD_CLOEXEC, 3);
        if (copy < 0) throwErrno(errno, "spawn");
        childEnds[stream].reset(copy);
        break;
      }
    }
    // A pipe end that landed on a standard stream number is moved above them first.
    if (childEnds[stream].get() >= 0 && childEnds[stream].get() < 3) {
      const int moved = ::fcntl(childEnds[stream].get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) throwErrno(errno, "spawn");
      childEnds[stream].reset(moved);
    }
    plan.sources[stream] = childEnds[stream].get();
  }

  std::vector<std::string> argumentStorage;
  argumentStorage.reserve(launch.arguments.size() + 1);
  argumentStorage.push_back(launch.executable);
  argumentStorage.insert(argumentStorage.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argv;
  for (auto& a : argumentStorage) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The program's PATH keeps only absolute entries (see absolutePathEntries).
  std::vector<std::string> environmentStorage;
  if (launch.environment) {
    environmentStorage = *launch.environment;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) environmentStorage.emplace_back(*e);
  }
  for (auto& entry : environmentStorage) {
    if (entry.starts_with("PATH=")) entry = "PATH=" + absolutePathEntries(std::string_view(entry).substr(5));
  }
  std::vector<char*> envp;
  for (auto& e : environmentStorage) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string path = launch.executable;
  if (path.find('/') == std::string::npos) {
    const auto found = searchPath(path, std::getenv("PATH"));
    if (!found) throwErrno(ENOENT, "couldn't start " + launch.executable);
    path = *found;
  }
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.workingDirectory = launch.workingDirectory ? launch.workingDirectory->c_str() : nullptr;

  // The guardian's arguments: the report descriptor, our pid, the program and its argv.
  std::string reportArgument(16, '\0');
  std::string parentArgument = std::to_string(plan.parent);
  std::string guardianName = "kelvo-child-guardian";
  std::vector<char*> guardianArgv;
  plan.guardian = guardianDescriptor();
  if (plan.guardian >= 0) {
    guardianArgv = {guardianName.data(), reportArgument.data(), parentArgument.data(), path.data()};
    guardianArgv.insert(guardianArgv.end(), argv.begin(), argv.end());  // ends with its null
    plan.guardianArgv = guardianArgv.data();
    plan.reportArgument = reportArgument.data();
  }

  try {
    const auto started = Spawner::spawn(plan);
    waited_ = started.waited;
    pid_ = started.program;
  } catch (const std::system_error& failure) {
    throwErrno(failure.code().value(), "couldn't start " + launch.executable);
  }
  processDescriptor_.reset(openProcessDescriptor(waited_));
  launches_.fetch_add(1, std::memory_order_relaxed);
}

std::atomic<std::uint64_t> ChildProcess::launches_{0};

ChildProcess::~ChildProcess() { killAndReap(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      waited_(std::exchange(other.waited_, -1)),
      exit_(std::exchange(other.exit_, std::nullopt)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)),
      processDescriptor_(std::move(other.processDescriptor_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    killAndReap();
    pid_ = std::exchange(other.pid_, -1);
    waited_ = std::exchange(other.waited_, -1);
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

int ChildProcess::descriptor(ChildPipe pipe) const { return const_cast<ChildProcess*>(this)->pipeEnd(pipe).get(); }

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
  if (waited_ <= 0) return false;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(waited_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;  // ECHILD: reaped by someone else; nothing runs any more
  }
  return info.si_pid != 0;
}

std::optional<ChildExit> ChildProcess::tryWait() {
  if (exit_ || waited_ <= 0) return exit_;
  while (true) {
    int status = 0;
    const pid_t waited = ::waitpid(waited_, &status, WNOHANG);
    if (waited == waited_) {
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
  if (exit_ || waited_ <= 0) return exit_.value_or(ChildExit{});
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(waited_, &status, 0)) < 0 && errno == EINTR) {
  }
  exit_ = waited == waited_ ? exitOf(status) : ChildExit{};
  processDescriptor_.reset();
  return *exit_;
}

bool ChildProcess::signalGroup(int signal) {
  if (exit_ || pid_ <= 0) return false;
  // Not yet reaped, so the id still names the program (at worst a zombie: a guardian reaps it
  // only just before it ends itself) and its group.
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
  ChildProcess child(
      {.executable = command.executable,
       .arguments = command.arguments,
       .workingDirectory = command.workingDirectory,
       .environment = command.environment,
       .standardInput = ChildStreamSetup::nullDevice,
       .standardOutput = ChildStreamSetup::pipe,
       .standardError = command.captureStandardError ? ChildStreamSetup::pipe : ChildStreamSetup::nullDevice});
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
    const ChildEvents ready =
        child.poll(childEvent::outputReadable | childEvent::errorReadable | childEvent::exited, left);
    if (ready & childEvent::outputReadable) {
      child.readAvailable(ChildPipe::standardOutput, result.standardOutput);
    }
    if (ready & childEvent::errorReadable) {
      child.readAvailable(ChildPipe::standardError, result.standardError);
    }
  }
}

}  // namespace kelvo::platform
