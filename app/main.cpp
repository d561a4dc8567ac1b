// Kelvo's entry point: one Qt application running the main loop, the main executor and this
// machine's desktop, then the application object with its windows. One Kelvo runs per user and
// per data folder: a later launch hands its "kelvo:" URLs to the running one and exits.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "DesktopEntry.h"
#include "Kelvo/UI/Shell/KelvoApp.h"
#include "Kelvo/UI/Workspace/KelvoTheme.h"
#include "Kelvo/Workspace/KelvoModel.h"
#include "KelvoCore/Support/FileAccess.h"
#include "KelvoBundleInfo.h"
#include "Platform/Host/HostDesktop.h"
#include "Platform/DataFolderLock.h"
#include "Platform/QtExecutor.h"
#include "Platform/SingleInstance.h"

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int number) {
  const unsigned char byte = static_cast<unsigned char>(number);
  const auto saved = errno;
  [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

void printUsage(std::ostream& out) {
  out << "usage: kelvo [kelvo://handoff?...]\n"
         "       kelvo --install-desktop-entry\n"
         "Starts Kelvo, or hands the URL to the Kelvo that is already running.\n"
         "--install-desktop-entry registers Kelvo as the handler of kelvo: URLs for this user.\n";
}

bool hasDisplay() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] != '\0';
  };
  return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

kelvo::platform::BundleInfo bundleInfo() {
  return kelvo::platform::BundleInfo(KELVO_BUNDLE_IDENTIFIER,
                                     {{"CFBundleShortVersionString", std::string(KELVO_SHORT_VERSION)},
                                      {"CFBundleVersion", std::string(KELVO_BUILD_NUMBER)},
                                      {"KelvoGitRevision", std::string(KELVO_GIT_REVISION)},
                                      // This build has no update service.
                                      {"KelvoEnableUpdates", false}});
}

void reportHanding(const kelvo::platform::SingleInstance::Handing& handing, bool anyURL) {
  if (handing.handed) {
    std::cout << "kelvo: Kelvo is already running; " << (anyURL ? "handed the URL to it" : "brought it forward")
              << ".\n";
  }
}

