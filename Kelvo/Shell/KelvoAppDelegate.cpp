#include "Kelvo/Shell/KelvoAppDelegate.h"

#include "Kelvo/Consultation/ChatGPTConsultationModel.h"
#include "Kelvo/Common/RelaySendError.h"
#include "Kelvo/Monitor/DesktopCommandMonitor.h"
#include "Kelvo/Shell/KelvoUpdateController.h"
#include "Platform/Desktop.h"
#include "Kelvo/Workspace/KelvoModel.h"

namespace kelvo {

KelvoAppDelegate::KelvoAppDelegate(std::function<void(const std::string&)> showAlert,
                                   std::function<bool(const KelvoQuitConfirmation&)> confirm)
    : canTerminate([] { return true; }),
      prepareToTerminate([] {}),
      didAllowTermination([] {}),
      showTerminationError(std::move(showAlert)),
      canStopBlockingWork([] { return false; }),
      stopBlockingWork([] {}),
      stopQuestion([] {
        return KelvoQuitConfirmation{stopCreationTitle, stopCreationText, stopCreationButton};
      }),
      confirmTermination(std::move(confirm)),
      updatesCanInstall([] { return platform::hasDesktop() && KelvoUpdateController::productionUpdatesEnabled(); }) {}

bool KelvoAppDelegate::applicationShouldTerminate() {
  const bool mustStop = !canTerminate();
  if (mustStop && !canStopBlockingWork()) {
    showTerminationError(updatesCanInstall() ? busyText : busyTextWithoutUpdates);
    return false;
  }
  // The unsaved edit is checked before anything is stopped: a quit it refuses must not have
  // stopped the running work first.
  try {
    prepareToTerminate();
  } catch (const KelvoUnsavedEditCannotBeKept& lost) {
    if (!confirmTermination({editLostTitle, lost.what(), editLostButton})) return false;
  } catch (const KelvoNotesCannotBeKept& lost) {
    if (!confirmTermination({notesLostTitle, lost.what(), editLostButton})) return false;
  } catch (const std::exception& error) {
    showTerminationError(std::string(saveFailurePrefix) + error.what());
    return false;
  }
  if (mustStop) {
    if (!confirmTermination(stopQuestion())) return false;
    stopBlockingWork();
  }
  didAllowTermination();
  return true;
}

void bindQuitGuard(KelvoAppDelegate& delegate, KelvoModel& model, DesktopCommandMonitor& monitor,
                   ChatGPTConsultationModel& consultation, KelvoCodexCreations creations) {
  // A start in a new Codex conversation keeps isSending up while its tool runs; it counts as the
  // creation (which can be stopped), not as other work.
  auto otherWorkRuns = [&model, &consultation] {
    // A receipt check is no such work: it only reads, and the next start checks again.
    return (model.isSending() && !model.isStartingCodexConversation()) ||
           model.isInspectingDesktop() || consultation.isSending() || consultation.isPreparing() ||
           consultation.isChecking();
  };
  auto activeProcesses = creations.activeProcesses;
  auto creationsRun = [activeProcesses, &model] {
    return (activeProcesses && activeProcesses() != 0) || model.isStartingCodexConversation();
  };
  delegate.canTerminate = [otherWorkRuns, creationsRun] { return !otherWorkRuns() && !creationsRun(); };
  // Offered only when nothing but the creation runs and a stop exists.
  delegate.canStopBlockingWork = [otherWorkRuns, creationsRun, stop = creations.stop] {
    return static_cast<bool>(stop) && creationsRun() && !otherWorkRuns();
  };
  delegate.stopBlockingWork = [stop = creations.stop] {
    if (stop) stop();
  };
  // Once the new conversation is bound and has the message, only its first reply is still being
  // written: the question says that this is what quitting stops.
  delegate.stopQuestion = [&model] {
    if (model.isStartingCodexConversation()) {
      return KelvoQuitConfirmation{KelvoAppDelegate::stopCreationTitle, KelvoAppDelegate::stopCreationText,
                                   KelvoAppDelegate::stopCreationButton};
    }
    return KelvoQuitConfirmation{KelvoAppDelegate::stopReplyTitle, KelvoAppDelegate::stopReplyText,
                                 KelvoAppDelegate::stopCreationButton};
  };
  delegate.prepareToTerminate = [&model] {
    // The last edits are on disk (or their failure is known) before quitting is decided.
    model.finishPendingSaves();
    if (model.hasUnsavedDraft()) {
      if (model.relayStorageError()) throw KelvoUnsavedEditCannotBeKept();
      throw RelaySendError(KelvoAppDelegate::unsavedEditMessage, false);
    }
    // Notes whose file cannot be written are asked about, not refused: nothing the user can do
    // in Kelvo would save them.
    if (model.hasUnkeptNotes()) throw KelvoNotesCannotBeKept();
  };
  delegate.didAllowTermination = [&monitor] { monitor.stop(KelvoAppDelegate::monitoringPauseReason, true); };
}

}  // namespace kelvo
