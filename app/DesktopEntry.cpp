#include "DesktopEntry.h"

#include <QProcess>
#include <QStandardPaths>
#include <cstdlib>
#include <filesystem>

#include "KelvoCore/Support/FileAccess.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo::app {

namespace fs = std::filesystem;

std::string desktopExecArgument(const std::string& argument) {
  // Characters that make an argument need quoting; inside the quotes four of them take a backslash.
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  if (argument.empty() || argument.find_first_of(reserved) != std::string::npos) {
    quoted.push_back('"');
    for (const char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    quoted.push_back('"');
  } else {
    quoted = argument;
  }
  // A literal percent sign is doubled (field codes), and the value as a whole is a string whose own
  // escapes come first when it is read, so backslashes and line breaks are escaped again.
  std::string value;
  for (const char c : quoted) {
    switch (c) {
      case '%':
        value += "%%";
        break;
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value.push_back(c);
    }
  }
  return value;
}

std::string desktopEntryText(const std::string& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kelvo\n"
         "Comment=Carry a conversation from one coding agent to another\n"
         "Exec=" +
         desktopExecArgument(executable) +
         " %u\n"
         "Terminal=false\n"
         "Categories=Development;\n"
         "MimeType=x-scheme-handler/kelvo;\n";
}

DesktopEntryResult installDesktopEntry(const std::string& executable) {
  if (executable.empty() || executable.front() != '/') return {false, "The program's path is not absolute."};
  // A desktop entry is UTF-8 text; every other character can be quoted.
  if (!text::isValidUTF8(executable)) {
    return {false, "The program's path is not UTF-8, which a desktop entry cannot carry: " + executable};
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
    return {true, message + " xdg-mime was not found, so the link scheme is not registered yet."};
  }
  if (QProcess::execute(xdgMime, {"default", "kelvo.desktop", "x-scheme-handler/kelvo"}) != 0) {
    return {false, message + " xdg-mime could not register the link scheme."};
  }
  const QString updateDatabase = QStandardPaths::findExecutable("update-desktop-database");
  if (!updateDatabase.isEmpty()) QProcess::execute(updateDatabase, {QString::fromStdString(folder.string())});
  return {true, message + " Links of the kelvo URL scheme now open in Kelvo."};
}

}  // namespace kelvo::app
