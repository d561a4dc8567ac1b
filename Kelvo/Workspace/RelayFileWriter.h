#pragma once
// Writes the relay file for the workspace model, so that a keystroke in a note does not wait for
// the whole file to be encoded and flushed on the main thread.
//
// The model publishes first and hands the writer the change it made; the writer applies it to its
// own copy of the records and writes that copy off the main thread. The file always holds a whole
// published state, the newest one wins (changes that arrive while a write runs are written
// together by the next one), and settle() waits until everything handed over is on disk, which
// every other save, a delivery and quitting do first. A file changed by anyone else since this
// process last read or wrote it is never replaced by a background write.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/Relay/RelayFileEncoder.h"
#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Support/FileAccess.h"

namespace kelvo {

// What became of the changes handed over up to `sequence`.
struct RelayFileWriteOutcome {
  std::uint64_t sequence = 0;
  bool written = false;
  bool changedByOthers = false;        // nothing was written: someone else changed the file
  std::optional<std::string> failure;  // nothing was written: what failed
  std::optional<std::string> reason;   // and why, in the system's words where it gave them
};

class RelayFileWriter {
 public:
  using Change = std::function<void(RelayState&)>;
  using Outcome = RelayFileWriteOutcome;
  using OutcomeHandler = std::function<void(const Outcome&)>;

  // `path`: the relay file. `onOutcome` is called on the main thread after each background write.
  RelayFileWriter(std::string path, OutcomeHandler onOutcome);
  // Writes what is still handed over (on this thread when no write runs) before it goes.
  ~RelayFileWriter();
  RelayFileWriter(const RelayFileWriter&) = delete;
  RelayFileWriter& operator=(const RelayFileWriter&) = delete;

  // Main thread. Hands over a change already applied to the published records `published`; they
  // are copied only when the writer's own copy is not known to match them. Returns the change's
  // sequence number.
  std::uint64_t hand(Change change, const RelayState& published);
  // The writer's copy no longer matches the published records (they were replaced wholesale).
  void forgetBase();
  // Main thread. Records just read from the file: their texts are made in the background now, so
  // that the first save, wherever it runs, encodes only what it changed. Any write supersedes it.
  void prepare(const RelayState& read);

  // Main thread. Blocks until nothing handed over is waiting or being written; what was waiting is
  // written on this thread. Answers the outcome of that work, if there was any.
  std::optional<Outcome> settle();

  // Main thread, after settle(): writes `state` now (the file keeps its old content on failure,
  // which is thrown). The writer's copy is forgotten.
  void writeNow(const RelayState& state);

  // The file as this process last read or wrote it; none before the first read.
  std::optional<files::FileStamp> stamp() const;
  void setStamp(std::optional<files::FileStamp> stamp);

  std::uint64_t lastSequence() const { return sequence_; }

 private:
  struct Shared;
  static void runJob(const std::shared_ptr<Shared>& shared);
  // `background`: off the main thread, where what the encoder keeps is packed as it is made.
  static std::optional<Outcome> drain(Shared& shared, std::unique_lock<std::mutex>& lock, bool background);
  static void encodeAhead(Shared& shared, std::unique_lock<std::mutex>& lock);
  void schedule();

  std::shared_ptr<Shared> shared_;
  std::uint64_t sequence_ = 0;
};

}  // namespace kelvo
