#pragma once
// The shape rules of ChatGPT's editor region: the editor, its fixed controls and, when a file is
// expected, exactly one attachment for it and nothing else. An extra attachment, one still being
// processed or any unknown element fails the check rather than being sent or ignored. The rules
// work on a copy of the region's accessibility subtree (see ChatGPTBrowserSender::
// composerShapeSnapshot), never on live elements.

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelvo {

struct ChatGPTComposerShape {
  struct Node {
    std::string role;
    std::set<std::string> labels;      // the non-empty title, description and help texts
    std::optional<std::string> value;  // only for static texts, groups and text areas
    std::vector<Node> children;
    std::optional<bool> valueSettable;
    bool operator==(const Node&) const = default;
  };

  // An empty list for the plain shape when no file is expected; [expectedFilename] when that file
  // is the only attachment. Any other shape throws RelaySendError (not retryable).
  static std::vector<std::string> attachmentNames(const Node& region,
                                                  const std::optional<std::string>& expectedFilename);

  // Whether the editor shows ChatGPT's empty-editor placeholder ("Ask ChatGPT" and a line feed,
  // in its observed nesting). `characterCount` is the editor's character count, when readable.
  static bool isObservedPlaceholder(const Node& editor, std::optional<int> characterCount);

  static constexpr const char* mismatchMessage =
      "The ChatGPT attachment region does not match the verified structure. There may be extra attachments or "
      "pending processing. Nothing was sent.";
};

}  // namespace kelvo
