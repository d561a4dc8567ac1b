/*
 * Checks the rules for a Return press while Google Japanese Input is the input source. The window
 * policy works from a timed sample of whether a candidate window is up, together with flags for an
 * unchanged context and a compatible setup; what makes a setup compatible, and which key bindings
 * are acceptable, is tested separately. The last two tests cover the related line-break probe,
 * which has its own test of the input source and of the target version. The tables set accepted
 * cases beside rows that spoil one fact, so a failing row's name points at the broken rule.
 */
#include "KelvoCore/Commands/GoogleIMEWindowPolicy.h"
#include "KelvoCore/Commands/LineBreakProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace kelvo;
namespace G = GoogleIMEWindowPolicy;
using Decision = G::Decision;
using State = G::State;

namespace { namespace KELVO_UNITY_ID {

// These four values form one accepted input source. The compatibility rows replace one at a time
// to show that the match is exact, down to letter case in the source id and the last digit of the
// version.
constexpr const char* kSource = "com.google.inputmethod.Japanese.base";
constexpr const char* kMode = "com.apple.inputmethod.Japanese";
constexpr const char* kType = "TISTypeKeyboardInputMode";
constexpr const char* kIME = "3.34.6260";
// NaN compares false with every number, so a check written as a rejection, such as now < start,
// would let it through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The four times of one candidate-window sample and its use.
struct Times {
  // The values are seconds and must not decrease in the order listed. With the defaults the
  // observation began 15 ms before now, inside the 25 ms limit.
  double verificationStarted = 0.000;
  double observationStarted = 0.005;
  double observationFinished = 0.010;
  double now = 0.020;
};

// With a window up, plain Return confirms wherever the caret is, while Command-Return stops. With
// no window both shortcuts capture, but only with the caret at the end. An unknown window state
// stops.
TEST(GoogleIMEWindowPolicy, DecisionTable) {
  using S = KelvoReturnShortcut;
  struct Row {
    const char* name;
    State state;
    Times t;
    bool contextUnchanged;
    bool compatible;
    bool endCaret;
    S shortcut;
    Decision expected;
  };
  const Times fresh;
  // Equal times are accepted, so the order test is not strict. Age counts from the start times,
  // not from the finish: with both starts at 0 and a finish at 0.01, now = 0.025 passes and 0.0251
  // stops, although the sample finished only 15.1 ms earlier. Minus infinity as the verification
  // start still satisfies the order, so order alone does not reject it.
  const Row rows[] = {
      // By state, with a fresh sample.
      {"window up, Return", State::present, fresh, true, true, true, S::plain, Decision::confirmOriginalReturn},
      {"window up, caret elsewhere", State::present, fresh, true, true, false, S::plain,
       Decision::confirmOriginalReturn},
      {"window up, Command-Return", State::present, fresh, true, true, true, S::command, Decision::stop},
      {"no window, caret at end", State::absent, fresh, true, true, true, S::plain,
       Decision::captureWithWindowEvidence},
      {"no window, Command-Return", State::absent, fresh, true, true, true, S::command,
       Decision::captureWithWindowEvidence},
      {"no window, caret not at end or selection", State::absent, fresh, true, true, false, S::plain, Decision::stop},
      {"window unknown", State::unavailable, fresh, true, true, true, S::plain, Decision::stop},
      // Preconditions.
      {"incompatible", State::present, fresh, true, false, true, S::plain, Decision::stop},
      {"context changed", State::absent, fresh, false, true, true, S::plain, Decision::stop},
      // Timing.
      {"sample started before verification",
       State::present,
       {0.006, 0.005, 0.010, 0.020},
       true,
       true,
       true,
       S::plain,
       Decision::stop},
      {"sample finished after now",
       State::absent,
       {0.0, 0.005, 0.021, 0.020},
       true,
       true,
       true,
       S::plain,
       Decision::stop},
      {"sample finished before it started",
       State::present,
       {0.0, 0.005, 0.004, 0.020},
       true,
       true,
       true,
       S::plain,
       Decision::stop},
      {"all four times equal",
       State::absent,
       {0.01, 0.01, 0.01, 0.01},
       true,
       true,
       true,
       S::plain,
       Decision::captureWithWindowEvidence},
      {"sample exactly 25 ms old",
       State::present,
       {0.0, 0.0, 0.01, 0.025},
       true,
       true,
       true,
       S::plain,
       Decision::confirmOriginalReturn},
      {"sample older than 25 ms", State::present, {0.0, 0.0, 0.01, 0.0251}, true, true, true, S::plain, Decision::stop},
      {"stale sample without a window",
       State::absent,
       {0.0, 0.0, 0.01, 0.03},
       true,
       true,
       true,
       S::plain,
       Decision::stop},
      {"NaN start", State::present, {0.0, kNaN, 0.01, 0.02}, true, true, true, S::plain, Decision::stop},
      {"NaN verification", State::absent, {kNaN, 0.005, 0.01, 0.02}, true, true, true, S::plain, Decision::stop},
      {"infinite now", State::present, {0.0, 0.005, 0.01, kInf}, true, true, true, S::plain, Decision::stop},
      {"infinite past", State::absent, {-kInf, 0.005, 0.01, 0.02}, true, true, true, S::plain, Decision::stop},
  };
  for (const auto& r : rows) {
    // The policy takes the two observation times before the verification time, unlike the field
    // order of Times.
    EXPECT_EQ(G::decide(r.state, r.t.observationStarted, r.t.observationFinished, r.t.verificationStarted, r.t.now,
                        r.contextUnchanged, r.compatible, r.endCaret, r.shortcut),
              r.expected)
        << r.name;
  }
}

// Unsupported marked text counts like absent here, while an unreadable state blocks. Neither the
// caret nor the shortcut is an input.
TEST(GoogleIMEWindowPolicy, DraftNavigationNeedsNoWindowAndNoMarkedText) {
  using M = MarkedTextEvidence;
  struct Row {
    const char* name;
    M marked;
    State state;
    Times t;
    bool contextUnchanged;
    bool compatible;
    bool expected;
  };
  const Times fresh;
  // The timing rows follow the sample rules of decide: 30 ms is too old, and a verification
  // started at 0.01 comes after the observation start at 0.005.
  const Row rows[] = {
      {"no marked text, no window", M::absent, State::absent, fresh, true, true, true},
      {"unsupported marked text, no window", M::unsupported, State::absent, fresh, true, true, true},
      {"marked text", M::marked, State::absent, fresh, true, true, false},
      {"marked text unreadable", M::unavailable, State::absent, fresh, true, true, false},
      {"window up", M::absent, State::present, fresh, true, true, false},
      {"window unknown", M::absent, State::unavailable, fresh, true, true, false},
      {"context changed", M::absent, State::absent, fresh, false, true, false},
      {"incompatible", M::absent, State::absent, fresh, true, false, false},
      {"stale", M::absent, State::absent, {0.0, 0.0, 0.01, 0.03}, true, true, false},
      {"out of order", M::absent, State::absent, {0.01, 0.005, 0.01, 0.02}, true, true, false},
      {"NaN", M::absent, State::absent, {0.0, 0.005, kNaN, 0.02}, true, true, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(G::allowsPreservingDraftNavigation(r.state, r.t.observationStarted, r.t.observationFinished,
                                                 r.t.verificationStarted, r.t.now, r.contextUnchanged, r.compatible,
                                                 r.marked),
              r.expected)
        << r.name;
  }
}

// Target versions belong to a profile, so Claude's version fails under Codex. The Claude Code
// profile accepts both Dvorak and an absent layout; Codex accepts US and ABC and refuses those
// two.
TEST(GoogleIMEWindowPolicy, Compatibility) {
  using P = G::Profile;
  using O = std::optional<std::string_view>;
  struct Row {
    const char* name;
    P profile;
    // All six are optional strings in a fixed order, so a misplaced one still compiles.
    O target, source, mode, type, ime, layout;
    bool expected;
  };
  const Row rows[] = {
      {"Claude Code, no layout", P::claudeCode, "3.6556.2", kSource, kMode, kType, kIME, std::nullopt, true},
      {"Claude Code, any layout", P::claudeCode, "3.6556.2", kSource, kMode, kType, kIME, "com.apple.keylayout.Dvorak",
       true},
      {"Claude Code, other version", P::claudeCode, "3.6556.3", kSource, kMode, kType, kIME, std::nullopt, false},
      {"Claude Code, unknown version", P::claudeCode, std::nullopt, kSource, kMode, kType, kIME, std::nullopt, false},
      {"Codex second version, ABC", P::codex, "26.1021.31345", kSource, kMode, kType, kIME, "com.apple.keylayout.ABC",
       true},
      {"Codex first version, US", P::codex, "26.1016.62342", kSource, kMode, kType, kIME, "com.apple.keylayout.US",
       true},
      {"Codex, Dvorak", P::codex, "26.1021.31345", kSource, kMode, kType, kIME, "com.apple.keylayout.Dvorak", false},
      {"Codex, no layout", P::codex, "26.1021.31345", kSource, kMode, kType, kIME, std::nullopt, false},
      {"Codex, Claude's version", P::codex, "3.6556.2", kSource, kMode, kType, kIME, "com.apple.keylayout.US", false},
      {"other input method version", P::claudeCode, "3.6556.2", kSource, kMode, kType, "3.34.6261", std::nullopt,
       false},
      {"no input method version", P::claudeCode, "3.6556.2", kSource, kMode, kType, std::nullopt, std::nullopt, false},
      {"Roman input mode", P::claudeCode, "3.6556.2", kSource, "com.apple.inputmethod.Roman", kType, kIME, std::nullopt,
       false},
      {"layout source type", P::codex, "26.1021.31345", kSource, kMode, "TISTypeKeyboardLayout", kIME,
       "com.apple.keylayout.US", false},
      {"source id in another case", P::claudeCode, "3.6556.2", "com.google.inputmethod.japanese.base", kMode, kType,
       kIME, std::nullopt, false},
      {"no source id", P::claudeCode, "3.6556.2", std::nullopt, kMode, kType, kIME, std::nullopt, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(G::isCompatible(r.profile, r.target, r.source, r.mode, r.type, r.ime, r.layout), r.expected) << r.name;
  }
  // Keyed by agent: Claude never, Codex as its profile.
  EXPECT_FALSE(G::isCompatible(Agent::claude, "3.6556.2", kSource, kMode, kType, kIME, "com.apple.keylayout.US"));
  EXPECT_TRUE(G::isCompatible(Agent::codex, "26.1016.62342", kSource, kMode, kType, kIME, "com.apple.keylayout.US"));
  // The agent overload keeps the layout rule of the Codex profile: the same call passes with US
  // and fails without a layout.
  EXPECT_FALSE(G::isCompatible(Agent::codex, "26.1016.62342", kSource, kMode, kType, kIME, std::nullopt));
}

// Just two entries pass, the copy chord and the plan-mode key, and the latter only in this letter
// case and only once. A null key is refused for each of the three commands tried with it.
TEST(GoogleIMEWindowPolicy, DefaultReturnKeybindings) {
  const std::string copy = R"({"command":"copyDeeplink","key":"cmd+alt+shift+l"})";
  const std::string plan = R"({"command":"composer.togglePlanMode","key":"Shift+Tab"})";
  struct Row {
    const char* name;
    // Absent means there is no file, which passes only when its location is confirmed.
    std::optional<std::string> data;
    bool confirmed;
    bool failed;
    bool expected;
  };
  // Some rows carry content that would pass by itself, so that one other fact decides. The failed
  // read holds [], and the oversized file is an empty list padded to 1 + 70,000 + 1 = 70,002
  // bytes, valid JSON that only its size rules out. The byte 0xFF cannot occur in UTF-8.
  const Row rows[] = {
      {"no file", std::nullopt, true, false, true},
      {"empty file", "", true, false, true},
      {"blank file", " \n\t", true, false, true},
      {"empty list", "[]", true, false, true},
      {"copy chord and plan mode", "[" + copy + "," + plan + "]", true, false, true},
      {"plan mode with version 1", R"([{"command":"composer.togglePlanMode","key":"Shift+Tab","version":1}])", true,
       false, true},
      {"plan mode written in lower case", R"([{"command":"composer.togglePlanMode","key":"shift+tab"}])", true, false,
       false},
      {"plan mode twice", "[" + plan + "," + plan + "]", true, false, false},
      {"plan mode unbound", R"([{"command":"composer.togglePlanMode","key":null}])", true, false, false},
      {"custom submit", R"([{"command":"composer.submit","key":"cmd+enter"}])", true, false, false},
      {"unbound submit", R"([{"command":"composer.submit","key":null}])", true, false, false},
      {"copy chord disabled", R"([{"command":"copyDeeplink","key":null}])", true, false, false},
      {"copy chord unsupported", R"([{"command":"copyDeeplink","key":"cmd+k"}])", true, false, false},
      {"location unconfirmed", std::nullopt, false, false, false},
      {"read failed", "[]", true, true, false},
      {"not JSON", "[", true, false, false},
      {"not a list", "{}", true, false, false},
      {"not UTF-8", std::string("[\xff]"), true, false, false},
      {"oversized", "[" + std::string(70'000, ' ') + "]", true, false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(G::allowsDefaultReturnKeybindings(r.data, r.confirmed, r.failed), r.expected) << r.name;
  }
}

// A fitting mode does not rescue a different source id, and an absent source or type fails. No
// input method version is asked for, unlike isCompatible.
TEST(JapaneseLineBreakSource, MatchesOnlyTheJapaneseModeOfGoogleInput) {
  EXPECT_TRUE(JapaneseLineBreakSource::matches(kSource, kMode, kType));
  EXPECT_FALSE(JapaneseLineBreakSource::matches(kSource, kMode, std::nullopt));
  EXPECT_FALSE(JapaneseLineBreakSource::matches(std::nullopt, kMode, kType));
  EXPECT_FALSE(JapaneseLineBreakSource::matches(kSource, "com.apple.inputmethod.Roman", kType));
  EXPECT_FALSE(JapaneseLineBreakSource::matches("com.google.inputmethod.Japanese.Roman", kMode, kType));
}

// Codex needs an accepted version, live bindings, and an assessment of standard or
// customNonConflicting. Claude is judged by version: it passes with bindings that are not live,
// absent or conflicting. Codex version 26.1021.31345 is refused here although isCompatible accepts
// it, so the two checks do not share one version list.
TEST(LineBreakTargetPolicy, AllowsOnlyKnownVersionsAndProbeFriendlyBindings) {
  using K = CodexKeybindingDisposition;
  // Wraps the disposition in a present optional, while nullopt in a row means there is no
  // assessment. The second member stays false throughout, so the table does not cover it.
  const auto bindings = [](K d) { return std::optional<CodexKeybindingAssessment>({d, false}); };
  struct Row {
    const char* name;
    Agent agent;
    std::optional<std::string_view> version;
    std::optional<CodexKeybindingAssessment> keybindings;
    bool live;
    bool expected;
  };
  const Row rows[] = {
      {"Codex, standard bindings", Agent::codex, "26.1016.62342", bindings(K::standard), true, true},
      {"Codex, custom bindings", Agent::codex, "26.1016.62342", bindings(K::customNonConflicting), true, true},
      {"Codex, conflicting bindings", Agent::codex, "26.1016.62342", bindings(K::conflicting), true, false},
      {"Codex, bindings not live", Agent::codex, "26.1016.62342", bindings(K::standard), false, false},
      {"Codex, no assessment", Agent::codex, "26.1016.62342", std::nullopt, true, false},
      {"Codex, second supported version", Agent::codex, "26.1021.31345", bindings(K::standard), true, false},
      {"Codex, unknown version", Agent::codex, std::nullopt, bindings(K::standard), true, false},
      {"Claude, supported version", Agent::claude, "3.6556.2", std::nullopt, false, true},
      {"Claude ignores bindings", Agent::claude, "3.6556.2", bindings(K::conflicting), false, true},
      {"Claude, other version", Agent::claude, "3.6556.1", std::nullopt, true, false},
      {"Claude, unknown version", Agent::claude, std::nullopt, std::nullopt, true, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(LineBreakTargetPolicy::allows(r.agent, r.version, r.keybindings, r.live), r.expected) << r.name;
  }
}

}}  // namespace
