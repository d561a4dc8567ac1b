// Kelvo's entry point. Until the application window exists, this is a small command-line entry.
#include <iostream>

int main(int argc, char** argv) {
  (void)argv;
  if (argc < 2) {
    std::cout << "usage: kelvo TRANSCRIPT.jsonl [codex|claude]\n";
    return 0;
  }
  std::cerr << "kelvo: reading transcripts is not built yet\n";
  return 1;
}
