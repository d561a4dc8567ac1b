/*
 * Checks which text editor counts as a message composer, for regular Claude chats and for Claude
 * Code conversations, against small accessibility trees held in memory. Each test builds a fixture
 * tree, edits it, and hands the editor, its parent and two reader callbacks to the matching
 * `inspect`; the tests then compare the returned diagnosis with the expected one. The callbacks
 * read the tree as it stands at the call, so edits must come first. The tree also counts node
 * reads, which lets the tests demand that no element is read twice, even when parents form a
 * cycle.
 */
#include "KelvoCore/Commands/ClaudeCodeComposerIdentity.h"
#include "KelvoCore/Commands/ClaudeComposerIdentity.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace kelvo;

namespace kelvo {
// gtest finds this by argument-dependent lookup, so it has to stay in `kelvo`, outside the
// anonymous namespace. Failed comparisons then show the diagnosis text instead of the enum's raw
// bytes.
void PrintTo(ClaudeComposerDiagnosis d, std::ostream* os) { *os << rawValue(d); }
}  // namespace kelvo

namespace { namespace KELVO_UNITY_ID {

using D = ClaudeComposerDiagnosis;

// Put into the Code fixture's route and expected back unchanged as the session ID of a match.
const std::string kSession = "local_0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// A small accessibility tree in memory: handles, nodes, child lists, and the reads made.
struct Tree {
  // Upward links live in each node's `parent`, downward links in `children`, and nothing keeps the
  // two in step. Many cases change only one side: the walk to the window follows `parent`, while
  // the search for Send follows `children`.
  std::map<std::int64_t, ComposerNode> nodes;
  std::map<std::int64_t, std::vector<std::int64_t>> children;
  // Handles whose node read fails although the node exists, as an element that vanished or refused
  // an answer would.
  std::set<std::int64_t> unreadable;
  // Handles whose child list cannot be read. The node itself stays readable, so the two failures
  // can be tested apart.
  std::set<std::int64_t> childrenUnreadable;
  // Counts attempts per handle, failed ones included.
  std::map<std::int64_t, int> nodeReads;
  // Handles start at 1 and are not reused within a tree, which leaves negative numbers free to
  // mean "no parent" in the tests.
  std::int64_t next = 1;

  // Links both ways: the node remembers its parent and the parent's list gets the new handle at
  // its end, so the order of calls is the order in which siblings are listed. Without a parent the
  // node becomes a root.
  std::int64_t add(std::optional<std::int64_t> parent, std::string role, std::vector<std::string> labels = {}) {
    const auto handle = next++;
    ComposerNode node;
    node.role = std::move(role);
    node.parent = parent;
    node.buttonLabels = std::move(labels);
    nodes[handle] = node;
    children[handle];
    if (parent) children[*parent].push_back(handle);
    return handle;
  }
  std::int64_t group(std::int64_t parent) { return add(parent, "AXGroup"); }
  std::int64_t button(std::int64_t parent, std::string label) { return add(parent, "AXButton", {std::move(label)}); }

