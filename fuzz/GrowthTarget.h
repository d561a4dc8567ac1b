#pragma once
// A transcript that grows at its end, read again after each piece the way the receipt check reads
// it (the cache, which reads only what was added since): every read equals a whole read of the
// file as it stands then. The including file defines KELVO_FUZZ_AGENT.
//
// The input is the text, cut into the pieces that are appended one after another at each byte
// 0xFF (which no UTF-8 text holds, and which is dropped). An input without one is cut at every
// line end and in the middle of every line, so that each line is also read while still open.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "KelvoCore/Transcripts/TranscriptCache.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"

namespace {

using namespace kelvo;

struct Outcome {
  std::optional<Conversation> conversation;
  std::optional<TranscriptError> error;
  bool operator==(const Outcome&) const = default;
};

template <class Read>
Outcome outcomeOf(Read&& read) {
  Outcome outcome;
  try {
    outcome.conversation = read();
  } catch (const TranscriptError& error) {
    outcome.error = error;
  }
  return outcome;
}

// More pieces than this are appended as one last piece: each read reads the whole file again.
constexpr std::size_t maximumPieces = 64;

std::vector<std::string_view> piecesOf(std::string_view input) {
  std::vector<std::string_view> pieces;
  const auto add = [&](std::string_view piece) {
    if (!piece.empty()) pieces.push_back(piece);
  };
  if (input.find('\xff') != std::string_view::npos) {
    std::size_t start = 0;
    for (std::size_t at = input.find('\xff'); at != std::string_view::npos; at = input.find('\xff', start)) {
      add(input.substr(start, at - start));
      start = at + 1;
    }
    add(input.substr(start));
  } else {
    std::size_t start = 0;
    while (start < input.size()) {
      std::size_t end = start;
      while (end < input.size() && static_cast<unsigned char>(input[end]) - 0x0Au >= 4u) ++end;
      end = std::min(end + 1, input.size());
      const std::size_t middle = start + (end - start) / 2;
      add(input.substr(start, middle - start));
      add(input.substr(middle, end - middle));
      start = end;
    }
  }
  if (pieces.size() > maximumPieces) {
    const char* end = pieces.back().data() + pieces.back().size();
    const char* from = pieces[maximumPieces - 1].data();
    pieces.resize(maximumPieces);
    // Markers inside the joined rest stay in the text: the file then holds them, which the
    // whole read sees alike.
    pieces.back() = std::string_view(from, static_cast<std::size_t>(end - from));
  }
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr Agent agent = KELVO_FUZZ_AGENT;
  const std::vector<std::string_view> pieces = piecesOf(fuzz::bytes(data, size));
  const std::string path = fuzz::scratchPath("growing.jsonl");
  fuzz::writeFile(path, "");
  TranscriptCache cache;
  for (const std::string_view piece : pieces) {
    fuzz::appendFile(path, piece);
    const Outcome whole = outcomeOf([&] { return TranscriptReader::read(path, agent); });
    FUZZ_CHECK(outcomeOf([&] { return cache.read(path, agent); }) == whole);
    // Read again unchanged, it answers the same.
    FUZZ_CHECK(outcomeOf([&] { return cache.read(path, agent); }) == whole);
  }
  return 0;
}
