// Claude Code project transcripts.
#define KELVO_FUZZ_AGENT Agent::claude
#include "TranscriptTarget.h"
