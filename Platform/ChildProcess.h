#pragma once
// Child processes: outside programs started without a shell.
//
// A ChildProcess starts a program from an argument list, with an environment and a working folder
// of the caller's choosing; each standard stream is a pipe to this process, the null device or
// this process's own. The program runs in a process group of its own (so a signal reaches whatever
// it started too), with SIGPIPE at its default action and no descriptor of ours beyond 0-2. Its
// PATH keeps only absolute entries (a relative one would let a file in whatever folder it runs in
// stand in for a tool), and on Linux its whole group is killed when this process ends, however
// that happens. A parent-death signal reaches only a direct child, so a small guardian of our own
// starts the program, is told when this process has gone and then kills the program's group. The
// guardian reaps the program and ends as it ended (its exit status or signal); it holds none of its
// streams and is in no group we signal.
//
// Pipes are non-blocking on our side: a caller polls (`poll`, or its own poll on `descriptor`),
// then reads or writes what is there. Every wait is bounded by a deadline on the real monotonic
// clock (steady_clock), never the executor's virtual time.
//
// The child is always reaped: by `tryWait`, `waitUntil`, `wait`, `terminate`, `kill` or, at the
// latest, the destructor, which kills the group first if the program still runs. Once reaped, its
// id is never signalled again (it may name another process by then).
//
// A ChildProcess is owned by one thread at a time; it is movable, not copyable.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::platform {

// Where one standard stream of the program goes.
enum class ChildStreamSetup {
  pipe,        // a pipe to this process
  nullDevice,  // /dev/null
  inherit,     // this process's own stream
  descriptor,  // an open descriptor of ours (a file, say), named in ChildLaunch
};

// One of the program's standard streams, as seen from this process.
enum class ChildPipe { standardInput, standardOutput, standardError };

struct ChildLaunch {
  // A path is run as it is; a bare name is looked up in the absolute entries of this process's PATH.
  std::string executable{};
  std::vector<std::string> arguments{};  // without the program name
  std::optional<std::string> workingDirectory{};
  // Complete "NAME=value" list; unset means this process's own environment.
  std::optional<std::vector<std::string>> environment{};
  ChildStreamSetup standardInput = ChildStreamSetup::nullDevice;
  ChildStreamSetup standardOutput = ChildStreamSetup::pipe;
  ChildStreamSetup standardError = ChildStreamSetup::nullDevice;
  // For a stream set up as `descriptor`: the descriptor the program gets as that stream (it stays
  // ours: the caller closes it when it likes, the program keeps its own copy).
  int standardInputDescriptor = -1;
  int standardOutputDescriptor = -1;
  int standardErrorDescriptor = -1;
};

// How a reaped program ended.
struct ChildExit {
  int exitStatus = -1;  // when the program exited by itself
  int signal = 0;       // when a signal ended it
  bool succeeded() const { return signal == 0 && exitStatus == 0; }
  bool operator==(const ChildExit&) const = default;
};

