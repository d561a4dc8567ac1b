#pragma once
// Google Japanese Input on the simulated desktop: its bundle (installed, optionally running, with
// a version), its Hiragana input source over a keyboard layout, and the candidate window its
// renderer shows in the on-screen window list while a composition is open.

#include <optional>
#include <string>

#include "Platform/Sim/SimDesktop.h"

namespace kelvo::test {

class FakeGoogleJapaneseInput {
 public:
  static constexpr std::string_view bundleID = "com.google.inputmethod.Japanese";
  // The installed bundle's location. The monitor looks there when the input method is not running;
  // it is the Mac's path, kept as a constant on Linux (nothing installs a bundle there).
  static constexpr std::string_view bundlePath = "/Library/Input Methods/GoogleJapaneseInput.app";
  static constexpr std::string_view supportedVersion = "3.34.6260";
  static constexpr std::string_view hiraganaSourceID = "com.google.inputmethod.Japanese.base";
  static constexpr std::string_view rendererName = "GoogleJapaneseInputRenderer";

  // Installs the bundle with `version` (nothing: a bundle without a readable version).
  explicit FakeGoogleJapaneseInput(platform::sim::SimDesktop& desktop,
                                   std::optional<std::string> version = std::string(supportedVersion));

  // Makes the Hiragana source current, over the keyboard layout `layoutID`.
  void select(const std::string& layoutID = "com.apple.keylayout.ABC");
  // The candidate window appears in or leaves the on-screen window list.
  void showCandidates(bool shown);
  bool candidatesShown() const { return candidatesShown_; }
  // The window server cannot list the windows.
  void makeWindowListUnavailable();
  // How long one window-list query takes (virtual time).
  void setQueryTime(Duration d);

 private:
  void publishWindows();

  platform::sim::SimDesktop& desktop_;
  bool candidatesShown_ = false;
};

}  // namespace kelvo::test
