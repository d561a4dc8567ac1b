#pragma once
// Encodes the relay file as encodeRelayState() does, byte for byte, but keeps the encoded text of
// every record it wrote last time and reuses it for records that did not change. A keystroke in a
// note changes one draft, so a save re-encodes that draft and copies the rest of the text.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KelvoCore/Relay/RelayState.h"

namespace kelvo {

class RelayFileEncoder {
 public:
  // The text of encodeRelayState(state). With `packing`, the texts it keeps anew are packed as
  // they are made, which is slow for thousands of pairs: only off the main thread.
  std::string encode(const RelayState& state, bool packing = false);
  // The same text handed to `write` piece by piece, so that it never stands whole in memory.
  void encode(const RelayState& state, bool packing, const std::function<void(std::string_view)>& write);

  // Packs the texts of pairs kept unpacked since the last pack (slow, as above).
  void pack();
  // Keeps the texts of `state` without making the file's text, packed (slow, as above): records
  // read from the file are encoded ahead of the first save, which then encodes only its change.
  void prepare(const RelayState& state) { refresh(state, true); }

  // Records whose text was reused / encoded anew by the last encode() (for tests and benchmarks).
  std::size_t reusedLastTime() const { return reused_; }
  std::size_t encodedLastTime() const { return encoded_; }
  // The bytes the pairs' kept texts take.
  std::size_t keptPairBytes() const;

 private:
  // One record and its compact text; for map entries the text is `"key":value`.
  template <class T>
  using Entries = std::vector<std::pair<T, std::string>>;
  template <class T>
  using Members = std::map<std::string, std::pair<T, std::string>>;
  // A shared list keeps its records shared with the state it came from; only the texts are the
  // cache's own. Thousands of pairs would keep their whole text a second time, so their texts are
  // kept packed, a block of neighbouring records at a time: a changed record encodes only itself,
  // and only its block is packed again.
  struct Block {
    std::string text;  // the texts of its records joined by ',', packed or not
    bool packed = false;
  };
  template <class T>
  struct Shared {
    static constexpr std::size_t perBlock = 64;
    SharedList<T> records;
    std::vector<Block> blocks;         // block b holds records [b * perBlock, (b + 1) * perBlock)
    std::vector<std::size_t> lengths;  // each record's text length
    std::size_t blockLength(std::size_t block) const;
    void appendBlock(std::string& out, std::size_t block) const;
  };

  using Sink = std::function<void(std::string_view)>;
  // Brings every kept text up to `state`.
  void refresh(const RelayState& state, bool packing);
  // The length of the text the kept texts make, and the text itself.
  std::size_t textLength() const;
  void writeText(const Sink& write) const;

  template <class T>
  void refresh(Entries<T>& cache, const std::vector<T>& records);
  template <class T>
  void refresh(Members<T>& cache, const std::map<std::string, T>& records);
  template <class T>
  void refresh(Shared<T>& cache, const SharedList<T>& records, bool packing);

  Shared<RelayPair> pairs_;
  Entries<RelayTransfer> transfers_;
  Members<std::string> checkpoints_;
  Members<std::string> incomingStarts_;
  Entries<RelayInitialTransfer> initialTransfers_;
  Members<RelayDraft> drafts_;
  Entries<RelayLink> links_;
  std::size_t reused_ = 0;
  std::size_t encoded_ = 0;
};

}  // namespace kelvo
