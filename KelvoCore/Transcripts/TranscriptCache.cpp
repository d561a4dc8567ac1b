#include "KelvoCore/Transcripts/TranscriptCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/FileAccess.h"
#include "KelvoCore/Support/FileDescriptor.h"
#include "KelvoCore/Support/Path.h"

namespace kelvo {

namespace {

constexpr std::size_t readChunk = std::size_t{1} << 20;

std::string absolutePath(std::string_view path) {
  if (path.starts_with('/')) return path::standardize(path);
  return path::standardize(path::appending(std::filesystem::current_path().string(), path));
}

using Digest = std::array<std::uint8_t, 32>;

// The last checkedBlock bytes seen so far of a file being read.
class LastBlock {
 public:
  void add(const char* data, std::size_t count) {
    if (count >= TranscriptCache::checkedBlock) {
      bytes_.assign(data + count - TranscriptCache::checkedBlock, TranscriptCache::checkedBlock);
      return;
    }
    bytes_.append(data, count);
    if (bytes_.size() > TranscriptCache::checkedBlock) {
      bytes_.erase(0, bytes_.size() - TranscriptCache::checkedBlock);
    }
  }
  void set(std::string bytes) { bytes_ = std::move(bytes); }
  Digest digest() const { return digest::sha256(bytes_); }

 private:
  std::string bytes_;
};

// Reads `length` bytes at `offset`; nothing when the file holds fewer or cannot be read.
std::optional<std::string> readAt(int fd, std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t count = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    done += static_cast<std::size_t>(count);
  }
  return bytes;
}

}  // namespace

struct TranscriptCache::Entry {
  explicit Entry(TranscriptReader::ReadingState initial) : state(std::move(initial)) {}
  TranscriptReader::ReadingState state;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;       // bytes read, up to the end the last read saw
  timespec modified{};          // before the last read
  timespec changed{};           // the status change time, likewise
  std::uint64_t closedEnd = 0;  // just past the last line end read
  std::string rest;             // the bytes from closedEnd to size: an unclosed last line
  Digest lastBlock{};           // of the checkedBlock bytes before size
  std::uint64_t lastUse = 0;
  std::uint64_t reuses = 0;  // reads answered from this state
};

TranscriptCache::TranscriptCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
TranscriptCache::~TranscriptCache() = default;

TranscriptCache& TranscriptCache::shared() {
  static TranscriptCache cache;
  return cache;
}

TranscriptCache::Counts TranscriptCache::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

void TranscriptCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::shared_ptr<TranscriptCache::Entry> TranscriptCache::checkOut(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  std::shared_ptr<Entry> entry = std::move(found->second);
  entries_.erase(found);
  return entry;
}

void TranscriptCache::checkIn(const std::string& key, std::shared_ptr<Entry> entry) {
  std::lock_guard lock(mutex_);
  entry->lastUse = ++uses_;
  entries_[key] = std::move(entry);
  if (entries_.size() > capacity_) {
    // A file read again and again (the open transcript, at every receipt check) outlasts a scan
    // of more files than the cache holds, each read once: the oldest of those goes first, unless
    // files read again fill more than half the cache.
    //
    // Within that, a large file goes only when nothing smaller is left: reading it again costs
    // far more than reading a few small ones (a receipt check of thousands of pairs would parse
    // every long transcript again each time).
    const auto reused = static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e.second->reuses > 0; }));
    const bool fromReused = reused > capacity_ / 2 || reused == entries_.size();
    const auto large = [](const Entry& entry) { return entry.size >= largeFile; };
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if ((it->second->reuses > 0) != fromReused) continue;
      if (victim == entries_.end() || std::pair(large(*it->second), it->second->lastUse) <
                                          std::pair(large(*victim->second), victim->second->lastUse)) {
        victim = it;
      }
    }
    entries_.erase(victim);
  }
}

