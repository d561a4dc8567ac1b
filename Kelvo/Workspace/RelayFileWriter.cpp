#include "Kelvo/Workspace/RelayFileWriter.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "Platform/Runtime.h"

namespace kelvo {

struct RelayFileWriter::Shared {
  std::string path;
  OutcomeHandler onOutcome;

  std::mutex mutex;
  std::condition_variable idle;
  // Waiting work: an optional new base, then changes in order, up to `waitingSequence`.
  std::optional<RelayState> waitingBase;
  std::vector<Change> waitingChanges;
  std::uint64_t waitingSequence = 0;
  bool hasWaiting = false;
  bool writing = false;       // a thread is between taking work and finishing its write
  bool jobScheduled = false;  // a background job will look for work
  std::optional<RelayState> toPrepare;  // records read from the file, for the encoder ahead of a write
  // The outcome of a background write whose report to the main thread has not run yet; settle()
  // takes it, so a quit decided before the report still learns that a write failed.
  std::optional<RelayFileWriteOutcome> unreported;

  // The copy matches the published records (with the waiting changes applied).
  bool baseKnown = false;
  // Owned by whichever thread is writing.
  std::optional<RelayState> copy;  // the records as the writer knows them
  RelayFileEncoder encoder;
  std::optional<files::FileStamp> stamp;
};

namespace {

void writeFile(const std::string& path, RelayFileEncoder& encoder, const RelayState& state,
               std::optional<files::FileStamp>& stamp, bool packing) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  files::writeAtomically(path, [&](const files::WriteSink& write) { encoder.encode(state, packing, write); });
  stamp = files::stampOf(path);
}

}  // namespace

RelayFileWriter::RelayFileWriter(std::string path, OutcomeHandler onOutcome) : shared_(std::make_shared<Shared>()) {
  shared_->path = std::move(path);
  shared_->onOutcome = std::move(onOutcome);
}

RelayFileWriter::~RelayFileWriter() {
  try {
    settle();
  } catch (...) {
  }
  std::lock_guard lock(shared_->mutex);
  shared_->onOutcome = nullptr;
}

void RelayFileWriter::forgetBase() {
  std::lock_guard lock(shared_->mutex);
  shared_->baseKnown = false;
}

std::uint64_t RelayFileWriter::hand(Change change, const RelayState& published) {
  const std::uint64_t sequence = ++sequence_;
  bool start = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->baseKnown) {
      // A fresh base replaces whatever was waiting: it already holds those changes.
      shared_->waitingBase = published;
      shared_->waitingChanges.clear();
      shared_->baseKnown = true;
    } else {
      shared_->waitingChanges.push_back(std::move(change));
    }
    shared_->waitingSequence = sequence;
    shared_->hasWaiting = true;
    start = !std::exchange(shared_->jobScheduled, true);
  }
  if (start) {
    if (hasMainExecutor()) {
      schedule();
    } else if (const auto outcome = settle(); outcome && shared_->onOutcome) {
      shared_->onOutcome(*outcome);
    }
  }
  return sequence;
}

void RelayFileWriter::schedule() {
  mainExecutor().runInBackground([shared = shared_] { runJob(shared); });
}

void RelayFileWriter::prepare(const RelayState& read) {
  if (!hasMainExecutor()) return;  // nowhere to do it but here, where the first save would
  bool start = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->toPrepare = read;
    start = !std::exchange(shared_->jobScheduled, true);
  }
  if (start) schedule();
}

void RelayFileWriter::encodeAhead(Shared& shared, std::unique_lock<std::mutex>& lock) {
  std::optional<RelayState> state = std::exchange(shared.toPrepare, std::nullopt);
  // Waiting changes are written next, which encodes them anyway.
  if (!state || shared.hasWaiting) return;
  shared.writing = true;
  lock.unlock();
  try {
    shared.encoder.prepare(*state);
  } catch (const std::exception&) {
    // The first write encodes everything instead.
  }
  state.reset();
  lock.lock();
  shared.writing = false;
  shared.idle.notify_all();
}

