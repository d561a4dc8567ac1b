#include "Kelvo/Shell/KelvoCommands.h"

namespace kelvo {

std::vector<KelvoCommandItem> KelvoCommands::workspaceItems() const {
  const bool enabled = workspace && workspace->enabled;
  return {
      {KelvoCommandID::newLink, "New link", "Ctrl+N", enabled, false},
      {KelvoCommandID::importConversation, "Import conversation…", "Ctrl+O", enabled, false},
      {KelvoCommandID::askChatGPT, "Ask ChatGPT…", "Shift+Ctrl+A", enabled, true},
  };
}

std::vector<KelvoCommandItem> KelvoCommands::transferItems() const {
  const KelvoTransferCommandAvailability available =
      transfer ? transfer->availability : KelvoTransferCommandAvailability{};
  return {
      {KelvoCommandID::send, transfer ? transfer->title : "Send", "Ctrl+Return", available.send, false},
      {KelvoCommandID::copy, "Copy message", "Shift+Ctrl+C", available.copy, false},
      {KelvoCommandID::range, "Message range…", "Shift+Ctrl+R", available.range, true},
      {KelvoCommandID::refresh, "Refresh conversation", "Ctrl+R", available.refresh, false},
      {KelvoCommandID::checkDelivery, "Check delivery", "", available.checkDelivery, false},
  };
}

void KelvoCommands::perform(KelvoCommandID id) const {
  auto call = [](const std::function<void()>& action) {
    if (action) action();
  };
  switch (id) {
    case KelvoCommandID::newLink:
      if (workspace) call(workspace->newLink);
      return;
    case KelvoCommandID::importConversation:
      if (workspace) call(workspace->importConversation);
      return;
    case KelvoCommandID::askChatGPT:
      if (workspace) call(workspace->askChatGPT);
      return;
    case KelvoCommandID::send:
      if (transfer) call(transfer->actions.send);
      return;
    case KelvoCommandID::copy:
      if (transfer) call(transfer->actions.copy);
      return;
    case KelvoCommandID::range:
      if (transfer) call(transfer->actions.range);
      return;
    case KelvoCommandID::refresh:
      if (transfer) call(transfer->actions.refresh);
      return;
    case KelvoCommandID::checkDelivery:
      if (transfer) call(transfer->actions.checkDelivery);
      return;
  }
}

}  // namespace kelvo
