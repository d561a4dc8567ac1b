// Codex session transcripts.
#define KELVO_FUZZ_AGENT Agent::codex
#include "TranscriptTarget.h"
