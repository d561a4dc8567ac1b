/*
 * Judges whether the user's Codex keybindings can be relied on, from a fresh read of the confirmed
 * file. The settings object keeps the path and hands it to a reader, whose single worker thread
 * makes the file system calls while the caller waits up to a deadline. The outcome comes back as a
 * Result, and the settings pass its bytes to one of three policies. An absent file is a successful
 * result without data, while a failed or late read is unavailable; the two are kept apart up to
 * the verdict.
 */
#include "Kelvo/Monitor/CodexKeybindingSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "KelvoCore/Commands/GoogleIMEWindowPolicy.h"
#include "KelvoCore/Support/FileAccess.h"
#include "KelvoCore/Support/FileDescriptor.h"
#include "KelvoCore/Support/Path.h"
#include "Platform/Runtime.h"

namespace kelvo {

namespace {

using Clock = std::chrono::steady_clock;
using Result = CodexKeybindingFileReader::Result;

// A folder or file on a file system whose files live on another machine counts as not local.
bool isLocalFileSystem(const struct statfs& info) {
  // Going through unsigned long keeps a type number with its top bit set from being sign-extended
  // where long has 32 bits.
  return files::isLocalFileSystemType(static_cast<std::uint64_t>(static_cast<unsigned long>(info.f_type)));
}

// Size and both time stamps are compared besides device and inode, so an edit in place shows up as
// well as a file swapped in under the same name.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// "/a/keybindings.json" gives "/a"; a file directly under the root, or a path without a slash,
// gives "/".
std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// ---------------------------------------------------------------- reader

struct CodexKeybindingFileReader::Job {
  // Shared by the waiting caller and the queued closure, so a caller that gives up still leaves
  // the worker a valid place to write its result.
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  std::optional<Result> result;
};

// worker_ is declared last, so the mutex, the queue and the flags already exist when the thread
// starts using them.
CodexKeybindingFileReader::CodexKeybindingFileReader() : worker_([this] { work(); }) {}

CodexKeybindingFileReader::~CodexKeybindingFileReader() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void CodexKeybindingFileReader::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      // The queue is empty here only when stopping; a job still queued at that point is run first.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without lock_, because the job locks it itself to clear inFlight_ and would otherwise
    // deadlock.
    job();
  }
}

Result CodexKeybindingFileReader::read(const std::string& path, double timeout) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A read that outlives its caller keeps inFlight_ set, so further calls fail at once instead
    // of piling up behind a stalled file system.
    if (inFlight_ || stopping_) return Result::unavailable();
    inFlight_ = true;
  }
  auto job = std::make_shared<Job>();
  // The limit is real time on the real clocks; under virtual time (tests) the executor widens it,
  // so that a thread scheduled late on a busy machine does not change what the caller decides.
  const auto limit =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout > 0 ? timeout : 0));
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(realTimeWait(limit));
  {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back([this, job, path, deadline] {
      Result result = readLocalFile(path, deadline);
      {
        std::lock_guard<std::mutex> jobGuard(job->lock);
        job->result = std::move(result);
        job->done = true;
      }
      {
        std::lock_guard<std::mutex> guard(lock_);
        inFlight_ = false;
      }
      job->finished.notify_all();
    });
  }
  wake_.notify_all();
  std::unique_lock<std::mutex> jobGuard(job->lock);
  if (!job->finished.wait_until(jobGuard, deadline, [&] { return job->done; })) return Result::unavailable();
  // A result that is ready in time but picked up after the deadline is dropped too.
  if (Clock::now() >= deadline) return Result::unavailable();
  return job->result.value_or(Result::unavailable());
}