Conversation TranscriptCache::read(std::string_view path, Agent source) {
  const std::string given(path);
  auto whole = [&] {
    {
      std::lock_guard lock(mutex_);
      ++counts_.whole;
    }
    return TranscriptReader::read(path, source);
  };

  // Whatever cannot be kept (a file that cannot be opened, is no regular file or is too large)
  // is read whole, which also gives the plain read's failure.
  const int fd = ::open(given.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return whole();
  files::countFileOpened();
  const FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > TranscriptReader::maximumFileSize) {
    return whole();
  }

  const std::string absolute = absolutePath(path);
  const std::string title = path::deletingExtension(path::lastComponent(absolute));
  const std::string key = std::string(rawValue(source)) + "\n" + absolute;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  std::shared_ptr<Entry> entry = checkOut(key);
  const bool sameFile = entry && entry->device == info.st_dev && entry->inode == info.st_ino;

  // The kept state answers, or (a last line still being written, no messages yet) a plain read
  // gives the failure; the state stays for the next read either way.
  auto answer = [&](std::size_t Counts::*way) {
    {
      std::lock_guard lock(mutex_);
      ++(counts_.*way);
    }
    if (way != &Counts::whole) ++entry->reuses;
    std::optional<Conversation> conversation;
    try {
      conversation = entry->state.result(entry->rest, title);
    } catch (...) {
    }
    checkIn(key, std::move(entry));
    return conversation ? std::move(*conversation) : TranscriptReader::read(path, source);
  };

  auto sameTime = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  // The last block before the kept end, as the file holds it now.
  auto blockMatches = [&] {
    const std::uint64_t blockStart = entry->size - std::min<std::uint64_t>(entry->size, checkedBlock);
    std::optional<std::string> block = readAt(fd, blockStart, static_cast<std::size_t>(entry->size - blockStart));
    return block && digest::sha256(*block) == entry->lastBlock ? std::move(block) : std::nullopt;
  };
  // Unchanged: the same file, size and times. The last block is checked as well, which costs
  // little and catches a rewrite of the same length within one tick of the file clock.
  if (sameFile && entry->size == size && sameTime(entry->modified, info.st_mtim) &&
      sameTime(entry->changed, info.st_ctim) && blockMatches()) {
    return answer(&Counts::unchanged);
  }

  bool grown = false;
  try {
    LastBlock lastBlock;
    std::uint64_t offset = 0;
    if (sameFile && size > entry->size) {
      if (std::optional<std::string> before = blockMatches()) {
        lastBlock.set(std::move(*before));
        offset = entry->closedEnd;
        grown = true;
      }
    }
    if (!grown) entry = std::make_shared<Entry>(TranscriptReader::ReadingState(source, absolute));

    // Read from the end of the last closed line: the unclosed rest is read again.
    std::vector<char> buffer(std::max<std::uint64_t>(std::min<std::uint64_t>(size - offset + 1, readChunk), 4096) +
                             TranscriptReader::ReadingState::padding);
    std::size_t capacity = buffer.size() - TranscriptReader::ReadingState::padding;
    std::size_t held = 0;
    std::uint64_t position = offset;  // the file offset of buffer[0]
    std::uint64_t end = offset;       // the file offset just past the bytes held
    // Bytes before the old end are in the check block already.
    const std::uint64_t oldEnd = grown ? entry->size : 0;
    for (;;) {
      if (held == capacity) {
        capacity *= 2;
        buffer.resize(capacity + TranscriptReader::ReadingState::padding);
      }
      const ssize_t count = ::pread(fd, buffer.data() + held, capacity - held, static_cast<off_t>(end));
      if (count < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category());
      }
      if (count == 0) break;
      const char* fresh = buffer.data() + held;
      const std::uint64_t skip =
          std::min<std::uint64_t>(oldEnd > end ? oldEnd - end : 0, static_cast<std::uint64_t>(count));
      lastBlock.add(fresh + skip, static_cast<std::size_t>(count) - static_cast<std::size_t>(skip));
      end += static_cast<std::uint64_t>(count);
      held += static_cast<std::size_t>(count);
      if (end > TranscriptReader::maximumFileSize) throw TranscriptError::tooLarge();

      const char* rest = entry->state.feed(buffer.data(), buffer.data() + held, buffer.data() + buffer.size());
      const auto consumed = static_cast<std::size_t>(rest - buffer.data());
      position += consumed;
      held -= consumed;
      std::memmove(buffer.data(), rest, held);
    }

    entry->device = info.st_dev;
    entry->inode = info.st_ino;
    entry->size = end;
    entry->modified = info.st_mtim;
    entry->changed = info.st_ctim;
    entry->closedEnd = position;
    entry->rest.assign(buffer.data(), held);
    entry->lastBlock = lastBlock.digest();
    entry->state.release();
  } catch (...) {
    // The state may be half fed: drop it, and let a plain read give the outcome (or its failure).
    return whole();
  }
  return answer(grown ? &Counts::grown : &Counts::whole);
}

}  // namespace kelvo
