/*
 * Checks how CodexComposerStructure sorts a focused editor into verified, excluded or uncertain
 * from the elements around it. The tree tests build a Tree, often through Composer, and call
 * Tree::inspect, which hands the code under test one callback for nodes and one for child lists.
 * Parent links and child lists are stored apart: the walk up follows the first and the search down
 * a scope uses the second, so a test can change one and leave the other alone. New elements join
 * the end of their parent's list, so the order of the add calls is part of many cases.
 */
#include "KelvoCore/Commands/CodexComposerStructure.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace kelvo;
using R = ComposerRecognition;
using Handle = std::int64_t;

namespace { namespace KELVO_UNITY_ID {

// A small in-memory accessibility tree with integer handles. It counts reads so that a test can
// check that no element is read twice.
class Tree {
 public:
  Handle add(std::string role, std::optional<Handle> parent, std::vector<std::string> classes = {},
             std::vector<std::string> labels = {}, std::optional<std::string> subrole = {}) {
    const Handle handle = next_++;
    nodes_[handle] = {std::move(role), std::move(subrole), parent, std::move(classes), std::move(labels)};
    // Creates an empty list, so a new element reads as one without children. With no entry, as
    // after noChildren, its children count as unreadable.
    children_[handle];
    if (parent) children_[*parent].push_back(handle);
    return handle;
  }
  Handle button(Handle parent, std::string label) { return add("AXButton", parent, {}, {std::move(label)}); }

  void unreadable(Handle handle) { unreadable_.insert(handle); }
  void noChildren(Handle handle) { children_.erase(handle); }
  void setChildren(Handle handle, std::vector<Handle> children) { children_[handle] = std::move(children); }
  // Changes only the upward link; the old parent still lists the handle and the new one does not.
  void setParent(Handle handle, Handle parent) { nodes_[handle].parent = parent; }

  // Runs the code under test on one focused element and fails the test if a node was read more
  // than once. Counts start afresh on each call and remain for readCount afterwards.
  R inspect(Handle focused) {
    reads_.clear();
    const auto readNode = [this](Handle h) -> std::optional<CodexComposerNode> {
      ++reads_[h];
      // The contains check comes first because operator[] would insert an empty node for an
      // unknown handle.
      if (unreadable_.contains(h) || !nodes_.contains(h)) return std::nullopt;
      return nodes_[h];
    };
    const auto readChildren = [this](Handle h) -> std::optional<std::vector<Handle>> {
      const auto it = children_.find(h);
      if (it == children_.end()) return std::nullopt;
      return it->second;
    };
    // The parent goes in as an argument, so the focused element itself need not be read; the sums
    // in ElementLimit rely on this.
    const R result = CodexComposerStructure::inspect(focused, nodes_[focused].parent, readNode, readChildren);
    for (const auto& [handle, count] : reads_) EXPECT_EQ(count, 1) << "element " << handle;
    return result;
  }

  int readCount() const {
    int total = 0;
    for (const auto& entry : reads_) total += entry.second;
    return total;
  }

