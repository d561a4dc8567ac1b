#pragma once
// The main window's menu commands: three workspace commands in place of the File menu's New group
// and the "Transfer" menu's five transfer commands. They hold no model: each reads the value its
// window publishes (present only while the main window is the focused window), is enabled from it,
// and calls its closure when chosen.

#include <optional>
#include <string>
#include <vector>

#include "Kelvo/Workspace/KelvoWorkspacePresentation.h"

namespace kelvo {

enum class KelvoCommandID { newLink, importConversation, askChatGPT, send, copy, range, refresh, checkDelivery };

struct KelvoCommandItem {
  KelvoCommandID id = KelvoCommandID::newLink;
  std::string title;
  std::string shortcut;  // in the portable key-sequence form ("Ctrl+N"); empty when none
  bool enabled = false;
  bool dividerBefore = false;
  bool operator==(const KelvoCommandItem&) const = default;
};

// The shortcut of a command in the portable key-sequence form the menus use ("Ctrl+N",
// "Shift+Ctrl+A"); empty when it has none. The one table of shortcuts: menus, tooltips and texts
// all read it.
std::string kelvoShortcut(KelvoCommandID id);
// A control's help text that names its menu shortcut: "New link (Ctrl+N)"; the text alone when the
// command has none.
std::string kelvoHelpText(const std::string& text, KelvoCommandID id);

struct KelvoCommands {
  std::optional<KelvoWorkspaceCommandActions> workspace;
  std::optional<KelvoTransferCommandActions> transfer;

  // "New link", "Import conversation…", "Ask ChatGPT…".
  std::vector<KelvoCommandItem> workspaceItems() const;
  // The "Transfer" menu: the panel's title (or "Send"), "Copy message", "Message range…",
  // "Refresh conversation", "Check delivery".
  std::vector<KelvoCommandItem> transferItems() const;
  // Calls the command's closure when its value is present; the flag is not tested again.
  void perform(KelvoCommandID id) const;
};

}  // namespace kelvo
