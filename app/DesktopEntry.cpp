#include "DesktopEntry.h"

#include <QProcess>
#include <QStandardPaths>
#include <cstdlib>
#include <filesystem>

#include "KelvoCore/Support/FileAccess.h"

namespace kelvo::app {

namespace fs = std::filesystem;

std::string desktopEntryText(const std::string& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kelvo\n"
         "Comment=Carry a conversation from one coding agent to another\n"
         "Exec=\"" + executable + "\" %u\n"
         "Terminal=false\n"
         "Categories=Development;\n"
         "MimeType=x-scheme-handler/kelvo;\n";
}

DesktopEntryResult installDesktopEntry(const std::string& executable) {
  if (executable.empty() || executable.front() != '/') return {false, "The program's path is not absolute."};
  // Characters that the entry's quoting would have to escape are refused rather than escaped.
  if (executable.find_first_of("\"`$\\%\n\r") != std::string::npos) {
    return {false, "The program's path holds characters a desktop entry cannot carry: " + executable};
  }
  std::string dataHome;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    dataHome = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    dataHome = std::string(home) + "/.local/share";
  } else {
    return {false, "Set HOME or XDG_DATA_HOME to an absolute path."};
  }
  const fs::path folder = fs::path(dataHome) / "applications";
  const fs::path entry = folder / "kelvo.desktop";
  try {
    fs::create_directories(folder);
    files::writeAtomically(entry.string(), desktopEntryText(executable));
  } catch (const std::exception& error) {
    return {false, "Couldn't write " + entry.string() + ": " + error.what()};
  }
  std::string message = "Wrote " + entry.string() + ".";
  const QString xdgMime = QStandardPaths::findExecutable("xdg-mime");
  if (xdgMime.isEmpty()) {
    return {true, message + " xdg-mime was not found, so the kelvo: scheme is not registered yet."};
  }
  if (QProcess::execute(xdgMime, {"default", "kelvo.desktop", "x-scheme-handler/kelvo"}) != 0) {
    return {false, message + " xdg-mime could not register the kelvo: scheme."};
  }
  const QString updateDatabase = QStandardPaths::findExecutable("update-desktop-database");
  if (!updateDatabase.isEmpty()) QProcess::execute(updateDatabase, {QString::fromStdString(folder.string())});
  return {true, message + " kelvo: URLs now open in Kelvo."};
}

}  // namespace kelvo::app