 private:
  Handle next_ = 1;
  std::map<Handle, CodexComposerNode> nodes_;
  std::map<Handle, std::vector<Handle>> children_;
  std::set<Handle> unreadable_;
  std::map<Handle, int> reads_;
};

// window → web area → group { editor, "Send", "Add files and more" }
struct Composer {
  Tree tree;
  Handle window, web, group, editor;
  // The editor is the group's first child, so whatever a test adds to the group afterwards comes
  // later in the list.
  explicit Composer(std::vector<std::string> groupClasses = {}) {
    window = tree.add("AXWindow", std::nullopt);
    web = tree.add("AXWebArea", window);
    group = tree.add("AXGroup", web, std::move(groupClasses));
    editor = tree.add("AXTextArea", group, {"ProseMirror"});
  }
  void send() { tree.button(group, "Send"); }
  void addFiles() { tree.button(group, "Add files and more"); }
};

// Role and class must match exactly, including case, and the third argument must be true. A
// missing role or class list fails, while further classes beside ProseMirror do no harm.
TEST(CodexComposerStructure, MatchesEditor) {
  using Classes = std::optional<std::vector<std::string>>;
  EXPECT_TRUE(CodexComposerStructure::matchesEditor("AXTextArea", Classes({"a", "ProseMirror"}), true));
  EXPECT_FALSE(CodexComposerStructure::matchesEditor("AXTextArea", Classes({"a"}), true));
  EXPECT_FALSE(CodexComposerStructure::matchesEditor("AXTextArea", std::nullopt, true));
  EXPECT_FALSE(CodexComposerStructure::matchesEditor("AXTextArea", Classes({"ProseMirror"}), false));
  EXPECT_FALSE(CodexComposerStructure::matchesEditor("AXTextField", Classes({"ProseMirror"}), true));
  EXPECT_FALSE(CodexComposerStructure::matchesEditor(std::nullopt, Classes({"ProseMirror"}), true));
  EXPECT_FALSE(CodexComposerStructure::matchesEditor("AXTextArea", Classes({"prosemirror"}), true));
}

// The raw value is the whole sentence and not the enumerator's name, so changing a sentence also
// changes what can be parsed back.
TEST(CodexComposerStructure, RecognitionSentences) {
  for (const auto r : {R::verified, R::excluded, R::uncertain}) {
    EXPECT_EQ(composerRecognitionFromRawValue(rawValue(r)), r);
  }
  EXPECT_EQ(rawValue(R::verified), "Conversation editor structure verified");
  EXPECT_EQ(rawValue(R::excluded), "Not a conversation editor; excluded");
  EXPECT_EQ(rawValue(R::uncertain), "Possible conversation editor; structure not fully verified");
  EXPECT_EQ(composerRecognitionFromRawValue("verified"), std::nullopt);
}

// Verified takes a submit button, an add-files button and nothing that disqualifies the scope; one
// of the two buttons alone gives uncertain, and neither gives excluded.
TEST(CodexComposerStructure, ScopeContents) {
  struct Case {
    const char* name;
    std::vector<std::string> groupClasses;
    // Fills the group after the editor (which is its first child).
    std::function<void(Composer&)> fill;
    R expected;
  } cases[] = {
      {"editor, Send, add files",
       {},
       [](Composer& c) {
         c.send();
         c.addFiles();
       },
       R::verified},
      {"Japanese labels",
       {},
       [](Composer& c) {
         c.tree.button(c.group, "送信");
         c.tree.button(c.group, "ファイルなどを追加");
       },
       R::verified},
      {"submit label among several",
       {},
       [](Composer& c) {
         // One fitting label among several is enough, and Steer serves as a submit label just like
         // Send.
         c.tree.add("AXButton", c.group, {}, {"icon", "Steer"});
         c.addFiles();
       },
       R::verified},
      {"buttons inside a toolbar with text and images",
       {},
       [](Composer& c) {
         // The buttons lie one level further down, so the search has to go into the toolbar. Stop
         // serves as a submit label, and the add-files label also counts on a pop-up button.
         const Handle bar = c.tree.add("AXToolbar", c.group);
         c.tree.add("AXStaticText", bar);
         c.tree.button(bar, "Stop");
         c.tree.add("AXImage", bar);
         c.tree.add("AXPopUpButton", bar, {}, {"Add files and more"});
       },
       R::verified},
      {"no add-files button", {}, [](Composer& c) { c.send(); }, R::uncertain},
      {"no Send button", {}, [](Composer& c) { c.addFiles(); }, R::uncertain},
      {"neither button", {}, [](Composer& c) { c.tree.add("AXStaticText", c.group); }, R::excluded},
      {"labels compared exactly",
       {},
       [](Composer& c) {
         c.tree.button(c.group, "send");
         c.tree.button(c.group, "Add files");
       },
       R::excluded},
      {"another editor",
       {},
       [](Composer& c) {
         c.send();
         c.addFiles();
         c.tree.add("AXSearchField", c.group);
       },
       R::excluded},
      {"an edit control",
       {},
       [](Composer& c) {
         c.send();
         c.addFiles();
         c.tree.button(c.group, "Cancel");
       },
       R::excluded},
      {"edit label on a menu button",
       {},
       [](Composer& c) {
         c.send();
         // The label contains 送信, yet as a whole it names an edit control, so it excludes the
         // scope instead of acting as a submit button.
         c.tree.add("AXMenuButton", c.group, {}, {"保存して送信"});
         c.addFiles();
       },
       R::excluded},
      {"a dialog inside",
       {},
       [](Composer& c) {
         c.send();
         c.addFiles();
         c.tree.add("AXGroup", c.group, {}, {}, "AXSystemDialog");
       },
       R::excluded},
      {"a web area inside",
       {},
       [](Composer& c) {
         c.send();
         c.addFiles();
         c.tree.add("AXWebArea", c.group);
       },
       R::excluded},
      {"unknown role after editor and Send",
       {},
       [](Composer& c) {
         c.send();
         // The unknown role keeps the scope from being verified, but Send came before it, so the
         // answer is uncertain and not excluded.
         c.tree.add("AXScrollArea", c.group);
         c.addFiles();
       },
       R::uncertain},
      {"unreadable child after Send",
       {},
       [](Composer& c) {
         c.send();
         c.tree.unreadable(c.tree.add("AXGroup", c.group));
       },
       R::uncertain},
      {"container whose children cannot be read",
       {},
       [](Composer& c) {
         // This group precedes Send, so the search fails before a button is seen and the answer is
         // excluded; the unreadable child in the previous case came after Send.
         c.tree.noChildren(c.tree.add("AXGroup", c.group));
         c.send();
         c.addFiles();
       },
       R::excluded},
      {"composer class on the scope itself",
       {"x", "_composer_abc"},
       [](Composer& c) {
         c.send();
         c.addFiles();
       },
       R::verified},
  };
  for (auto& c : cases) {
    Composer composer(c.groupClasses);
    c.fill(composer);
    EXPECT_EQ(composer.tree.inspect(composer.editor), c.expected) << c.name;
  }
}

TEST(CodexComposerStructure, UnrecognisedRoleBeforeAnythingFound) {
  // The editor comes after the odd child, so nothing has raised the possible-editor flag...
  for (const bool composerClass : {false, true}) {
    Tree tree;
    const Handle web = tree.add("AXWebArea", tree.add("AXWindow", std::nullopt));
    const Handle group =
        tree.add("AXGroup", web, composerClass ? std::vector<std::string>{"_composer_x"} : std::vector<std::string>{});
    tree.add("AXScrollArea", group);
    const Handle editor = tree.add("AXTextArea", group, {"ProseMirror"});
    tree.button(group, "Send");
    tree.button(group, "Add files and more");
    // ...unless a composer class was seen on the way up.
    EXPECT_EQ(tree.inspect(editor), composerClass ? R::uncertain : R::excluded);
  }
}

TEST(CodexComposerStructure, AncestorWalk) {
  {  // inside a sheet
    Composer c;
    c.send();
    c.addFiles();
    const Handle sheet = c.tree.add("AXSheet", c.web);
    c.tree.setParent(c.group, sheet);
    EXPECT_EQ(c.tree.inspect(c.editor), R::excluded);
  }
  {  // a dialog subrole on the way up
    Composer c;
    c.send();
    c.addFiles();
    const Handle dialog = c.tree.add("AXGroup", c.web, {}, {}, "AXDialog");
    c.tree.setParent(c.group, dialog);
    EXPECT_EQ(c.tree.inspect(c.editor), R::excluded);
  }
  {  // two web areas above the editor
    Composer c({"_composer_1"});
    c.send();
    c.addFiles();
    const Handle inner = c.tree.add("AXWebArea", c.web);
    // The path up is now group, inner, web, window. The second web area excludes the editor even
    // though the group has a composer class.
    c.tree.setParent(c.group, inner);
    EXPECT_EQ(c.tree.inspect(c.editor), R::excluded);
  }
  for (const bool composerClass : {false, true}) {  // a window without a web area
    Tree tree;
    const Handle window = tree.add("AXWindow", std::nullopt);
    const Handle group = tree.add("AXGroup", window,
                                  composerClass ? std::vector<std::string>{"_composer_"} : std::vector<std::string>{});
    const Handle editor = tree.add("AXTextArea", group, {"ProseMirror"});
    tree.button(group, "Send");
    tree.button(group, "Add files and more");
    // Both buttons are present, yet without a web area the result is not verified; the composer
    // class only lifts it from excluded to uncertain.
    EXPECT_EQ(tree.inspect(editor), composerClass ? R::uncertain : R::excluded);
  }
  {  // an unreadable ancestor
    Composer c;
    c.send();
    c.addFiles();
    // The group has no composer class, so a failed read on the way up ends in excluded.
    c.tree.unreadable(c.web);
    EXPECT_EQ(c.tree.inspect(c.editor), R::excluded);
  }
  {  // a parent chain that loops
    Composer c({"_composer_"});
    c.send();
    c.addFiles();
    // The path runs group, web, group and so on. The repeat has to be noticed before the group is
    // read again, or the count check in Tree::inspect fails.
    c.tree.setParent(c.web, c.group);
    EXPECT_EQ(c.tree.inspect(c.editor), R::uncertain);
  }
  {  // an editor without a parent
    Tree tree;
    EXPECT_EQ(tree.inspect(tree.add("AXTextArea", std::nullopt)), R::excluded);
  }
}

TEST(CodexComposerStructure, AncestorDepthLimit) {
  // group → web area → n plain groups → window: the window must be within 64 ancestors.
  for (const auto& [above, expected] : {std::pair{61, R::verified}, std::pair{62, R::excluded}}) {
    Tree tree;
    std::optional<Handle> top = tree.add("AXWindow", std::nullopt);
    // With 61 groups the window is ancestor 2 + 61 + 1 = 64 and still counts; with 62 it is number
    // 65 and out of reach.
    for (int i = 0; i < above; ++i) top = tree.add("AXGroup", top);
    const Handle group = tree.add("AXGroup", tree.add("AXWebArea", top));
    const Handle editor = tree.add("AXTextArea", group, {"ProseMirror"});
    tree.button(group, "Send");
    tree.button(group, "Add files and more");
    EXPECT_EQ(tree.inspect(editor), expected) << above;
  }
}

TEST(CodexComposerStructure, NearestComposerAncestorDecides) {
  {  // the inner group holds everything but the outer one carries the composer class
    Composer c({"_composer_root"});
    const Handle inner = c.tree.add("AXGroup", c.group);
    // add has put inner after the editor in the group's list, so both lists are rewritten to leave
    // the editor under inner only.
    c.tree.setChildren(c.group, {inner});
    c.tree.setParent(c.editor, inner);
    c.tree.setChildren(inner, {c.editor});
    c.tree.button(inner, "Send");
    c.tree.button(inner, "Add files and more");
    c.tree.add("AXStaticText", c.group);
    EXPECT_EQ(c.tree.inspect(c.editor), R::verified);  // the outer scope takes over the flags
  }
  {  // the same, but the outer composer group also holds another editor
    Composer c({"_composer_root"});
    const Handle inner = c.tree.add("AXGroup", c.group);
    c.tree.setChildren(c.group, {inner});
    c.tree.setParent(c.editor, inner);
    c.tree.setChildren(inner, {c.editor});
    c.tree.button(inner, "Send");
    c.tree.button(inner, "Add files and more");
    c.tree.add("AXTextField", c.group);
    EXPECT_EQ(c.tree.inspect(c.editor), R::excluded);
  }
  {  // a nearer ancestor that is not a group or form is skipped as a scope
    Composer c;
    const Handle send = c.tree.button(c.group, "Send");
    const Handle add = c.tree.button(c.group, "Add files and more");
    // The scroll area matters only as a parent here. In the group's list its role would be unknown
    // to the search, as in ScopeContents, and prevent verification.
    const Handle scroll = c.tree.add("AXScrollArea", c.group);
    c.tree.setParent(c.editor, scroll);
    c.tree.setChildren(c.group, {c.editor, send, add});  // the group lists the editor directly
    EXPECT_EQ(c.tree.inspect(c.editor), R::verified);
  }
}

TEST(CodexComposerStructure, NearbyScopeLimit) {
  // The editor sits in `depth` nested groups; only the outermost holds the buttons.
  for (const auto& [depth, expected] : {std::pair{8, R::verified}, std::pair{9, R::excluded}}) {
    Tree tree;
    const Handle web = tree.add("AXWebArea", tree.add("AXWindow", std::nullopt));
    const Handle outer = tree.add("AXGroup", web);
    Handle innermost = outer;
    // Starts at 1 because outer is already the first group. With depth 8 outer is the editor's
    // eighth ancestor and is still searched; with depth 9 it is the ninth, and the nearer eight
    // hold no buttons.
    for (int i = 1; i < depth; ++i) innermost = tree.add("AXGroup", innermost);
    const Handle editor = tree.add("AXTextArea", innermost, {"ProseMirror"});
    tree.button(outer, "Send");
    tree.button(outer, "Add files and more");
    EXPECT_EQ(tree.inspect(editor), expected) << depth;
  }
}

TEST(CodexComposerStructure, ElementLimit) {
  // Three ancestors, the two buttons, then leaves in sub-groups of 20: at most 160 reads.
  for (const auto& [reads, expected] : {std::pair{160, R::verified}, std::pair{161, R::uncertain}}) {
    Composer c;
    c.send();
    c.addFiles();
    // The five are group, web, window, Send and add-files. For 160 reads 155 remain: seven
    // sub-groups of 1 + 20 make 147, and an eighth with 7 leaves makes 155. The scope then has 11
    // children, well within the limit of 24.
    int remaining = reads - 5;
    while (remaining > 0) {
      const Handle sub = c.tree.add("AXGroup", c.group);
      --remaining;
      for (int i = 0; i < 20 && remaining > 0; ++i, --remaining) c.tree.add("AXStaticText", sub);
    }
    EXPECT_EQ(c.tree.inspect(c.editor), expected) << reads;
    EXPECT_LE(c.tree.readCount(), 160);
  }
  for (const auto& [children, expected] : {std::pair{24, R::verified}, std::pair{25, R::excluded}}) {
    Composer c;  // a container expands only up to 24 children
    // Placed before the buttons, so with 25 children the search fails while only the editor has
    // been seen, and the answer is excluded.
    const Handle inner = c.tree.add("AXGroup", c.group);
    for (int i = 0; i < children; ++i) c.tree.add("AXStaticText", inner);
    c.send();
    c.addFiles();
    EXPECT_EQ(c.tree.inspect(c.editor), expected) << children;
  }
  {  // a handle listed twice
    Composer c;
    c.send();
    const Handle add = c.tree.button(c.group, "Add files and more");
    c.tree.setChildren(c.group, {c.editor, add, add});
    EXPECT_EQ(c.tree.inspect(c.editor), R::uncertain);
  }
  {  // a scope with 25 children is not searched
    Composer c({"_composer_"});
    c.send();
    c.addFiles();
    // 22 texts plus the editor and two buttons make 25. The composer class keeps the answer at
    // uncertain.
    for (int i = 0; i < 22; ++i) c.tree.add("AXStaticText", c.group);
    EXPECT_EQ(c.tree.inspect(c.editor), R::uncertain);
  }
}

}}  // namespace