// What `ChildProcess::poll` waits for and answers; combine with |.
using ChildEvents = unsigned;
namespace childEvent {
inline constexpr ChildEvents inputWritable = 1u << 0;   // a write to standard input won't block
inline constexpr ChildEvents outputReadable = 1u << 1;  // a read of standard output won't block
inline constexpr ChildEvents errorReadable = 1u << 2;   // a read of standard error won't block
inline constexpr ChildEvents exited = 1u << 3;          // the program has ended (not yet reaped)
}  // namespace childEvent

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the program. Throws std::system_error with the launch error when it cannot be started
  // (ENOENT when the executable does not exist, for example).
  explicit ChildProcess(const ChildLaunch& launch);
  // Kills the process group if the program still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The program's process id, which is also its process group's id.
  pid_t pid() const { return pid_; }
  // How many programs this process has started so far.
  static std::uint64_t launches() { return launches_.load(std::memory_order_relaxed); }

  // --- pipes ---------------------------------------------------------------------------------
  // The descriptor of our end of a pipe (non-blocking), or -1 when that stream is no pipe or the
  // pipe was closed. For callers that poll it themselves; it stays owned by this object.
  int descriptor(ChildPipe pipe) const;
  bool isOpen(ChildPipe pipe) const { return descriptor(pipe) >= 0; }
  // Closes our end of a pipe (for standard input: the program reads end of file).
  void closePipe(ChildPipe pipe);
  void closeStandardInput() { closePipe(ChildPipe::standardInput); }

  // Writes as much of `bytes` as the pipe takes now, without waiting; returns how much (0 when the
  // pipe is full). Throws std::system_error (EPIPE once the program closed its input; EBADF when
  // standard input is no open pipe).
  std::size_t writeSome(std::string_view bytes);
  // Writes all of `bytes`, waiting for room until `deadline`. Returns false when the deadline came
  // first (part of the bytes may have been written); throws as writeSome.
  bool writeAll(std::string_view bytes, Clock::time_point deadline);

  // Appends what the output or error pipe holds now to `into`, without waiting. Returns false once
  // the pipe reached end of file (or failed, or is no open pipe); our end is then closed.
  bool readAvailable(ChildPipe pipe, std::string& into);

  // Waits up to `timeout` until one of the `wanted` events holds and returns those that hold (0
  // after the timeout). Events on pipes that are closed or not pipes never hold; `exited` holds
  // once the program has ended, without reaping it. A zero timeout only looks.
  ChildEvents poll(ChildEvents wanted, Clock::duration timeout);

  // --- ending --------------------------------------------------------------------------------
  // Reaps the program if it has ended; nothing while it runs. Once reaped, answers its exit.
  std::optional<ChildExit> tryWait();
  // Waits until the program ends (and reaps it) or the deadline passes (nothing then). The
  // program must not be blocked on a full pipe of ours: read what it writes meanwhile.
  std::optional<ChildExit> waitUntil(Clock::time_point deadline);
  std::optional<ChildExit> waitFor(Clock::duration timeout) { return waitUntil(Clock::now() + timeout); }
  ChildExit wait();
  // The exit of a reaped program.
  const std::optional<ChildExit>& exit() const { return exit_; }
  bool isReaped() const { return exit_.has_value(); }

  // Sends `signal` to the program's process group (to the program alone when the group is gone,
  // for a program that left it). Returns false, sending nothing, once the program was reaped.
  bool signalGroup(int signal);
  // SIGTERM to the group; SIGKILL to the group after `grace` if the program still runs; reaps.
  ChildExit terminate(Clock::duration grace);
  // SIGKILL to the group at once; reaps.
  ChildExit kill();

 private:
  // Owns one descriptor of ours.
  class Descriptor {
   public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1);
    int release() {
      const int fd = fd_;
      fd_ = -1;
      return fd;
    }

   private:
    int fd_ = -1;
  };

  Descriptor& pipeEnd(ChildPipe pipe);
  void killAndReap() noexcept;
  bool hasEnded();  // without reaping

  static std::atomic<std::uint64_t> launches_;
  pid_t pid_ = -1;     // the program, leader of its process group
  pid_t waited_ = -1;  // our child, whose end is the program's: its guardian, or the program itself
  std::optional<ChildExit> exit_;
  Descriptor input_, output_, error_;
  Descriptor processDescriptor_;  // pidfd: readable once the program ends; -1 where unavailable
};

// --- running a program to completion ---------------------------------------------------------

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

// Runs a program with standard input from the null device and its output (and optionally its
// error stream) captured. Blocks until the program has ended, or was killed with its process group
// at the deadline, and has been reaped. What a descendant still writes after the program ended is
// not waited for. Throws std::system_error as ChildProcess does when it cannot be started.
ChildResult runChildProcess(const ChildCommand& command);

// This process's environment with the given "NAME=value" entries set (replacing any earlier value).
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides);

}  // namespace kelvo::platform
