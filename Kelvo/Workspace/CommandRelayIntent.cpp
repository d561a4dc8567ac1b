// The armed automatic send of a captured command and the refresh of a busy unpaired source.

#include "Kelvo/Workspace/KelvoModel.h"

namespace kelvo {

// Nothing arms an automatic send before the command flows exist; an armed one is dropped.
void KelvoModel::finishCommandRelayIntent() {
  if (!commandRelayIntent_) return;
  commandRelayIntent_.reset();
}

void KelvoModel::refreshUnpairedBusySource() {}

}  // namespace kelvo
