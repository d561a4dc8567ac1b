/*
 * Compares a copied accessibility tree with a strict list of what the composer may contain, and
 * recognises the editor's empty placeholder. The attachment check walks the tree once, counting
 * each accepted control, and then judges the counts. A node that fits no rule ends the walk with
 * the shared mismatch error. The placeholder test answers false instead of throwing. Nothing is
 * kept between calls.
 */
#include "Kelvo/Consultation/ChatGPTComposerShape.h"

#include "Kelvo/Consultation/ChatGPTStableSnapshot.h"
#include "Kelvo/Common/RelaySendError.h"

namespace kelvo {

namespace {

using Node = ChatGPTComposerShape::Node;

[[noreturn]] void mismatch() { throw RelaySendError(ChatGPTComposerShape::mismatchMessage, false); }

bool hasLabel(const Node& node, const std::string& label) {
  for (const auto& l : node.labels) {
    if (ChatGPTQuestionReadback::sameText(l, label)) return true;
  }
  return false;
}

// Such a group carries no text of its own, so the checks may look straight through it to its
// children.
bool isPlainGroup(const Node& node) {
  return node.role == "AXGroup" && node.labels.empty() && (!node.value || node.value->empty());
}

// Called with depth 0 for the control itself, so plain groups may nest three deep below it; a
// fourth, at depth 4, is a mismatch even when empty.
void checkTextChildren(const Node& node, int depth) {
  if (depth >= 4) mismatch();
  for (const auto& child : node.children) {
    if (isPlainGroup(child)) {
      checkTextChildren(child, depth + 1);
    } else if (child.role == "AXStaticText" && child.value && child.children.empty()) {
      continue;
    } else {
      mismatch();
    }
  }
}

// The children may only repeat the control's own label as static texts without children. Having no
// children passes too.
void checkLeafControl(const Node& node, const std::string& label) {
  for (const auto& child : node.children) {
    if (child.role != "AXStaticText" || !child.value || !ChatGPTQuestionReadback::sameText(*child.value, label) ||
        !child.children.empty()) {
      mismatch();
    }
  }
}

struct Counters {
  int editor = 0, model = 0, add = 0, dictate = 0, send = 0, voice = 0, expand = 0;
  int fileButton = 0, removeButton = 0, fileText = 0;
};

// The branches for the file need an expected name. Without one, a file's button or text falls
// through to the mismatch, and the three file counters stay at zero.
void visit(const Node& node, const std::optional<std::string>& file, Counters& c) {
  if (node.role == "AXGroup") {
    if (!isPlainGroup(node)) mismatch();
    for (const auto& child : node.children) visit(child, file, c);
    return;
  }
  if (node.role == "AXTextArea") {
    if (!hasLabel(node, "Ask ChatGPT")) mismatch();
    checkTextChildren(node, 0);
    ++c.editor;
    return;
  }
  if (node.role == "AXPopUpButton") {
    if (!hasLabel(node, "Select ChatGPT model")) mismatch();
    checkTextChildren(node, 0);
    ++c.model;
    return;
  }
  if (node.role == "AXCheckBox") {
    if (!hasLabel(node, "Expand")) mismatch();
    checkLeafControl(node, "Expand");
    ++c.expand;
    return;
  }
  if (node.role == "AXButton") {
    struct Fixed {
      const char* label;
      int Counters::*counter;
    };
    static const Fixed fixed[] = {{"Add files and more", &Counters::add},
                                  {"Dictate", &Counters::dictate},
                                  {"Send", &Counters::send},
                                  {"Start Voice", &Counters::voice}};
    for (const auto& f : fixed) {
      // Returns at the first matching entry, so one button raises one counter, chosen through the
      // member pointer.
      if (node.labels.count(f.label)) {
        checkLeafControl(node, f.label);
        ++(c.*f.counter);
        return;
      }
    }
    if (file && hasLabel(node, *file)) {
      checkLeafControl(node, *file);
      ++c.fileButton;
      return;
    }
    if (file && hasLabel(node, "Remove " + *file)) {
      checkLeafControl(node, "Remove " + *file);
      ++c.removeButton;
      return;
    }
    mismatch();
  }
  if (node.role == "AXStaticText" && file && node.value && ChatGPTQuestionReadback::sameText(*node.value, *file) &&
      node.children.empty()) {
    ++c.fileText;
    return;
  }
  mismatch();
}

bool onlyLabelIs(const Node& node, const char* label) {
  return node.labels.empty() || (node.labels.size() == 1 && node.labels.count(label));
}

}  // namespace

std::vector<std::string> ChatGPTComposerShape::attachmentNames(const Node& region,
                                                               const std::optional<std::string>& expectedFilename) {
  if (region.role != "AXGroup") mismatch();
  Counters c;
  visit(region, expectedFilename, c);
  // Send and Start Voice share one place in the count: exactly one of them must be there, once.
  const bool base = c.editor == 1 && c.add == 1 && c.model == 1 && c.dictate == 1 && c.send + c.voice == 1 &&
                    (c.expand == 0 || c.expand == 1);
  if (!base) mismatch();
  if (!expectedFilename) {
    if (c.fileButton == 0 && c.removeButton == 0 && c.fileText == 0) return {};
    mismatch();
  }
  // With a file, Start Voice is no longer accepted in place of Send. For "a.zip" there must be one
  // button "a.zip", one button "Remove a.zip" and one text "a.zip".
  if (c.fileButton == 1 && c.removeButton == 1 && c.fileText == 1 && c.send == 1) return {*expectedFilename};
  mismatch();
}

// The count of 12 is the 11 characters of "Ask ChatGPT" plus the line feed; an unreadable count
// gives false. The nesting must be exact as well: a settable outer group, an inner group that is
// not settable, and one text. This tells the placeholder from a user's text with the same words in
// another structure.
bool ChatGPTComposerShape::isObservedPlaceholder(const Node& editor, std::optional<int> characterCount) {
  if (editor.role != "AXTextArea" || !editor.labels.count("Ask ChatGPT") || editor.value != "Ask ChatGPT\n")
    return false;
  if (characterCount != 12) return false;
  if (editor.valueSettable != true || editor.children.size() != 1) return false;
  const Node& outer = editor.children.front();
  if (outer.role != "AXGroup" || !outer.labels.empty() || outer.value != "" || outer.valueSettable != true ||
      outer.children.size() != 1) {
    return false;
  }
  const Node& inner = outer.children.front();
  if (inner.role != "AXGroup" || !inner.labels.empty() || inner.value != "" || inner.valueSettable != false ||
      inner.children.size() != 1) {
    return false;
  }
  const Node& text = inner.children.front();
  return text.role == "AXStaticText" && text.value == "Ask ChatGPT" && text.valueSettable == false &&
         text.children.empty() && onlyLabelIs(text, "Ask ChatGPT");
}

}  // namespace kelvo
