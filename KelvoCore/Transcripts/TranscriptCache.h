#pragma once
// Re-reading transcripts that only ever grow at their end. The state of the last read of each
// file is kept: a file that is unchanged (same file, size, modification and status change times,
// and last block) costs a stat and one small read, a file that only grew (same file, and the last
// block before the old end unchanged) costs its new lines. Anything else, and every failure, is a plain read of the
// whole file, so the outcome always equals TranscriptReader::read.
//
// Safe to use from several threads at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "KelvoCore/Transcripts/TranscriptReader.h"

namespace kelvo {

class TranscriptCache {
 public:
  // Keeps the state of at most `capacity` files; files read again are kept over files read once.
  explicit TranscriptCache(std::size_t capacity = 64);
  ~TranscriptCache();
  TranscriptCache(const TranscriptCache&) = delete;
  TranscriptCache& operator=(const TranscriptCache&) = delete;

  // As TranscriptReader::read(path, source).
  Conversation read(std::string_view path, Agent source);

  // How the reads so far were served.
  struct Counts {
    std::size_t whole = 0;      // read from the start
    std::size_t grown = 0;      // only the new lines read
    std::size_t unchanged = 0;  // nothing read
  };
  Counts counts() const;
  void clear();

  // The one cache of the application.
  static TranscriptCache& shared();

  // The bytes before the old end whose digest proves that a file only grew.
  static constexpr std::size_t checkedBlock = 4096;
  // Files of at least this size are kept over smaller ones when the cache is full.
  static constexpr std::uint64_t largeFile = 1024 * 1024;

 private:
  struct Entry;
  std::shared_ptr<Entry> checkOut(const std::string& key);
  void checkIn(const std::string& key, std::shared_ptr<Entry> entry);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
  std::uint64_t uses_ = 0;
  Counts counts_;
};

}  // namespace kelvo
