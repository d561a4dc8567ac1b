#pragma once
// Opens and activates the desktop app of a destination agent by its bundle identifier.

#include "KelvoCore/Transcripts/Conversation.h"
#include "Platform/Task.h"

namespace kelvo::DestinationAppLauncher {

enum class Outcome { opened, notInstalled, failed };

// `opened` says only that the system took the request; the app's view may not be ready yet.
// On this machine no app can be opened by bundle identifier, so the answer is `notInstalled`.
Task<Outcome> open(Agent agent);

}  // namespace kelvo::DestinationAppLauncher
