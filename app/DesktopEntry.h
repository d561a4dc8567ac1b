#pragma once
// The desktop entry that registers Kelvo as the handler of "kelvo:" URLs for this user.
#include <string>

namespace kelvo::app {

struct DesktopEntryResult {
  bool ok = false;
  std::string message;
};

// One argument of the entry's Exec key by the desktop entry quoting rules: quoted only when it
// holds a character that needs it, with the value's own string escapes applied.
std::string desktopExecArgument(const std::string& argument);
// Whether xdg-open, on no desktop environment, starts the program at `path` when Exec names it.
bool startsFromXdgOpen(const std::string& path);
// The entry's text for the program at `executable` (an absolute path).
std::string desktopEntryText(const std::string& executable);
// Writes "kelvo.desktop" into the user's applications folder ($XDG_DATA_HOME/applications, else
// ~/.local/share/applications) and makes it the handler of the "kelvo" scheme with xdg-mime. A
// program at a path xdg-open cannot start is named through the link "Kelvo/bin/kelvo" in the data
// folder.
DesktopEntryResult installDesktopEntry(const std::string& executable);

}  // namespace kelvo::app
