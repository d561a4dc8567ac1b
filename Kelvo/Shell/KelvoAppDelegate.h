#pragma once
// The application delegate: keeps the application running when its last window closes and decides
// whether a quit request may proceed (the quit guard). Its checks are replaceable closures; until
// the main window is first shown they allow every quit and pause nothing, and the main window
// binds them to the live objects each time it appears (bindQuitGuard).
//
// Quitting is refused while work would be lost or cut short, and the guard never traps the user:
// when the only work is the creation of a new Codex conversation that can be stopped, the alert
// offers to stop it and quit; when the last note or range edit cannot be saved because the relay
// records could not be read (so no save can succeed), the alert says the edit cannot be kept and
// lets the user quit anyway. The same question is asked when notes not applied cannot be kept.

#include <functional>
#include <string>

#include "KelvoCore/Support/UserTextError.h"

namespace kelvo {

class KelvoModel;
class DesktopCommandMonitor;
class ChatGPTConsultationModel;

// A question asked before quitting: yes quits, anything else keeps the application open.
struct KelvoQuitConfirmation {
  std::string title;
  std::string text;
  std::string confirmTitle;  // the button that quits
  bool operator==(const KelvoQuitConfirmation&) const = default;
};

// Thrown by the unsaved-edit check when the edit can never be saved in this run (the relay
// records could not be read, and every save is refused).
class KelvoUnsavedEditCannotBeKept : public UserTextError {
 public:
  KelvoUnsavedEditCannotBeKept() : UserTextError(text) {}
  static constexpr const char* text =
      "Links and transfer records couldn’t be read, so the last note or range edit can’t be saved. "
      "It will be lost when Kelvo quits.";
};

// Thrown by the unsaved-edit check when notes not applied (or a note waiting for a conversation,
// or the instructions of a conversation in no link) could not be written to their file, or their
// file cannot be read and is not written over: a quit would lose them.
class KelvoNotesCannotBeKept : public UserTextError {
 public:
  KelvoNotesCannotBeKept() : UserTextError(text) {}
  static constexpr const char* text =
      "The notes not applied and the instructions not yet in a link couldn’t be saved, so they will be lost when "
      "Kelvo quits. Copy them from the window first if you still need them.";
};

class KelvoAppDelegate {
 public:
  static constexpr const char* alertTitle = "Kelvo can’t quit yet";
  static constexpr const char* busyText =
      "A transfer or preparation is still running. Wait for it to finish, then quit or install the update again.";
  // The same where no update can be installed (this build has no update service, or updates are off).
  static constexpr const char* busyTextWithoutUpdates =
      "A transfer or preparation is still running. Wait for it to finish, then quit again.";
  static constexpr const char* saveFailurePrefix = "Your latest changes couldn’t be saved. Kelvo will stay open. ";
  static constexpr const char* unsavedEditMessage =
      "The last note or range edit could not be saved. Resolve the save error and save the edit again before "
      "quitting.";
  static constexpr const char* monitoringPauseReason = "Monitoring paused until you resume it or restart Kelvo.";
  static constexpr const char* stopCreationTitle = "A new Codex conversation is being created";
  static constexpr const char* stopCreationText =
      "Kelvo is still creating the new Codex conversation. Stop creating it and quit? The saved message is kept.";
  static constexpr const char* stopCreationButton = "Stop and Quit";
  static constexpr const char* stopReplyTitle = "Codex is still answering in the new conversation";
  static constexpr const char* stopReplyText =
      "The new Codex conversation has the message. Quitting stops the Codex command-line tool while it is still "
      "writing the first reply. The conversation and the message are kept.";
  static constexpr const char* editLostTitle = "Kelvo can’t keep your latest edit";
  static constexpr const char* editLostButton = "Quit Anyway";
  static constexpr const char* notesLostTitle = "Kelvo can’t keep the notes not applied";

  // `showAlert` shows the termination alert ("Kelvo can’t quit yet" with the given text and "OK");
  // `confirm` asks a quit question. Both are the defaults of the replaceable closures.
  KelvoAppDelegate(std::function<void(const std::string&)> showAlert,
                   std::function<bool(const KelvoQuitConfirmation&)> confirm);

  // The four closures of the guard, replaceable.
  std::function<bool()> canTerminate;
  std::function<void()> prepareToTerminate;  // throws when the latest edit is unsaved
  std::function<void()> didAllowTermination;
  std::function<void(const std::string&)> showTerminationError;
  // The mends: a running Codex creation that can be stopped (the only work left), and how to
  // stop it; the quit question.
  std::function<bool()> canStopBlockingWork;
  std::function<void()> stopBlockingWork;
  // The question asked before stopping it.
  std::function<KelvoQuitConfirmation()> stopQuestion;
  std::function<bool(const KelvoQuitConfirmation&)> confirmTermination;
  // Whether an update can be installed at a quit, which the busy alert then names: false where
  // the build has no update service.
  std::function<bool()> updatesCanInstall;

  // Always false: the application keeps running, with its tray menu, after its last window closes.
  static bool applicationShouldTerminateAfterLastWindowClosed() { return false; }

  // Decides one quit request now: true lets the application terminate.
  bool applicationShouldTerminate();
};

// What the guard needs of the running creation of new Codex conversations: how many run, and how
// to stop them (absent while no stop exists).
struct KelvoCodexCreations {
  std::function<int()> activeProcesses;
  std::function<void()> stop;
};

// Binds the guard's checks to the live objects (each time the main window appears).
void bindQuitGuard(KelvoAppDelegate& delegate, KelvoModel& model, DesktopCommandMonitor& monitor,
                   ChatGPTConsultationModel& consultation, KelvoCodexCreations creations);

}  // namespace kelvo
