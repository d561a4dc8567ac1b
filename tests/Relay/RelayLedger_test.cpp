// What has arrived along a link, worked out from what the destination shows and what the user said:
// which transfers stand (each message the receipt of one transfer at most), which source messages
// the next transfer carries however the holes fall, and where each note goes.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <functional>
#include <stdexcept>

#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Transcripts/RelayFormatter.h"
#include "support/RelayTestSupport.h"

using namespace kelvo;
using namespace kelvo::relaytest;

namespace { namespace KELVO_UNITY_ID {

// Pair P of Codex c (the source) and Claude Code k, as the tools show them: the user works in
// Codex, Kelvo's transfers are pasted into Claude Code, which can be rewound.
struct Link {
  RelaySources sources = testSources();
  RelayState state = [this] {
    RelayRecords r;
    r.pairs.emplace_back("P", codexRef("c"), claudeRef("k"));
    return RelayState(r, sources);
  }();
  std::vector<Message> codex;
  std::vector<Message> claude{user("k0", "hello")};
  std::vector<PassedOverRecord> takenBack;
  std::vector<Message> others;
  std::map<std::string, int> next;  // by prefix

  Conversation source() const { return conversation(Agent::codex, "c", codex); }
  Conversation destination() const {
    Conversation c = conversation(Agent::claude, "k", claude);
    c.takenBack = takenBack;
    c.otherBranchMessages = others;
    return c;
  }
  std::string id(const std::string& prefix) { return prefix + std::to_string(++next[prefix]); }
  // The user talks with Codex: a prompt and its reply.
  void work(const std::string& prompt, const std::string& reply) {
    codex.push_back(user(id("m"), prompt));
    codex.push_back(assistant(id("m"), reply));
  }
  // Kelvo makes the next transfer with the draft's note, as a Copy does (the draft is emptied).
  RelayTransfer copy() {
    const RelayTransfer t = state.prepare("P", Agent::codex, source(), destination(),
                                          state.draft("P", Agent::codex).instruction, std::nullopt,
                                          RelayDeliveryMode::copied);
    state.setDraft("P", Agent::codex, "", std::nullopt, false);
    return t;
  }
  // The user pastes `text` into Claude Code and Claude answers.
  std::string paste(const std::string& text) {
    const std::string at = id("k");
    claude.push_back(user(at, text));
    claude.push_back(assistant(id("k"), "Done"));
    return at;
  }
  // Claude Code rewound to before the message `at`: what followed goes to a branch not shown.
  void rewindTo(const std::string& at) {
    const auto from = std::find_if(claude.begin(), claude.end(), [&](const Message& m) { return m.id == at; });
    ASSERT_NE(from, claude.end());
    const std::size_t place = static_cast<std::size_t>(from - claude.begin());
    for (auto it = from; it != claude.end(); ++it) {
      takenBack.push_back({it->id, place});
      others.push_back(*it);
    }
    claude.erase(from, claude.end());
  }
  // What is worked out is what is written: each transfer stands, keeps its receipt and is overtaken
  // as the working out said.
  RelayState::Settlement settle() {
    const RelayState::Outcome outcome = state.workOut("P", Agent::codex, destination());
    const RelayState::Settlement settled = state.settle("P", Agent::codex, destination());
    for (const RelayState::Outcome::Transfer& worked : outcome.transfers) {
      const RelayTransfer& t = transfer(worked.id);
      EXPECT_EQ(t.isReceived(), worked.stands) << worked.id;
      if (worked.receipt) {
        EXPECT_EQ(t.receivedMessageID, worked.receipt) << worked.id;
      }
      if (worked.overtakenBy) {
        EXPECT_EQ(t.overtakenBy, worked.overtakenBy) << worked.id;
      }
    }
    return settled;
  }
  // Kelvo updated from the last release: it reads the relay file that release wrote.
  void update() { state = decodeRelayState(lastReleaseFile(state), sources); }
  const RelayTransfer& transfer(const std::string& id) const {
    for (const RelayTransfer& t : state.transfers()) {
      if (t.id == id) return t;
    }
    throw std::runtime_error("no transfer " + id);
  }
  std::vector<std::string> offered() const { return ids(state.preview("P", Agent::codex, source(), std::nullopt)); }
  std::string draft() const { return state.draft("P", Agent::codex).instruction; }
};

// T1, T2 and T3 pasted and answered; Claude Code rewound to T2's paste and a new prompt sent: T2 and
// T3 are taken back. Then T3's copy (still on the clipboard) is pasted: T3 stands, T2 does not, and
// the next transfer carries T2's messages and what came after, never T3's again.
TEST(RelayLedger, AHoleLeftByATransferTakenBackIsCarriedNext) {
  Link l;
  std::vector<RelayTransfer> t;
  std::vector<std::string> at;
  for (int n = 1; n <= 3; ++n) {
    l.work("Step " + std::to_string(n), "Done step " + std::to_string(n));
    t.push_back(l.copy());
    at.push_back(l.paste(t.back().payload));
    l.settle();
  }
  ASSERT_TRUE(l.transfer(t[2].id).isReceived());
  l.rewindTo(at[1]);
  l.paste("Something else");
  const RelayState::Settlement rewound = l.settle();
  EXPECT_EQ(rewound.setAside.size(), 2u);
  EXPECT_EQ(l.state.setAsideSummary("P", Agent::codex).takenBack, 2u);

  l.paste(t[2].payload);
  const RelayState::Settlement pasted = l.settle();
  EXPECT_EQ(pasted.received, std::vector<std::string>{t[2].id});
  EXPECT_TRUE(l.transfer(t[1].id).isSetAside());
  // Codex's position stays at the end of the last transfer that stands.
  EXPECT_EQ(l.state.records().checkpoints.at("P:codex"), t[2].sourceThrough);
  // T2's messages ("Step 2", "Done step 2") come next, and whatever Codex said since; the card
  // still tells of the one taken back.
  l.work("Step 4", "Done step 4");
  EXPECT_EQ(l.offered(), (std::vector<std::string>{"m3", "m4", "m7", "m8"}));
  EXPECT_EQ(l.state.setAsideSummary("P", Agent::codex).takenBack, 1u);

  // That next transfer, once pasted, carries the hole: nothing is offered again, and the card is
  // done with T2.
  const RelayTransfer fill = l.copy();
  l.paste(fill.payload);
  l.settle();
  EXPECT_TRUE(l.offered().empty());
  EXPECT_TRUE(l.state.setAsideSummary("P", Agent::codex).empty());
}

// Each message is the receipt of one transfer: the transfer it is an exact copy of before one whose
// text it only holds, or looks like.
TEST(RelayLedger, APasteIsCreditedToTheTransferItIsACopyOf) {
  {
    SCOPED_TRACE("a copy of the newer one, which holds the older one's text");
    Link l;
    l.work("Step 1", "Done step 1");
    const RelayTransfer t2 = l.copy();
    const std::string first = l.paste(t2.payload);
    l.settle();
    l.rewindTo(first);
    l.settle();
    ASSERT_TRUE(l.transfer(t2.id).isSetAside());
    l.work("Step 2", "Done step 2");
    const RelayTransfer wider = l.copy();  // T2's messages again, and more
    ASSERT_NE(wider.payload.find("Step 1"), std::string::npos);
    const std::string second = l.paste(wider.payload);
    l.settle();
    l.rewindTo(second);
    l.settle();
    ASSERT_TRUE(l.transfer(wider.id).isSetAside());
    // Pasted again: the newer one stands, the older one is no receipt of it.
    l.paste(wider.payload);
    l.settle();
    EXPECT_TRUE(l.transfer(wider.id).isReceived());
    EXPECT_FALSE(l.transfer(t2.id).isReceived());
    EXPECT_TRUE(l.offered().empty());
  }
  {
    SCOPED_TRACE("two transfers that only look alike");
    Link l;
    const std::string common = "The parser reads every record and the lexer keeps its place";
    l.work("Run the tests", common + "\nAll 212 tests pass");
    const RelayTransfer t2 = l.copy();
    const std::string at = l.paste(t2.payload);
    l.settle();
    l.work("Again", common + "\nAll 214 tests pass");
    const RelayTransfer t3 = l.copy();
    // T2 rewound away while T3 waits; then T3 is pasted.
    l.rewindTo(at);
    l.paste("Something else");
    l.settle();
    ASSERT_TRUE(l.transfer(t2.id).isSetAside());
    l.paste(t3.payload);
    l.settle();
    EXPECT_TRUE(l.transfer(t3.id).isReceived());
    EXPECT_FALSE(l.transfer(t2.id).isReceived()) << "T3's paste is T3's, not an edited copy of T2";
    // T2's messages have not arrived.
    EXPECT_EQ(l.offered(), (std::vector<std::string>{"m1", "m2"}));
  }
  {
    SCOPED_TRACE("a second copy of one that stands, which looks like the next one");
    Link l;
    const std::string common = "The parser reads every record and the lexer keeps its place";
    l.work("Run the tests", common + "\nAll 212 tests pass");
    const RelayTransfer t2 = l.copy();
    const std::string at = l.paste(t2.payload);
    l.settle();
    ASSERT_TRUE(l.transfer(t2.id).isReceived());
    l.work("Run the tests", common + "\nAll 214 tests pass");
    const RelayTransfer t3 = l.copy();
    // T2's copy, still on the clipboard, pasted again: it is T2's, and T3 still waits for its own.
    l.paste(t2.payload);
    l.settle();
    EXPECT_EQ(l.transfer(t2.id).receivedMessageID, at);
    EXPECT_TRUE(l.transfer(t3.id).isPending()) << "a copy of T2 is no edited copy of T3";
    EXPECT_EQ(l.offered(), (std::vector<std::string>{"m3", "m4"}));
    // Pasted, T3 stands.
    l.paste(t3.payload);
    l.settle();
    EXPECT_TRUE(l.transfer(t3.id).isReceived());
    EXPECT_TRUE(l.offered().empty());
  }
  {
    SCOPED_TRACE("an edited copy of the newer one, which holds the older one's text whole");
    Link l;
    l.work("Run the tests", "The parser reads every record and the lexer keeps its place");
    const RelayTransfer older = l.copy();
    l.state.setAside(older.id);
    l.work("And the lexer", "The lexer reads every token and the parser keeps its state");
    const RelayTransfer wider = l.copy();
    ASSERT_NE(wider.payload.find(older.payload), std::string::npos);
    // A word added to the wider one's own prompt: the older one's text stands whole in the paste.
    std::string edited = wider.payload;
    const std::size_t prompt = edited.find("And the lexer");
    ASSERT_NE(prompt, std::string::npos);
    edited.insert(prompt + 13, " too");
    l.paste(edited);
    l.settle();
    EXPECT_TRUE(l.transfer(wider.id).isReceived());
    EXPECT_TRUE(l.transfer(older.id).isSetAside());
    EXPECT_TRUE(l.offered().empty());
    // What goes back is only what the user typed, nothing Codex said.
    for (const Message& back : l.state.preview("P", Agent::claude, l.destination(), std::nullopt)) {
      EXPECT_EQ(back.text.find("lexer"), std::string::npos) << back.text;
    }
  }
}

// "It arrived" stands on the user's word; the way back carries only what the user typed into the
// message that holds the transfer.
TEST(RelayLedger, ItArrivedCarriesBackOnlyWhatTheUserTyped) {
  const auto arrived = [](const std::string& note, const std::optional<std::string>& start,
                          const std::function<std::string(const std::string&)>& edit) {
    Link l;
    l.work("Review the parser", "Fake reply 1");
    if (!start) l.work("And the lexer", "Lexer reviewed: the loop in lex() never ends on an empty file");
    l.state.setDraft("P", Agent::codex, note, std::nullopt, false);
    const RelayTransfer t =
        l.state.prepare("P", Agent::codex, l.source(), l.destination(), note, start, RelayDeliveryMode::copied);
    l.paste(edit(t.payload));
    l.settle();
    EXPECT_TRUE(l.transfer(t.id).isPending()) << "changed beyond recognition";
    l.state.markArrived(t.id, l.destination());
    EXPECT_TRUE(l.transfer(t.id).isReceived());
    EXPECT_EQ(l.transfer(t.id).arrivedByUser, true);
    EXPECT_TRUE(l.transfer(t.id).receivedMessageID);
    l.settle();
    EXPECT_TRUE(l.transfer(t.id).isReceived()) << "it stands on the user's word";
    const MessageList back = l.state.preview("P", Agent::claude, l.destination(), std::nullopt);
    return back.empty() || back.front().role != "user" ? std::string() : back.front().text;
  };
  // A one-line transfer with words typed after it: Codex's own line never goes back to it.
  SCOPED_TRACE("one line");
  EXPECT_EQ(arrived("", "m2", [](const std::string& p) { return p + " please fix it"; }), "please fix it");
  // The note's line taken out and a question typed under the paste.
  SCOPED_TRACE("the note's line taken out");
  EXPECT_EQ(arrived("Please review this", std::nullopt,
                    [](const std::string& p) { return p.substr(p.find("\n\n") + 2) + "\n\nWhy does it never end?"; }),
            "Why does it never end?");
  // More lines typed into the paste than an edited copy may hold.
  std::string typed;
  SCOPED_TRACE("lines typed in");
  for (int i = 1; i <= 17; ++i) typed += "Typed line " + std::to_string(i) + (i < 17 ? "\n" : "");
  EXPECT_EQ(arrived("Please review this", std::nullopt,
                    [&](const std::string& p) {
                      const std::size_t cut = p.find("\n\n");
                      return p.substr(0, cut) + "\n" + typed + p.substr(cut);
                    }),
            typed);
}

// "It arrived" said of a paste made elsewhere (after /clear, a new conversation): the same copy
// pasted into the linked conversation later is credited to it, not to an older transfer set aside
// whose text it holds, and nothing of it goes back as the user's words.
TEST(RelayLedger, ACopyOfATransferSaidToHaveArrivedIsCreditedToIt) {
  Link l;
  l.work("Step 1", "Fake reply 41");
  const RelayTransfer older = l.copy();
  const std::string first = l.paste(older.payload);
  l.settle();
  l.rewindTo(first);
  l.settle();
  ASSERT_TRUE(l.transfer(older.id).isSetAside());
  l.work("Step 2", "Fake reply 42");
  const RelayTransfer t = l.copy();
  ASSERT_NE(t.payload.find(older.payload.substr(older.payload.find("me:"))), std::string::npos);
  l.state.markArrived(t.id, std::nullopt);  // pasted after /clear: no reading of this conversation holds it
  const std::string again = l.paste(t.payload);
  l.settle();
  EXPECT_EQ(l.transfer(t.id).receivedMessageID, again);
  EXPECT_FALSE(l.transfer(older.id).isReceived());
  const std::vector<std::string> back = ids(l.state.preview("P", Agent::claude, l.destination(), std::nullopt));
  EXPECT_EQ(std::count(back.begin(), back.end(), again), 0) << "Codex's own words never go back";
}

// A copy changed in the editor pasted first, then the transfer pasted as it was: the exact copy is
// the receipt, and the way back takes Kelvo's text out of the changed one too, leaving only the
// line the user typed there.
TEST(RelayLedger, AChangedCopyBeforeTheReceiptGoesBackOnlyWithWhatWasTyped) {
  Link l;
  l.work("Review the parser loop please", "The parser loop never ends on an empty file, a fix is pending");
  const RelayTransfer t = l.copy();
  std::string changed = t.payload;
  changed.replace(changed.find("please"), 6, "now");
  const std::string first = l.paste(changed + "\nAlso look at the lexer.");
  const std::string exact = l.paste(t.payload);
  l.settle();
  EXPECT_EQ(l.transfer(t.id).receivedMessageID, exact);
  const MessageList back = l.state.preview("P", Agent::claude, l.destination(), std::nullopt);
  std::vector<std::string> texts;
  for (const Message& message : back) {
    if (message.role == "user") texts.push_back(message.text);
  }
  EXPECT_EQ(texts, std::vector<std::string>{"Also look at the lexer."});
  const std::vector<std::string> backIDs = ids(back);
  EXPECT_EQ(std::count(backIDs.begin(), backIDs.end(), exact), 0);
  EXPECT_EQ(std::count(backIDs.begin(), backIDs.end(), first), 1);
}

// Where a note goes: back to the draft once when its transfer does not stand, never beside a copy
// the user typed, never once it went again; out of the draft when the transfer stands again, only
// where Kelvo put it there.
TEST(RelayLedger, ANoteComesBackOnceAndLeavesOnlyWhatKelvoPutBack) {
  {
    SCOPED_TRACE("the user typed the same words as the next note");
    Link l;
    l.work("Step 1", "Done 1");
    l.state.setDraft("P", Agent::codex, "Continue.", std::nullopt, false);
    const RelayTransfer t = l.copy();
    const std::string at = l.paste(t.payload);
    l.settle();
    l.state.setDraft("P", Agent::codex, "Continue.", std::nullopt, false);
    l.rewindTo(at);
    l.settle();
    EXPECT_EQ(l.draft(), "Continue.") << "not twice";
    EXPECT_EQ(l.transfer(t.id).noteBack, RelayTransfer::NoteBack::held);
    l.paste(t.payload);
    l.settle();
    ASSERT_TRUE(l.transfer(t.id).isReceived());
    EXPECT_EQ(l.draft(), "Continue.") << "the user's own words stay";
  }
  {
    SCOPED_TRACE("taken back and sent again, then each branch shown in turn");
    Link l;
    l.work("Step 1", "Done 1");
    l.state.setDraft("P", Agent::codex, "Review it", std::nullopt, false);
    const RelayTransfer t = l.copy();
    const std::string at = l.paste(t.payload);
    l.settle();
    const std::vector<Message> first = l.claude;
    l.rewindTo(at);
    l.settle();
    EXPECT_EQ(l.draft(), "Review it");
    l.work("Step 2", "Done 2");
    const RelayTransfer again = l.copy();  // T's messages and more, and the note that came back
    EXPECT_EQ(again.instruction, "Review it");
    l.paste(again.payload);
    l.settle();
    const std::vector<Message> second = l.claude;
    const auto show = [&](const std::vector<Message>& branch, const std::vector<Message>& left) {
      l.claude = branch;
      l.takenBack.clear();
      l.others.clear();
      for (std::size_t i = 1; i < left.size(); ++i) {
        l.takenBack.push_back({left[i].id, 1});
        l.others.push_back(left[i]);
      }
      l.settle();
    };
    // The first branch shows again (resumed in another terminal): T stands, the other is taken
    // back, and its note arrived with T.
    show(first, second);
    EXPECT_TRUE(l.transfer(t.id).isReceived());
    EXPECT_TRUE(l.transfer(again.id).isSetAside());
    EXPECT_EQ(l.draft(), "");
    EXPECT_EQ(l.offered(), (std::vector<std::string>{"m3", "m4"}));
    // And the second again: T's note went with the other one, and does not come back.
    show(second, first);
    EXPECT_TRUE(l.transfer(t.id).isSetAside());
    EXPECT_TRUE(l.transfer(again.id).isReceived());
    EXPECT_EQ(l.draft(), "");
    EXPECT_TRUE(l.offered().empty());
  }
  {
    SCOPED_TRACE("only part of a note came back, went again, and arrived with its own transfer");
    Link l;
    l.work("Step 1", "Done 1");
    l.state.setDraft("P", Agent::codex, "First note", std::nullopt, false);
    const RelayTransfer t1 = l.copy();
    l.state.setAside(t1.id);
    ASSERT_EQ(l.draft(), "First note");
    l.work("Step 2", "Done 2");
    l.state.setDraft("P", Agent::codex, "First note\n\nSecond note", std::nullopt, false);
    const RelayTransfer t2 = l.copy();
    // T1's copy pasted late: T2, still waiting, is set aside, and of its note only what T1 did not
    // bring comes back.
    l.paste(t1.payload);
    l.settle();
    ASSERT_TRUE(l.transfer(t1.id).isReceived());
    ASSERT_TRUE(l.transfer(t2.id).isSetAside());
    ASSERT_EQ(l.draft(), "Second note");
    const RelayTransfer t3 = l.copy();
    // T2's copy pasted late: T3, still waiting, is set aside; its note arrived with T2.
    l.paste(t2.payload);
    l.settle();
    EXPECT_TRUE(l.transfer(t2.id).isReceived());
    EXPECT_TRUE(l.transfer(t3.id).isSetAside());
    EXPECT_EQ(l.draft(), "") << "the second note arrived with T2";
    EXPECT_TRUE(l.offered().empty());
  }
}

// The first transfer into a new conversation began at a message the user chose; taken back, the
// direction still begins there.
TEST(RelayLedger, AStartTheUserChoseStaysTheDirectionsStart) {
  Link l;
  for (int n = 1; n <= 3; ++n) l.work("Step " + std::to_string(n), "Done " + std::to_string(n));
  const RelayInitialTransfer initial = l.state.prepareInitial(codexRef("c"), l.source(), "", std::string("m5"), {},
                                                              RelayDeliveryMode::copied, std::nullopt, std::nullopt);
  l.state.bindInitial(initial.id, claudeRef("k2"));
  const std::string pairID = l.state.transfers().back().pairID;
  Conversation destination = conversation(Agent::claude, "k2", {user("n1", initial.payload), assistant("n2")});
  l.state.settle(pairID, Agent::codex, destination);
  ASSERT_TRUE(l.state.transfers().back().isReceived());
  destination.messages = MessageList({user("n3", "Start over")});
  destination.takenBack = {{"n1", 0}, {"n2", 0}};
  l.state.settle(pairID, Agent::codex, destination);
  ASSERT_TRUE(l.state.transfers().back().isSetAside());
  EXPECT_EQ(ids(l.state.preview(pairID, Agent::codex, l.source(), std::nullopt)),
            (std::vector<std::string>{"m5", "m6"}));
}

// A transfer waiting to be retried is checked against its own messages, whatever moved since: an
// older one taken back meanwhile changes nothing of it, and its messages come after it.
TEST(RelayLedger, ARetryIsCheckedAgainstItsOwnMessages) {
  Link l;
  l.work("Step 1", "Done 1");
  const RelayTransfer a = l.copy();
  const std::string at = l.paste(a.payload);
  l.settle();
  l.work("Step 2", "Done 2");
  const RelayTransfer b = l.state.prepare("P", Agent::codex, l.source(), l.destination(), "", std::nullopt,
                                          RelayDeliveryMode::submitted);
  l.rewindTo(at);
  l.paste("Edited first prompt");
  l.settle();
  ASSERT_TRUE(l.transfer(a.id).isSetAside());
  ASSERT_TRUE(l.transfer(b.id).isPending());
  const MessageList own = l.state.carriedMessages(b.id, l.source());
  EXPECT_EQ(ids(own), (std::vector<std::string>{"m3", "m4"}));
  EXPECT_EQ(ids(l.state.previewNext("P", Agent::codex, l.source(), std::nullopt)),
            (std::vector<std::string>{"m1", "m2"}));
}

// T1, T2 and T3 stood, written by the last release, which kept no runs: each transfer's run is
// worked out on reading from the records as they were, not from which earlier transfer stands
// later, and written.
TEST(RelayLedger, RecordsOfTheLastReleaseKeepWhatEachTransferCarried) {
  {
    SCOPED_TRACE("rewound to T2 and T3 pasted again: T2's messages are offered");
    Link l;
    std::vector<RelayTransfer> t;
    std::vector<std::string> at;
    for (int n = 1; n <= 3; ++n) {
      l.work("Step " + std::to_string(n), "Done step " + std::to_string(n));
      t.push_back(l.copy());
      at.push_back(l.paste(t.back().payload));
      l.settle();
    }
    l.update();
    const RelayRecords read = l.state.records();
    ASSERT_EQ(read.transfers.size(), 3u);
    EXPECT_EQ(read.transfers[2].carried, (std::vector<RelayMessageRun>{{"", "m6", "m4"}}));
    // Written, and read again as written.
    const std::string written = encodeRelayState(l.state);
    EXPECT_EQ(decodeRelayState(written, testSources()).records(), read);

    l.rewindTo(at[1]);
    l.paste(t[2].payload);
    l.settle();
    ASSERT_TRUE(l.transfer(t[2].id).isReceived());
    ASSERT_TRUE(l.transfer(t[1].id).isSetAside());
    EXPECT_EQ(l.offered(), (std::vector<std::string>{"m3", "m4"}));
  }
  {
    SCOPED_TRACE("T3 waits, T2 then taken back: T3 is still made of its own messages");
    Link l;
    std::vector<RelayTransfer> t;
    std::vector<std::string> at;
    for (int n = 1; n <= 3; ++n) {
      l.work("Step " + std::to_string(n), "Done step " + std::to_string(n));
      t.push_back(l.copy());
      if (n < 3) at.push_back(l.paste(t.back().payload));
      l.settle();
    }
    l.update();
    l.rewindTo(at[1]);
    l.paste("Something else");
    l.settle();
    ASSERT_TRUE(l.transfer(t[1].id).isSetAside());
    ASSERT_TRUE(l.transfer(t[2].id).isPending());
    const MessageList own = l.state.carriedMessages(t[2].id, l.source());
    EXPECT_EQ(ids(own), (std::vector<std::string>{"m5", "m6"}));
    EXPECT_EQ(RelayFormatter::render(Agent::codex, own, t[2].instruction, t[2].assistantLabel), t[2].payload);
  }
  {
    SCOPED_TRACE("one made after an older one was set aside carried that one's messages again");
    Link l;
    l.work("Step 1", "Done step 1");
    const RelayTransfer t1 = l.copy();
    const std::string first = l.paste(t1.payload);
    l.settle();
    l.rewindTo(first);
    l.settle();
    ASSERT_TRUE(l.transfer(t1.id).isSetAside());
    l.work("Step 2", "Done step 2");
    const RelayTransfer t2 = l.copy();
    l.paste(t2.payload);
    l.settle();
    l.state.setDraft("P", Agent::codex, "Check the lexer", std::nullopt, false);
    const RelayTransfer note = l.copy();
    l.paste(note.payload);
    l.settle();
    l.update();
    EXPECT_EQ(l.transfer(t2.id).carried, (std::vector<RelayMessageRun>{{"", "m4", std::nullopt}}));
    EXPECT_TRUE(l.transfer(note.id).carried.empty()) << "a note alone carried no message";
    // T1's late copy brings nothing new; nothing is offered.
    l.paste(t1.payload);
    l.settle();
    EXPECT_TRUE(l.offered().empty());
    EXPECT_EQ(ids(l.state.carriedMessages(t2.id, l.source())), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  }
}

}}  // namespace
