/*
 * Builds the entries of the main window's menus and runs the one chosen. Both item lists and the
 * help texts take their key text from kelvoShortcut, so a changed key reaches them together. The
 * two optional values, workspace and transfer, decide what is enabled and hold the closures;
 * perform picks a closure by command id and does nothing when its value or the closure is absent.
 */
#include "Kelvo/Shell/KelvoCommands.h"

#include "KelvoCore/Commands/KelvoReturnShortcut.h"

namespace kelvo {

// The switch names each id and has no default, so a compiler can warn when a new id lacks a case;
// the last return covers a value outside the enumeration.
std::string kelvoShortcut(KelvoCommandID id) {
  switch (id) {
    case KelvoCommandID::newLink:
      return "Ctrl+N";
    case KelvoCommandID::importConversation:
      return "Ctrl+O";
    case KelvoCommandID::askChatGPT:
      return "Shift+Ctrl+A";
    case KelvoCommandID::send:
      // Taken from the shared Return-key definition rather than written out here.
      return shortcutText(KelvoReturnShortcut::command);
    case KelvoCommandID::copy:
      return "Shift+Ctrl+C";
    case KelvoCommandID::range:
      return "Shift+Ctrl+R";
    case KelvoCommandID::refresh:
      return "Ctrl+R";
    case KelvoCommandID::checkDelivery:
      return "";
  }
  return "";
}

std::string kelvoHelpText(const std::string& text, KelvoCommandID id) {
  const std::string shortcut = kelvoShortcut(id);
  // "Copy message" with the copy id gives "Copy message (Shift+Ctrl+C)"; checkDelivery has no key,
  // so its text comes back without empty brackets.
  return shortcut.empty() ? text : text + " (" + shortcut + ")";
}

std::vector<KelvoCommandItem> KelvoCommands::workspaceItems() const {
  // An absent workspace value disables all three items, but they stay listed.
  const bool enabled = workspace && workspace->enabled;
  return {
      {KelvoCommandID::newLink, "New link", kelvoShortcut(KelvoCommandID::newLink), enabled, false},
      {KelvoCommandID::importConversation, "Import conversation…", kelvoShortcut(KelvoCommandID::importConversation),
       enabled, false},
      {KelvoCommandID::askChatGPT, "Ask ChatGPT…", kelvoShortcut(KelvoCommandID::askChatGPT), enabled, true},
  };
}

std::vector<KelvoCommandItem> KelvoCommands::transferItems() const {
  // Without a transfer value the flags come from a default-constructed availability.
  const KelvoTransferCommandAvailability available =
      transfer ? transfer->availability : KelvoTransferCommandAvailability{};
  return {
      {KelvoCommandID::send, transfer ? transfer->title : "Send", kelvoShortcut(KelvoCommandID::send), available.send,
       false},
      {KelvoCommandID::copy, "Copy message", kelvoShortcut(KelvoCommandID::copy), available.copy, false},
      {KelvoCommandID::range, "Message range…", kelvoShortcut(KelvoCommandID::range), available.range, true},
      {KelvoCommandID::refresh, "Refresh conversation", kelvoShortcut(KelvoCommandID::refresh), available.refresh,
       false},
      {KelvoCommandID::checkDelivery, "Check delivery", kelvoShortcut(KelvoCommandID::checkDelivery),
       available.checkDelivery, false},
  };
}

void KelvoCommands::perform(KelvoCommandID id) const {
  // Calling an empty std::function throws, so a closure that was not set is skipped.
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