Result CodexKeybindingFileReader::readLocalFile(const std::string& path, Clock::time_point expires) {
  const auto inTime = [&] { return Clock::now() < expires; };
  if (!inTime()) return Result::unavailable();
  struct statfs folderInfo {};
  if (::statfs(folderOf(path).c_str(), &folderInfo) != 0 || !isLocalFileSystem(folderInfo)) {
    return Result::unavailable();
  }
  if (!inTime()) return Result::unavailable();
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the fstat below then
  // rejects anything but a regular file.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno != ENOENT) return Result::unavailable();
    if (!inTime()) return Result::unavailable();
    struct stat linkInfo {};
    // open also reports ENOENT for a symbolic link whose target is missing. lstat looks at the
    // link itself, so the file counts as absent only when the name does not exist at all.
    if (::lstat(path.c_str(), &linkInfo) == 0 || errno != ENOENT) return Result::unavailable();
    if (!inTime()) return Result::unavailable();
    return Result::bytes(std::nullopt);
  }
  struct stat first {};
  if (::fstat(fd.get(), &first) != 0 || !S_ISREG(first.st_mode)) return Result::unavailable();
  if (!inTime()) return Result::unavailable();
  struct statfs fileInfo {};
  // The folder's check does not cover a symbolic link that leads to another volume, so the opened
  // file is checked as well.
  if (::fstatfs(fd.get(), &fileInfo) != 0 || !isLocalFileSystem(fileInfo)) return Result::unavailable();
  if (!inTime()) return Result::unavailable();
  // One byte past the maximum: 65,536 bytes still pass, and 65,537 are enough to show that a file
  // is too large.
  const std::size_t limit = maximumBytes + 1;
  // An oversized file is never read: the policies see more than their limit and judge it so.
  if (first.st_size > static_cast<off_t>(maximumBytes)) return Result::bytes(std::string(limit, '\0'));
  std::string collected;
  char buffer[4096];
  while (collected.size() < limit) {
    if (!inTime()) return Result::unavailable();
    const std::size_t want = std::min(sizeof buffer, limit - collected.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result::unavailable();
    }
    collected.append(buffer, static_cast<std::size_t>(n));
  }
  struct stat after {
  }, byPath{};
  if (::fstat(fd.get(), &after) != 0 || ::stat(path.c_str(), &byPath) != 0) return Result::unavailable();
  // Both the open file and whatever the path names now must match the first fstat; otherwise the
  // bytes could mix two versions or belong to a file since replaced.
  if (!sameFile(first, after) || !sameFile(first, byPath)) return Result::unavailable();
  if (!inTime()) return Result::unavailable();
  return Result::bytes(std::move(collected));
}

// ---------------------------------------------------------------- settings

CodexKeybindingSettings::CodexKeybindingSettings(platform::UserDefaults& defaults, std::string home,
                                                 EnvironmentVariables environment)
    : defaults_(defaults),
      home_(std::move(home)),
      environment_(std::move(environment)),
      reader_(std::make_unique<CodexKeybindingFileReader>()) {
  // A stored value that fails the check is ignored, which leaves path_ empty, the sign for no
  // confirmed location.
  if (auto stored = defaults_.string(std::string(defaultsKey)); stored && isValidLocation(*stored)) {
    path_ = *stored;
  }
  status_ = path_.empty()
                ? std::string(CodexKeybindingPolicy::assess(std::nullopt, false, false).statusDescription())
                : "The confirmed settings location is kept. Keybindings are read again each time they are used.";
}

bool CodexKeybindingSettings::isValidLocation(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  return path::lastComponent(path::standardize(path)) == "keybindings.json";
}

std::string CodexKeybindingSettings::defaultPath() const {
  return path::appending(ConversationCatalog::codexHome(home_, environment_), "keybindings.json");
}

void CodexKeybindingSettings::confirm(const std::string& path) {
  // The check covers the form of the path alone; whether a file is there comes out at the next
  // read.
  if (!isValidLocation(path)) {
    status_ = "Choose an absolute path to keybindings.json. The saved location was not changed.";
    return;
  }
  path_ = path::standardize(path);
  defaults_.set(std::string(defaultsKey), path_);
  status_ = "Settings location confirmed. Keybindings are read again each time they are used.";
}

CodexKeybindingAssessment CodexKeybindingSettings::assessmentForUse() {
  if (path_.empty()) return CodexKeybindingPolicy::assess(std::nullopt, false, false);
  const auto result = reader_->read(path_, decidingReadLimit_);
  // An absent file also arrives without data, so the last flag is what tells a failed read from a
  // missing file.
  auto assessment = result.available ? CodexKeybindingPolicy::assess(result.data, true, false)
                                     : CodexKeybindingPolicy::assess(std::nullopt, true, true);
  status_ = std::string(assessment.statusDescription());
  if (!result.available) status_ += " A local regular file must also be verified within the time limit.";
  return assessment;
}

CodexCopyShortcutAssessment CodexKeybindingSettings::copyAssessmentForUse() {
  if (path_.empty()) return CodexCopyShortcutPolicy::assess(std::nullopt, false, false);
  // Leaves status_ alone, unlike assessmentForUse, and by default waits up to 50 ms rather than 5.
  const auto result = reader_->read(path_, copyingReadLimit_);
  return result.available ? CodexCopyShortcutPolicy::assess(result.data, true, false)
                          : CodexCopyShortcutPolicy::assess(std::nullopt, true, true);
}

std::optional<std::string> CodexKeybindingSettings::googleOriginalReturnFailureForUse() {
  if (path_.empty()) return "The Codex keybindings location is not confirmed.";
  const auto result = reader_->read(path_, decidingReadLimit_);
  if (!result.available) return "Couldn't read Codex keybindings within the time limit.";
  if (GoogleIMEWindowPolicy::allowsDefaultReturnKeybindings(result.data, true, false)) return std::nullopt;
  return "Codex keybindings contain an unsupported override for Japanese Return or an unreadable format.";
}

}  // namespace kelvo