std::optional<RelayFileWriter::Outcome> RelayFileWriter::drain(Shared& shared, std::unique_lock<std::mutex>& lock,
                                                               bool background) {
  std::optional<Outcome> outcome;
  if (shared.hasWaiting) shared.toPrepare.reset();
  while (shared.hasWaiting) {
    std::optional<RelayState> base = std::move(shared.waitingBase);
    std::vector<Change> changes = std::move(shared.waitingChanges);
    shared.waitingBase.reset();
    shared.waitingChanges.clear();
    const std::uint64_t sequence = shared.waitingSequence;
    shared.hasWaiting = false;
    shared.writing = true;
    lock.unlock();

    Outcome result;
    result.sequence = sequence;
    try {
      if (base) shared.copy = std::move(*base);
      if (!shared.copy) throw std::logic_error("no records to write");
      for (auto& change : changes) change(*shared.copy);
      // A file that is gone is written again; one someone else replaced or changed is not.
      const files::FileStamp now = files::stampOf(shared.path);
      if (shared.stamp && now.exists && now != *shared.stamp) {
        result.changedByOthers = true;
      } else {
        writeFile(shared.path, shared.encoder, *shared.copy, shared.stamp, background);
        result.written = true;
      }
    } catch (const std::system_error& failure) {
      result.failure = failure.what();
      result.reason = failure.code().message();
    } catch (const std::exception& failure) {
      result.failure = result.reason = failure.what();
    }

    lock.lock();
    shared.writing = false;
    if (!result.written) {
      // Whatever waits was built on records the file does not hold: the model hands a new base.
      shared.copy.reset();
      shared.baseKnown = false;
      shared.hasWaiting = false;
      shared.waitingBase.reset();
      shared.waitingChanges.clear();
    }
    outcome = result;
    shared.idle.notify_all();
  }
  return outcome;
}

void RelayFileWriter::runJob(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  shared->jobScheduled = false;
  if (shared->writing) return;  // the thread that writes takes what waits as well
  encodeAhead(*shared, lock);
  auto outcome = drain(*shared, lock, true);
  // Texts a write on the main thread kept are packed here: with thousands of links the first
  // packing takes as long as a whole encoding. What was handed over meanwhile is written after it.
  if (outcome) {
    shared->writing = true;
    lock.unlock();
    try {
      shared->encoder.pack();
    } catch (const std::exception&) {
      // The texts stay as they are, unpacked.
    }
    lock.lock();
    shared->writing = false;
    shared->idle.notify_all();
    if (auto later = drain(*shared, lock, true)) outcome = later;
  }
  if (!outcome || !shared->onOutcome || !hasMainExecutor()) return;
  shared->unreported = outcome;
  post([shared] {
    OutcomeHandler handler;
    std::optional<Outcome> result;
    {
      std::lock_guard guard(shared->mutex);
      handler = shared->onOutcome;
      result = std::exchange(shared->unreported, std::nullopt);
    }
    if (handler && result) handler(*result);
  });
}

std::optional<RelayFileWriter::Outcome> RelayFileWriter::settle() {
  std::unique_lock lock(shared_->mutex);
  shared_->idle.wait(lock, [&] { return !shared_->writing; });
  auto outcome = drain(*shared_, lock, false);
  // The newest outcome stands for the older ones: a write after a failed one carries all the
  // records, and one after a file changed by others meets the same change.
  auto unreported = std::exchange(shared_->unreported, std::nullopt);
  return outcome ? outcome : unreported;
}

void RelayFileWriter::writeNow(const RelayState& state) {
  std::unique_lock lock(shared_->mutex);
  shared_->idle.wait(lock, [&] { return !shared_->writing; });
  shared_->copy.reset();
  shared_->baseKnown = false;
  shared_->toPrepare.reset();
  // Called after settle(); anything that slipped in since is part of `state`.
  shared_->hasWaiting = false;
  shared_->waitingBase.reset();
  shared_->waitingChanges.clear();
  shared_->writing = true;
  lock.unlock();
  try {
    writeFile(shared_->path, shared_->encoder, state, shared_->stamp, false);
  } catch (...) {
    lock.lock();
    shared_->writing = false;
    shared_->idle.notify_all();
    throw;
  }
  lock.lock();
  shared_->writing = false;
  shared_->idle.notify_all();
}

std::optional<files::FileStamp> RelayFileWriter::stamp() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stamp;
}

void RelayFileWriter::setStamp(std::optional<files::FileStamp> stamp) {
  std::unique_lock lock(shared_->mutex);
  shared_->idle.wait(lock, [&] { return !shared_->writing; });
  shared_->stamp = stamp;
}

}  // namespace kelvo
