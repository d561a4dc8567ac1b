#include "DesktopEntry.h"

#include <QProcess>
#include <QStandardPaths>
#include <algorithm>
#include <cctype>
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

bool startsFromXdgOpen(const std::string& path) {
  // xdg-open without a desktop environment reads Exec with the shell's `read` (white space splits it,
  // backslashes are taken, quotes are kept as they are) and passes the first word through the shell
  // unquoted, so only a path made of characters that none of that touches is started as written.
  if (path.empty() || path.front() != '/') return false;
  return std::all_of(path.begin(), path.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || std::isalnum(byte) || std::string_view("/._+,:@-").find(c) != std::string_view::npos;
  });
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
  // A program whose path xdg-open cannot start as written (a clone in "My projects", say) is named
  // through a link at a plain path in Kelvo's own data folder, made anew on every installation.
  std::string program = executable;
  std::string through;
  const fs::path link = fs::path(dataHome) / "Kelvo" / "bin" / "kelvo";
  if (!startsFromXdgOpen(executable)) {
    if (!startsFromXdgOpen(link.string())) {
      return {false, "xdg-open cannot start a program at " + executable + " (it splits the path at spaces and " +
                         "reads quotes and backslashes as they are), and the data folder " + dataHome +
                         " cannot hold a link to it either. Nothing was registered; build Kelvo in a folder " +
                         "whose path has only letters, digits and / . _ + , : @ -, and install it again."};
    }
    try {
      fs::create_directories(link.parent_path());
      const fs::path staged = link.string() + ".new";
      fs::remove(staged);
      fs::create_symlink(executable, staged);
      fs::rename(staged, link);
    } catch (const std::exception& error) {
      return {false, "Couldn't make the link " + link.string() + " to " + executable + ": " + error.what()};
    }
    program = link.string();
    through = " It starts Kelvo through " + link.string() + ", a path without spaces or quotes.";
  }
  try {
    fs::create_directories(folder);
    files::writeAtomically(entry.string(), desktopEntryText(program));
  } catch (const std::exception& error) {
    return {false, "Couldn't write " + entry.string() + ": " + error.what()};
  }
  std::string message = "Wrote " + entry.string() + "." + through;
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