// Another Kelvo holds the data folder: hand the URLs to it through the socket its lock file names.
int handToFolderHolder(const std::string& folder, const std::vector<std::string>& urls) {
  using kelvo::platform::DataFolderLock;
  // A holder that has just started may not have named its socket yet.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto acquired = DataFolderLock::acquire(folder);
    if (std::holds_alternative<DataFolderLock>(acquired)) return -1;  // it ended meanwhile: start
    const auto holder = std::get<DataFolderLock::Holder>(acquired);
    if (!holder.socketPath.empty()) {
      const auto handing = kelvo::platform::SingleInstance::send(holder.socketPath, urls);
      if (handing.handed) {
        reportHanding(handing, !urls.empty());
        return 0;
      }
      std::cerr << "kelvo: another Kelvo" << (holder.pid ? " (process " + std::to_string(*holder.pid) + ")" : "")
                << " is using the records in " << folder << ", and it did not take "
                << (urls.empty() ? "the launch" : "the URL") << ": " << handing.message
                << "\nOnly one Kelvo can use a records folder; nothing was changed.\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::cerr << "kelvo: another Kelvo is using the records in " << folder
            << " but does not say where it takes URLs. Only one Kelvo can use a records folder; quit the other "
               "one and try again.\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--help" || argument == "-h") {
      printUsage(std::cout);
      return 0;
    }
    if (argument == "--install-desktop-entry") {
      QCoreApplication core(argc, argv);
      const auto result = kelvo::app::installDesktopEntry(QCoreApplication::applicationFilePath().toStdString());
      (result.ok ? std::cout : std::cerr) << "kelvo: " << result.message << "\n";
      return result.ok ? 0 : 1;
    }
    if (argument.starts_with("-")) {
      std::cerr << "kelvo: unknown option " << argument << "\n";
      printUsage(std::cerr);
      return 2;
    }
    urls.emplace_back(argument);
  }
  if (!hasDisplay()) {
    std::cerr << "kelvo: no display found (DISPLAY and WAYLAND_DISPLAY are not set).\n"
                 "Start Kelvo from a desktop session, or run it without a screen on Qt's offscreen platform:\n"
                 "  QT_QPA_PLATFORM=offscreen "
              << argv[0] << "\n";
    return 1;
  }

  QApplication application(argc, argv);
  QApplication::setApplicationName("Kelvo");
  QApplication::setApplicationVersion(KELVO_SHORT_VERSION);
  QApplication::setDesktopFileName("kelvo");
  kelvo::KelvoTheme::useSymbolFont();

  // The records folder first: one Kelvo writes it, whatever socket path each would use.
  std::optional<kelvo::platform::DataFolderLock> lock;
  if (const auto statePath = kelvo::KelvoModel::defaultStatePath(kelvo::processEnvironment())) {
    const std::string folder = std::filesystem::path(*statePath).parent_path().string();
    try {
      for (int round = 0; round < 2 && !lock; ++round) {
        auto acquired = kelvo::platform::DataFolderLock::acquire(folder);
        if (auto* held = std::get_if<kelvo::platform::DataFolderLock>(&acquired)) {
          lock.emplace(std::move(*held));
        } else if (const int status = handToFolderHolder(folder, urls); status >= 0) {
          return status;
        }
      }
    } catch (const std::exception& failure) {
      std::cerr << "kelvo: couldn't lock the records folder " << folder << ": " << failure.what() << "\n";
      return 1;
    }
    if (!lock) {
      std::cerr << "kelvo: couldn't lock the records folder " << folder << ".\n";
      return 1;
    }
    // Copies of the records a killed Kelvo left half-way through a save.
    for (const auto name : {kelvo::KelvoModel::relayFileName, kelvo::KelvoModel::recentFileName,
                            kelvo::KelvoModel::notesFileName}) {
      try {
        kelvo::files::removeStaleTemporaries(folder + "/" + std::string(name));
      } catch (const std::exception&) {
        // A link that cannot be followed: the save reports it.
      }
    }
  }

  const auto location = kelvo::platform::SingleInstance::defaultLocation();
  if (!location.error.empty()) {
    std::cerr << "kelvo: " << location.error << "\n";
    return 1;
  }
  // From the moment the socket exists a termination signal is a quit request (handled once the
  // application runs), not the end of the process.
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::cerr << "kelvo: couldn't prepare for termination signals: " << std::strerror(errno) << "\n";
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  kelvo::platform::SingleInstance instance(location.path);
  kelvo::KelvoApp* running = nullptr;
  std::vector<std::vector<std::string>> early;  // launches handed over before the windows exist
  const auto listening = instance.listen([&](std::vector<std::string> arguments) {
    if (running) {
      running->receiveLaunch(arguments);
    } else {
      early.push_back(std::move(arguments));
    }
  });
  if (listening.outcome == kelvo::platform::SingleInstance::Outcome::anotherRuns) {
    const auto handing = kelvo::platform::SingleInstance::send(instance.name(), urls);
    if (handing.handed) {
      reportHanding(handing, !urls.empty());
      return 0;
    }
    std::cerr << "kelvo: another Kelvo listens on " << instance.name() << " but did not take "
              << (urls.empty() ? "the launch" : "the URL") << ": " << handing.message << "\n";
    return 1;
  }
  if (listening.outcome == kelvo::platform::SingleInstance::Outcome::failed) {
    std::cerr << "kelvo: " << listening.message << "\n";
    return 1;
  }
  if (lock) lock->announce(instance.name());

  kelvo::QtExecutor executor;
  kelvo::platform::host::HostDesktop desktop(bundleInfo());

  int status = 0;
  {
    kelvo::KelvoApp app;
    running = &app;
    // A termination signal is a quit request like any other: the quit guard decides.
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&app] {
      unsigned char byte = 0;
      while (::read(signalPipe[0], &byte, 1) == 1) {
      }
      app.requestQuit();
    });
    app.openWindow("main");
    app.activate();
    for (const auto& url : urls) app.open(url);
    for (const auto& arguments : early) app.receiveLaunch(arguments);
    early.clear();
    status = QApplication::exec();
    running = nullptr;
    // Quitting: the records are on disk, so the socket and the folder go first (a new launch can
    // start at once), and reads blocked on other processes give up instead of running to their
    // deadlines while the objects wind down.
    app.model().finishPendingSaves();
    instance.close();
    if (lock) lock->release();
    kelvo::beginShutdown();
  }
  ::close(signalPipe[0]);
  ::close(signalPipe[1]);
  return status;
}
