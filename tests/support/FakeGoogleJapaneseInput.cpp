/*
 * Sets up the traces an input method leaves on the simulated desktop: a bundle with its version, a
 * current input source and the windows on screen. The window list is rebuilt from one flag by
 * publishWindows().
 */
#include "FakeGoogleJapaneseInput.h"

namespace kelvo::test {

FakeGoogleJapaneseInput::FakeGoogleJapaneseInput(platform::sim::SimDesktop& desktop, std::optional<std::string> version)
    : desktop_(desktop) {
  desktop_.setBundleIdentifier(std::string(bundlePath), std::string(bundleID));
  desktop_.setBundleVersion(std::string(bundlePath), std::move(version));
  // Queries cost no virtual time until a test calls setQueryTime().
  desktop_.windowList().setQueryTime(Duration::zero());
  publishWindows();
}

void FakeGoogleJapaneseInput::select(const std::string& layoutID) {
  const platform::InputSource hiragana{std::string(hiraganaSourceID), std::string("TISTypeKeyboardInputMode"),
                                       std::string("com.apple.inputmethod.Japanese"), false};
  const platform::InputSource layout{layoutID, std::string("TISTypeKeyboardLayout"), std::nullopt, true};
  desktop_.inputSources().setCurrent(hiragana, layout);
}

void FakeGoogleJapaneseInput::showCandidates(bool shown) {
  candidatesShown_ = shown;
  publishWindows();
}

// Lasts until the next showCandidates(), which publishes a list again.
void FakeGoogleJapaneseInput::makeWindowListUnavailable() { desktop_.windowList().setWindows(std::nullopt); }

void FakeGoogleJapaneseInput::setQueryTime(Duration d) { desktop_.windowList().setQueryTime(d); }

void FakeGoogleJapaneseInput::publishWindows() {
  // Two other windows are listed in either case, so a hidden candidate window does not mean an
  // empty list.
  std::vector<platform::WindowInfo> windows{{std::string("Codex"), 0}, {std::string("Dock"), 0}};
  if (candidatesShown_) windows.push_back({std::string(rendererName), 0});
  desktop_.windowList().setWindows(std::move(windows));
}

}  // namespace kelvo::test
