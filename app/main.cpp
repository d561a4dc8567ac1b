// Kelvo's entry point. Until the application window exists, this is a small command-line entry
// that reads one transcript file and prints its conversation summary.
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "KelvoCore/Transcripts/Conversation.h"
#include "KelvoCore/Support/Text.h"

namespace {

constexpr std::size_t previewLength = 72;  // characters of each message shown

void printUsage(std::ostream& out) {
  out << "usage: kelvo TRANSCRIPT.jsonl [codex|claude]\n"
         "Reads a Codex session file or a Claude Code transcript and prints its conversation.\n"
         "Without an agent, the file is read as Codex and, if that finds no messages, as Claude Code.\n";
}

// The first characters of a message on one line.
std::string preview(const std::string& text) {
  const std::string trimmed = kelvo::text::trimmed(text);
  std::string line = kelvo::text::graphemePrefix(trimmed, previewLength);
  for (char& c : line) {
    if (c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f') c = ' ';
  }
  if (line.size() < trimmed.size()) line += "…";
  return line;
}

kelvo::Conversation readEither(const std::string& path) {
  try {
    return kelvo::TranscriptReader::read(path, kelvo::Agent::codex);
  } catch (const kelvo::TranscriptError& error) {
    if (error.kind() != kelvo::TranscriptError::Kind::noMessages) throw;
  }
  return kelvo::TranscriptReader::read(path, kelvo::Agent::claude);
}

void printSummary(const kelvo::Conversation& conversation) {
  std::cout << "id: " << conversation.id << "\n"
            << "agent: " << kelvo::label(conversation.source) << "\n"
            << "title: " << conversation.title << "\n"
            << "busy: " << (conversation.isBusy ? "yes" : "no") << "\n"
            << "ambiguous branches: " << (conversation.hasAmbiguousBranches ? "yes" : "no") << "\n"
            << "messages: " << conversation.messages.size() << "\n";
  std::size_t index = 0;
  for (const auto& message : conversation.messages) {
    std::cout << ++index << ". " << message.role << ": " << preview(message.text) << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || std::string_view(argv[1]) == "--help") {
    printUsage(argc < 2 || argc > 3 ? std::cerr : std::cout);
    return argc < 2 || argc > 3 ? 2 : 0;
  }
  std::optional<kelvo::Agent> agent;
  if (argc == 3) {
    agent = kelvo::agentFromRawValue(argv[2]);
    if (!agent) {
      std::cerr << "kelvo: unknown agent \"" << argv[2] << "\"; use codex or claude\n";
      return 2;
    }
  }
  try {
    const std::string path(argv[1]);
    printSummary(agent ? kelvo::TranscriptReader::read(path, *agent) : readEither(path));
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "kelvo: " << error.what() << "\n";
    return 1;
  }
}
