#pragma once
// Keyboard and mouse events: a tap that sees (and may swallow) the session's input events, and
// posting synthesized key and mouse events.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kelvo::platform {

enum class EventType : std::uint32_t {
  null = 0,
  leftMouseDown = 1,
  leftMouseUp = 2,
  rightMouseDown = 3,
  rightMouseUp = 4,
  keyDown = 10,
  keyUp = 11,
  flagsChanged = 12,
  otherMouseDown = 25,
  otherMouseUp = 26,
  // Delivered to a tap's callback when the system has disabled the tap.
  tapDisabledByTimeout = 0xFFFFFFFE,
  tapDisabledByUserInput = 0xFFFFFFFF,
};

constexpr std::uint64_t eventMaskBit(EventType type) {
  auto bit = static_cast<std::uint32_t>(type);
  return bit < 64 ? std::uint64_t{1} << bit : 0;
}

namespace eventFlags {
constexpr std::uint64_t shift = 0x20000;
constexpr std::uint64_t control = 0x40000;
constexpr std::uint64_t option = 0x80000;
constexpr std::uint64_t command = 0x100000;
constexpr std::uint64_t function = 0x800000;
}  // namespace eventFlags

struct EventPoint {
  double x = 0, y = 0;
  friend bool operator==(const EventPoint&, const EventPoint&) = default;
};

struct Event {
  EventType type = EventType::null;
  std::uint16_t keyCode = 0;
  std::uint64_t flags = 0;
  bool autorepeat = false;
  std::int32_t sourcePid = 0;       // the process that posted it; 0 for the user's own input
  std::int64_t sourceUserData = 0;  // a 64-bit value the poster may set
  EventPoint location;
  std::int64_t clickState = 0;
  friend bool operator==(const Event&, const Event&) = default;
};

enum class TapVerdict { pass, swallow };

// A tap's callback runs on the main thread for every event in its mask, and once with
// tapDisabledByTimeout or tapDisabledByUserInput when the system disables the tap.
using TapCallback = std::function<TapVerdict(EventType type, const Event& event)>;

class EventTap {
 public:
  virtual ~EventTap() = default;  // destroying the tap removes it
  virtual void setEnabled(bool enabled) = 0;
  virtual bool isEnabled() const = 0;
};

class Events {
 public:
  virtual ~Events() = default;
  // A new tap, enabled, placed before the taps that exist; nothing when the system refuses it.
  virtual std::unique_ptr<EventTap> createTap(std::uint64_t eventMask, TapCallback callback) = 0;
  // Nothing when the system cannot make the event.
  virtual std::optional<Event> makeKeyEvent(std::uint16_t keyCode, bool keyDown) = 0;
  virtual std::optional<Event> makeMouseEvent(EventType type, EventPoint location) = 0;
  // Posting reports nothing; the event reaches the taps and its target on a later turn.
  virtual void postToProcess(std::int32_t pid, const Event& event) = 0;
  virtual void post(const Event& event) = 0;  // to the system's input stream (the frontmost app)
};

}  // namespace kelvo::platform
