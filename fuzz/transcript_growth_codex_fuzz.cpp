// Codex session transcripts read again as they grow, as the receipt check reads them.
#define KELVO_FUZZ_AGENT Agent::codex
#include "GrowthTarget.h"