  // The callback holds a pointer to this tree, not a copy, so the tree must outlive it and later
  // edits show through. The count goes up before the failure check, so retrying an unreadable node
  // also breaks the read-once rule.
  ComposerNodeReader reader() {
    return [this](std::int64_t h) -> std::optional<ComposerNode> {
      ++nodeReads[h];
      if (unreadable.contains(h) || !nodes.contains(h)) return std::nullopt;
      return nodes.at(h);
    };
  }
  ComposerChildrenReader childrenReader() {
    return [this](std::int64_t h) -> std::optional<std::vector<std::int64_t>> {
      if (childrenUnreadable.contains(h)) return std::nullopt;
      // Indexing gives an empty list for a handle that has none, so failure comes only from
      // `childrenUnreadable`.
      return children[h];
    };
  }
  // Looks at node reads alone; child-list reads are not counted. It holds trivially when nothing
  // was read.
  bool eachNodeReadAtMostOnce() const {
    for (const auto& [h, n] : nodeReads) {
      if (n > 1) return false;
    }
    return true;
  }
};

// window > web area (a chat) > group > {editor, "Send message"}
struct ChatFixture {
  Tree tree;
  std::int64_t window, web, group, editor, send;
  // The group lists the editor first and Send second. Cases that add siblings therefore start from
  // two children, which is where the totals in their expected lines come from.
  ChatFixture() {
    window = tree.add(std::nullopt, "AXWindow");
    web = tree.add(window, "AXWebArea");
    tree.nodes[web].webRoute = ClaudeChatRoute::conversation;
    group = tree.group(web);
    editor = tree.add(group, "AXTextArea");
    send = tree.button(group, "Send message");
  }
  std::vector<std::string> lines;
  std::vector<std::pair<int, std::string>> ancestors;
  // Clears what an earlier run recorded, then takes the editor's parent from the tree at this
  // moment, so a case may re-parent or replace the editor before the call. This direct lookup
  // bypasses the reader and does not count as a read.
  D inspect() {
    lines.clear();
    ancestors.clear();
    return ClaudeComposerIdentity::inspect(
        editor, tree.nodes[editor].parent, tree.reader(), tree.childrenReader(),
        [this](int depth, const std::string& role) { ancestors.emplace_back(depth, role); },
        [this](const std::string& line) { lines.push_back(line); });
  }
};

TEST(ClaudeComposerDiagnosis, RawValuesRoundTrip) {
  EXPECT_EQ(rawValue(D::matched), "Regular chat and nearby Send button: Match");
  EXPECT_EQ(rawValue(D::sendButtonMissing), "Nearby Send button: Unverified");
  // Relies on the enumerators running from 0 without gaps and on `sendButtonMissing` being the
  // last one. A diagnosis added after it would not be covered until this bound moves.
  for (int i = 0; i <= static_cast<int>(D::sendButtonMissing); ++i) {
    const auto d = static_cast<D>(i);
    EXPECT_EQ(claudeComposerDiagnosisFromRawValue(rawValue(d)), d);
  }
  // Differs from the real text only in the small "u": parsing is exact, with no folding of case.
  EXPECT_EQ(claudeComposerDiagnosisFromRawValue("Nearby Send button: unverified"), std::nullopt);
}

// Both class names are needed, in any order and with others between them, and their case counts.
// The role must be exactly AXTextArea and the last argument true; a missing role or class list is
// a refusal.
TEST(ClaudeComposerIdentity, MatchesEditor) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(ClaudeComposerIdentity::matchesEditor("AXTextArea", V{"tiptap", "x", "ProseMirror"}, true));
  EXPECT_FALSE(ClaudeComposerIdentity::matchesEditor("AXTextArea", V{"tiptap", "ProseMirror"}, false));
  EXPECT_FALSE(ClaudeComposerIdentity::matchesEditor("AXTextArea", V{"ProseMirror"}, true));
  EXPECT_FALSE(ClaudeComposerIdentity::matchesEditor("AXTextArea", V{"prosemirror", "tiptap"}, true));
  EXPECT_FALSE(ClaudeComposerIdentity::matchesEditor("AXTextArea", std::nullopt, true));
  EXPECT_FALSE(ClaudeComposerIdentity::matchesEditor("AXTextField", V{"ProseMirror", "tiptap"}, true));
  EXPECT_FALSE(ClaudeComposerIdentity::matchesEditor(std::nullopt, V{"ProseMirror", "tiptap"}, true));
}

// The two inspected elements are the editor and Send; the group being searched is not counted
// itself. Ancestors are reported from the inside out, with the editor's direct parent at depth 1.
TEST(ClaudeComposerIdentity, MatchesTheChatEditorBesideItsSendButton) {
  ChatFixture f;
  EXPECT_EQ(f.inspect(), D::matched);
  EXPECT_EQ(f.lines, std::vector<std::string>{"scope1: Inspected 2 elements / focus=true / Send=true"});
  EXPECT_EQ(f.ancestors, (std::vector<std::pair<int, std::string>>{{1, "AXGroup"}, {2, "AXWebArea"}, {3, "AXWindow"}}));
  EXPECT_TRUE(f.tree.eachNodeReadAtMostOnce());
}

// Each case edits the standard chat fixture; `line` is the last nearby line observed, if any.
TEST(ClaudeComposerIdentity, Diagnoses) {
  struct Case {
    const char* name;
    std::function<void(ChatFixture&)> edit;
    D expected;
    std::string line;
  };
  // Replaces the whole tree, so only `editor` and `send` are valid afterwards; the fixture's
  // `window`, `web` and `group` still hold handles from the old tree.
  const auto chain = [](ChatFixture& f, int groups, bool window) {
    // editor < `groups` groups < (web area < window when `window`)
    Tree& t = f.tree;
    t = Tree();
    std::int64_t top = window ? t.add(std::nullopt, "AXWindow") : -1;
    std::int64_t parent = top;
    if (window) {
      parent = t.add(top, "AXWebArea");
      t.nodes[parent].webRoute = ClaudeChatRoute::newChat;
    }
    for (int i = 0; i < groups; ++i) {
      // -1 stands for "nothing above yet". It must not reach `add` as a parent, because there it
      // would count as a real handle and the first group would not be a root.
      parent = parent < 0 ? t.add(std::nullopt, "AXGroup") : t.group(parent);
    }
    f.editor = t.add(parent, "AXTextArea");
    f.send = t.button(parent, "Send message");
  };
  // The ancestor limit is 64. With 62 groups, the web area and the window, the window is the 64th
  // and still matches. With 64 groups and nothing above, the limit is reported rather than an
  // ended chain. Cases with an empty `line` do not check the nearby lines.
  const Case cases[] = {
      {"no parent", [](ChatFixture& f) { f.tree.nodes[f.editor].parent.reset(); }, D::ancestorChainEnded, ""},
      {"parent chain ends", [](ChatFixture& f) { f.tree.nodes[f.web].parent.reset(); }, D::ancestorChainEnded, ""},
      {"parent cycle", [](ChatFixture& f) { f.tree.nodes[f.web].parent = f.group; }, D::ancestorCycle, ""},
      {"parent cycle through the editor", [](ChatFixture& f) { f.tree.nodes[f.web].parent = f.editor; },
       D::ancestorCycle, ""},
      {"unreadable ancestor", [](ChatFixture& f) { f.tree.unreadable.insert(f.web); }, D::ancestorReadFailed, ""},
      {"63 groups then web area and window", [&](ChatFixture& f) { chain(f, 62, true); }, D::matched,
       "scope4: Inspected 2 elements / focus=true / Send=true"},
      {"64 ancestors without a window", [&](ChatFixture& f) { chain(f, 64, false); }, D::ancestorDepthLimit, ""},
      {"sheet above the group",
       [](ChatFixture& f) {
         // Only the group's `parent` moves to the sheet; the web area still lists the group as its
         // child. The verdict must come from the walk upward, and a dialog on the way wins
         // although a chat web area lies above it.
         const auto sheet = f.tree.add(f.web, "AXSheet");
         f.tree.nodes[f.group].parent = sheet;
       },
       D::dialog, ""},
      {"group with a system-dialog subrole", [](ChatFixture& f) { f.tree.nodes[f.group].subrole = "AXSystemDialog"; },
       D::dialog, ""},
      {"no web area", [](ChatFixture& f) { f.tree.nodes[f.group].parent = f.window; }, D::webAreaMissing, ""},
      {"Claude Code page",
       [](ChatFixture& f) {
         // The page names a valid Code session, yet the regular chat check must refuse it: the two
         // identities do not stand in for each other.
         f.tree.nodes[f.web].webRoute = ClaudeChatRoute::unsupported;
         f.tree.nodes[f.web].codeRoute = ClaudeCodeRoute::conversation(kSession);
       },
       D::unsupportedRoute, ""},
      {"editor directly in the web area", [](ChatFixture& f) { f.tree.nodes[f.editor].parent = f.web; },
       D::sendButtonMissing, ""},
      {"Cancel beside Send", [](ChatFixture& f) { f.tree.button(f.group, "Cancel"); }, D::messageEditor, ""},
      {"Japanese save beside Send", [](ChatFixture& f) { f.tree.button(f.group, "変更を保存"); }, D::messageEditor, ""},
      {"second editor", [](ChatFixture& f) { f.tree.add(f.group, "AXTextArea"); }, D::ambiguousEditors, ""},
      {"text field in a nested group", [](ChatFixture& f) { f.tree.add(f.tree.group(f.group), "AXTextField"); },
       D::ambiguousEditors, ""},
      {"13 children",
       [](ChatFixture& f) {
         // With the editor and Send this makes 13 children, one too many. For the searched group
         // itself the result is a missing Send button, not `unavailable`.
         for (int i = 0; i < 11; ++i) f.tree.add(f.group, "AXStaticText");
       },
       D::sendButtonMissing, "scope1: More than 12 children"},
      {"12 children",
       [](ChatFixture& f) {
         // 10 and the two from the fixture make 12, the largest list still searched.
         for (int i = 0; i < 10; ++i) f.tree.add(f.group, "AXStaticText");
       },
       D::matched, "scope1: Inspected 12 elements / focus=true / Send=true"},
      {"role outside every list", [](ChatFixture& f) { f.tree.add(f.group, "AXSlider"); }, D::unavailable,
       "scope1: Unsupported role=Other role"},
      {"known role that is not searched", [](ChatFixture& f) { f.tree.add(f.group, "AXScrollArea"); }, D::unavailable,
       "scope1: Unsupported role=AXScrollArea"},
      {"send label in another case", [](ChatFixture& f) { f.tree.nodes[f.send].buttonLabels = {"send message"}; },
       D::sendButtonMissing, "scope1: Inspected 2 elements / focus=true / Send=false"},
      {"other spelling of Send",
       [](ChatFixture& f) {
         // One button may carry several labels; it is enough that one of them, here the second, is
         // a known Send label.
         f.tree.nodes[f.send].buttonLabels = {"Attach", "Send Message"};
       },
       D::matched, "scope1: Inspected 2 elements / focus=true / Send=true"},
      {"Japanese Send label", [](ChatFixture& f) { f.tree.nodes[f.send].buttonLabels = {"メッセージを送信"}; },
       D::matched, "scope1: Inspected 2 elements / focus=true / Send=true"},
      {"Japanese Send label with a decomposed voiced mark",
       [](ChatFixture& f) { f.tree.nodes[f.send].buttonLabels = {"メッセーシ\u3099を送信"}; }, D::matched,
       "scope1: Inspected 2 elements / focus=true / Send=true"},
      {"child list unreadable", [](ChatFixture& f) { f.tree.childrenUnreadable.insert(f.group); }, D::unavailable,
       "scope1: Child list unavailable"},
      {"child unreadable", [](ChatFixture& f) { f.tree.unreadable.insert(f.send); }, D::unavailable,
       "scope1: Child element unavailable"},
      {"child listed twice", [](ChatFixture& f) { f.tree.children[f.group].push_back(f.send); }, D::unavailable,
       "scope1: Revisiting an element in an unfinished branch"},
      {"scope listed below itself", [](ChatFixture& f) { f.tree.children[f.tree.group(f.group)].push_back(f.group); },
       D::unavailable, "scope1: Revisiting an element in an unfinished branch"},
      {"nested branch with 13 children",
       [](ChatFixture& f) {
         // The same 13 children one level down give `unavailable`, unlike an overlong list on the
         // searched group itself.
         const auto inner = f.tree.add(f.group, "AXRadioGroup");
         for (int i = 0; i < 13; ++i) f.tree.add(inner, "AXRadioButton");
       },
       D::unavailable, "scope1: Branch children unavailable or more than 12"},
      {"nested branch unreadable", [](ChatFixture& f) { f.tree.childrenUnreadable.insert(f.tree.group(f.group)); },
       D::unavailable, "scope1: Branch children unavailable or more than 12"},
      {"more than 40 elements",
       [](ChatFixture& f) {
         // Editor and Send, 4 groups and 4 x 10 texts make 46 elements, past the limit of 40. Each
         // list stays within 12, so the total is what rejects it.
         for (int g = 0; g < 4; ++g) {
           const auto inner = f.tree.group(f.group);
           for (int i = 0; i < 10; ++i) f.tree.add(inner, "AXStaticText");
         }
       },
       D::unavailable, "scope1: Total limit of 40 elements exceeded"},
      {"40 elements",
       [](ChatFixture& f) {
         for (int g = 0; g < 4; ++g) {
           const auto inner = f.tree.group(f.group);
           // The first group gets 4 texts and the others 10: 2 + 4 + 4 + 30 = 40, exactly the
           // limit. Nested groups count as elements too.
           for (int i = 0; i < (g == 0 ? 4 : 10); ++i) f.tree.add(inner, "AXStaticText");
         }
       },
       D::matched, "scope1: Inspected 40 elements / focus=true / Send=true"},
      {"web area and dialog in the scope are skipped with their subtrees",
       [](ChatFixture& f) {
         // Searched, the inner text area would make the editors ambiguous and the Cancel button
         // would reject the match. Both containers still count, so the total is 4: editor, Send,
         // web area and dialog.
         f.tree.add(f.tree.add(f.group, "AXWebArea"), "AXTextArea");
         const auto dialog = f.tree.add(f.group, "AXGroup");
         f.tree.nodes[dialog].subrole = "AXDialog";
         f.tree.button(dialog, "Cancel");
       },
       D::matched, "scope1: Inspected 4 elements / focus=true / Send=true"},
  };
  // Every case edits a fresh fixture, so none sees another's changes.
  for (const auto& c : cases) {
    ChatFixture f;
    c.edit(f);
    EXPECT_EQ(f.inspect(), c.expected) << c.name;
    if (!c.line.empty()) {
      ASSERT_FALSE(f.lines.empty()) << c.name;
      EXPECT_EQ(f.lines.back(), c.line) << c.name;
    }
    // Holds for the cycle cases as well: a repeated handle has to be recognised before its node is
    // read again.
    EXPECT_TRUE(f.tree.eachNodeReadAtMostOnce()) << c.name;
  }
}

TEST(ClaudeComposerIdentity, OuterScopesTakeOverInnerFlagsAndStillDecide) {
  // inner group {editor} inside outer group {inner, Send}: the outer scope inherits focus.
  {
    ChatFixture f;
    const auto inner = f.tree.group(f.group);
    // `group` appended `inner` behind the existing children, so the list is rewritten to leave the
    // editor out. Otherwise it would be listed in both groups.
    f.tree.children[f.group] = {inner, f.send};
    f.tree.nodes[f.editor].parent = inner;
    f.tree.children[inner] = {f.editor};
    EXPECT_EQ(f.inspect(), D::matched);
    // The element count carries over from the inner scope, while the inner group itself is not
    // counted again: 1 for the editor, then 1 + 1 with Send.
    EXPECT_EQ(f.lines, (std::vector<std::string>{"scope1: Inspected 1 elements / focus=true / Send=false",
                                                 "scope2: Inspected 2 elements / focus=true / Send=true"}));
  }
  // A match in the nearest scope does not end the search: Cancel further out rejects it.
  {
    ChatFixture f;
    const auto outer = f.tree.group(f.web);
    // Lists and parents are both changed here, so that the new group sits between web area and
    // `group` in either direction.
    f.tree.children[f.web] = {outer};
    f.tree.nodes[f.group].parent = outer;
    f.tree.children[outer] = {f.group};
    f.tree.button(outer, "Cancel");
    EXPECT_EQ(f.inspect(), D::messageEditor);
    // There is no line for scope2, as finding Cancel ends the search before that scope is summed
    // up.
    EXPECT_EQ(f.lines, std::vector<std::string>{"scope1: Inspected 2 elements / focus=true / Send=true"});
  }
  // A non-group ancestor is not searched as a scope and keeps its number; a radio group is
  // searched as a branch of the next scope.
  {
    ChatFixture f;
    const auto radio = f.tree.add(f.group, "AXRadioGroup");
    f.tree.children[f.group] = {radio, f.send};
    f.tree.nodes[f.editor].parent = radio;
    f.tree.children[radio] = {f.editor};
    EXPECT_EQ(f.inspect(), D::matched);
    // The radio group takes number 1 without a line of its own. As a branch of scope2 it does
    // count: radio group, editor and Send make 3.
    EXPECT_EQ(f.lines, std::vector<std::string>{"scope2: Inspected 3 elements / focus=true / Send=true"});
  }
  // Only the nearest four ancestors are searched: a Send button beside the fifth is not found.
  for (const int sendDepth : {4, 5}) {
    ChatFixture f;
    Tree& t = f.tree;
    t = Tree();
    std::int64_t parent = t.add(t.add(std::nullopt, "AXWindow"), "AXWebArea");
    t.nodes[parent].webRoute = ClaudeChatRoute::newChat;
    std::vector<std::int64_t> groups;  // outermost first
    for (int i = 0; i < 5; ++i) groups.push_back(parent = t.group(parent));
    // `groups` runs from the outside in, with the editor in index 4 at depth 1. Depth 4 is thus
    // index 5 - 4 = 1, and depth 5 is index 0, the outermost group.
    t.button(groups[static_cast<std::size_t>(5 - sendDepth)], "Send message");
    f.editor = t.add(parent, "AXTextArea");
    EXPECT_EQ(f.inspect(), sendDepth == 4 ? D::matched : D::sendButtonMissing);
    // Four scopes are reported in both runs; the fifth group leaves no trace even when it holds
    // Send.
    EXPECT_EQ(f.lines.size(), 4u);
    EXPECT_EQ(f.lines.back(), sendDepth == 4 ? "scope4: Inspected 2 elements / focus=true / Send=true"
                                             : "scope4: Inspected 1 elements / focus=true / Send=false");
  }
}

// window > web area (a Claude Code conversation) > g5 > g4 > g3 > g2 > g1 > editor, with the
// Send button beside g4 inside g5.
struct CodeFixture {
  Tree tree;
  std::int64_t window, web, editor, send;
  std::vector<std::int64_t> groups;  // nearest first: groups[0] holds the editor
  // Needs at least one group, since Send goes into `groups.back()`. Each new group is inserted at
  // the front, which turns the outside-in building order into nearest first.
  explicit CodeFixture(int groupCount = 5) {
    window = tree.add(std::nullopt, "AXWindow");
    web = tree.add(window, "AXWebArea");
    tree.nodes[web].codeRoute = ClaudeCodeRoute::conversation(kSession);
    std::int64_t parent = web;
    for (int i = 0; i < groupCount; ++i) groups.insert(groups.begin(), parent = tree.group(parent));
    editor = tree.add(parent, "AXTextArea");
    send = tree.button(groups.back(), "Send");
  }
  std::int64_t root() const { return groups.back(); }
  // Passes no ancestor observer, so these runs also cover the call without one.
  ClaudeCodeComposerIdentity::Inspection inspect() {
    return ClaudeCodeComposerIdentity::inspect(editor, tree.nodes[editor].parent, tree.reader(), tree.childrenReader(),
                                               nullptr);
  }
};

// Here the label decides instead of class names: exactly "Prompt", case included, on an AXTextArea
// and with the last argument true.
TEST(ClaudeCodeComposerIdentity, MatchesEditor) {
  EXPECT_TRUE(ClaudeCodeComposerIdentity::matchesEditor("AXTextArea", "Prompt", true));
  EXPECT_FALSE(ClaudeCodeComposerIdentity::matchesEditor("AXTextArea", "Prompt", false));
  EXPECT_FALSE(ClaudeCodeComposerIdentity::matchesEditor("AXTextArea", "prompt", true));
  EXPECT_FALSE(ClaudeCodeComposerIdentity::matchesEditor("AXTextArea", std::nullopt, true));
  EXPECT_FALSE(ClaudeCodeComposerIdentity::matchesEditor("AXTextField", "Prompt", true));
}

TEST(ClaudeCodeComposerIdentity, MatchesThePromptEditorAndNamesTheSession) {
  CodeFixture f;
  std::vector<std::pair<int, std::string>> ancestors;
  const auto result = ClaudeCodeComposerIdentity::inspect(
      f.editor, f.tree.nodes[f.editor].parent, f.tree.reader(), f.tree.childrenReader(),
      [&](int depth, const std::string& role) { ancestors.emplace_back(depth, role); });
  EXPECT_EQ(result, (ClaudeCodeComposerIdentity::Inspection{D::matchedCode, kSession}));
  // Five groups, the web area and the window. Depths start at 1, so index 5 holds depth 6.
  ASSERT_EQ(ancestors.size(), 7u);
  EXPECT_EQ(ancestors[5], (std::pair<int, std::string>{6, "AXWebArea"}));
  EXPECT_EQ(ancestors[6], (std::pair<int, std::string>{7, "AXWindow"}));
  EXPECT_TRUE(f.tree.eachNodeReadAtMostOnce());
}

TEST(ClaudeCodeComposerIdentity, Diagnoses) {
  struct Case {
    const char* name;
    int groups;
    std::function<void(CodeFixture&)> edit;
    D expected;
  };
  // The five groups, the editor and Send are 7 elements, the search root included. A filler of 93
  // reaches the limit of 100 and one of 94 passes it. These texts all sit in one list, so the chat
  // search's bound of 12 children does not apply here.
  const auto filler = [](int count) {
    return [count](CodeFixture& f) {
      for (int i = 0; i < count; ++i) f.tree.add(f.root(), "AXStaticText");
    };
  };
  // The search starts at the fifth group above the editor, and all five must be plain groups. With
  // four there is no such root; with six, Send lies in the sixth, outside the search. Exactly one
  // Send button must be found. A label starting with "Remove " marks an attachment, hence
  // "Removed" passes.
  const Case cases[] = {
      {"no parent", 5, [](CodeFixture& f) { f.tree.nodes[f.editor].parent.reset(); }, D::ancestorChainEnded},
      {"cycle", 5, [](CodeFixture& f) { f.tree.nodes[f.web].parent = f.groups[2]; }, D::ancestorCycle},
      {"unreadable ancestor", 5, [](CodeFixture& f) { f.tree.unreadable.insert(f.groups[3]); }, D::ancestorReadFailed},
      {"64 ancestors", 64, [](CodeFixture& f) { f.tree.nodes[f.groups.back()].parent.reset(); }, D::ancestorDepthLimit},
      {"no web area", 5, [](CodeFixture& f) { f.tree.nodes[f.root()].parent = f.window; }, D::webAreaMissing},
      {"new Claude Code page", 5,
       [](CodeFixture& f) { f.tree.nodes[f.web].codeRoute = ClaudeCodeRoute::newConversation(); }, D::unsupportedRoute},
      {"regular chat page", 5,
       [](CodeFixture& f) {
         // The mirror of the Code page case in the chat tests: a regular conversation is refused
         // here.
         f.tree.nodes[f.web].codeRoute = ClaudeCodeRoute::unsupported();
         f.tree.nodes[f.web].webRoute = ClaudeChatRoute::conversation;
       },
       D::unsupportedRoute},
      {"sheet ancestor", 5, [](CodeFixture& f) { f.tree.nodes[f.groups[1]].role = "AXSheet"; }, D::dialog},
      {"four groups", 4, nullptr, D::unavailable},
      {"a scroll area among the five", 5, [](CodeFixture& f) { f.tree.nodes[f.groups[2]].role = "AXScrollArea"; },
       D::unavailable},
      {"six groups search from the fifth", 6, nullptr, D::sendButtonMissing},
      {"two Send buttons", 5, [](CodeFixture& f) { f.tree.button(f.groups[1], "Send"); }, D::sendButtonMissing},
      {"no Send button", 5, [](CodeFixture& f) { f.tree.nodes[f.send].buttonLabels = {"Stop"}; }, D::sendButtonMissing},
      {"Send only in another case", 5, [](CodeFixture& f) { f.tree.nodes[f.send].buttonLabels = {"send"}; },
       D::sendButtonMissing},
      {"the editor outside the subtree", 5, [](CodeFixture& f) { f.tree.children[f.groups[0]].clear(); },
       D::sendButtonMissing},
      {"attachment", 5, [](CodeFixture& f) { f.tree.button(f.groups[2], "Remove notes.txt"); }, D::messageEditor},
      {"Cancel", 5, [](CodeFixture& f) { f.tree.button(f.groups[1], "Cancel"); }, D::messageEditor},
      {"Japanese cancel after Send on one button", 5,
       [](CodeFixture& f) {
         // Send and a cancel label on the same button: the rejecting label wins, so the remaining
         // labels must still be looked at after Send is found.
         f.tree.nodes[f.send].buttonLabels = {"Send", "キャンセル"};
       },
       D::messageEditor},
      {"\"Remove\" without its space", 5, [](CodeFixture& f) { f.tree.button(f.groups[2], "Removed"); },
       D::matchedCode},
      {"second text field", 5, [](CodeFixture& f) { f.tree.add(f.groups[3], "AXTextField"); }, D::ambiguousEditors},
      {"web area inside", 5, [](CodeFixture& f) { f.tree.add(f.groups[1], "AXWebArea"); }, D::dialog},
      {"dialog subrole inside", 5, [](CodeFixture& f) { f.tree.nodes[f.tree.group(f.groups[1])].subrole = "AXDialog"; },
       D::dialog},
      {"100 elements", 5, filler(93), D::matchedCode},
      {"101 elements", 5, filler(94), D::unavailable},
      {"101 elements with editor and Send first", 5,
       [](CodeFixture& f) {
         // Both are met before the filler; the limit still rejects.
         for (int i = 0; i < 94; ++i) f.tree.add(f.groups[0], "AXStaticText");
       },
       D::unavailable},
      {"child list over 100", 5,
       [](CodeFixture& f) {
         // Hangs 101 entries on the Send button, one over the limit for a single list. Buttons
         // have their child lists read as well, not just groups.
         for (int i = 0; i < 101; ++i) f.tree.children[f.send].push_back(1000 + i);
       },
       D::unavailable},
      {"unreadable child list", 5, [](CodeFixture& f) { f.tree.childrenUnreadable.insert(f.send); }, D::unavailable},
      {"unreadable element", 5, [](CodeFixture& f) { f.tree.unreadable.insert(f.send); }, D::unavailable},
      {"element listed twice", 5, [](CodeFixture& f) { f.tree.children[f.root()].push_back(f.send); }, D::unavailable},
  };
  for (const auto& c : cases) {
    CodeFixture f(c.groups);
    // Cases that differ only in their number of groups have no edit, and calling an empty
    // `std::function` would throw.
    if (c.edit) c.edit(f);
    const auto result = f.inspect();
    EXPECT_EQ(result.diagnosis, c.expected) << c.name;
    // A session ID comes with a match and with nothing else, so a refused editor cannot be tied to
    // a session by mistake.
    EXPECT_EQ(result.desktopSessionID.has_value(), c.expected == D::matchedCode) << c.name;
    EXPECT_TRUE(f.tree.eachNodeReadAtMostOnce()) << c.name;
  }
}

}}  // namespace
