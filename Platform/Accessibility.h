#pragma once
// Reading and driving other applications' user interfaces through their accessibility trees.
//
// Elements are handles: copies share one handle (and its messaging time-out); two handles are
// equal when they name the same element, however they were obtained. Every call answers a status
// code; reads answer a typed value as well (which may come with an error status, or be missing
// with success). Calls are synchronous and block for as long as the other application takes to
// answer, at most the element's messaging time-out, after which they answer cannotComplete.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvo::platform {

using AXStatus = std::int32_t;

namespace ax {
constexpr AXStatus success = 0;
constexpr AXStatus failure = -25200;
constexpr AXStatus illegalArgument = -25201;
constexpr AXStatus invalidElement = -25202;
constexpr AXStatus cannotComplete = -25204;
constexpr AXStatus attributeUnsupported = -25205;
constexpr AXStatus actionUnsupported = -25206;
constexpr AXStatus apiDisabled = -25211;
constexpr AXStatus noValue = -25212;
constexpr AXStatus parameterizedAttributeUnsupported = -25213;

// The element has no such attribute, or it has no value: a read that found nothing, not a failure.
constexpr bool isAbsent(AXStatus status) { return status == noValue || status == attributeUnsupported; }

// The time-out of an element whose own time-out was never set (and of the system-wide element
// before it is set, which sets it for every such element).
constexpr float defaultMessagingTimeout = 6.0f;
}  // namespace ax

namespace detail {
// A backend's reference to one element. `node` identifies the element; `backend` tells which
// backend made it.
struct AXElementRef {
  std::shared_ptr<const void> node;
  const void* backend = nullptr;
  float timeout = 0;  // seconds; 0 means not set
};
}  // namespace detail

class AXElement {
 public:
  AXElement() = default;  // no element
  AXElement(std::shared_ptr<const void> node, const void* backend)
      : ref_(std::make_shared<detail::AXElementRef>(detail::AXElementRef{std::move(node), backend, 0})) {}

  bool isNull() const { return !ref_; }
  explicit operator bool() const { return !isNull(); }
  const void* identity() const { return ref_ ? ref_->node.get() : nullptr; }
  friend bool operator==(const AXElement& a, const AXElement& b) { return a.identity() == b.identity(); }

  // Seconds; 0 when not set on this handle.
  float messagingTimeout() const { return ref_ ? ref_->timeout : 0; }
  void setMessagingTimeout(float seconds) const {
    if (ref_) ref_->timeout = seconds;
  }
  // For backends: the node behind the handle, when it belongs to `backend`.
  template <class Node>
  std::shared_ptr<const Node> node(const void* backend) const {
    if (!ref_ || ref_->backend != backend) return nullptr;
    return std::static_pointer_cast<const Node>(ref_->node);
  }

 private:
  std::shared_ptr<detail::AXElementRef> ref_;
};

struct AXElementHash {
  std::size_t operator()(const AXElement& e) const { return std::hash<const void*>()(e.identity()); }
};

struct AXPoint {
  double x = 0, y = 0;
  friend bool operator==(const AXPoint&, const AXPoint&) = default;
};
struct AXSize {
  double width = 0, height = 0;
  friend bool operator==(const AXSize&, const AXSize&) = default;
};
struct AXRect {
  AXPoint origin;
  AXSize size;
  friend bool operator==(const AXRect&, const AXRect&) = default;
};
struct AXRange {
  std::int64_t location = 0, length = 0;
  friend bool operator==(const AXRange&, const AXRange&) = default;
};
// A value the layer does not interpret (a text-marker range, say); equal when tag and id are.
struct AXOpaque {
  std::string tag;
  std::uint64_t id = 0;
  friend bool operator==(const AXOpaque&, const AXOpaque&) = default;
};

class AXValue {
 public:
  enum class Kind {
    null,
    string,
    number,
    boolean,
    url,
    element,
    elementList,
    point,
    size,
    rect,
    range,
    opaque,
    stringList
  };

  static AXValue null() { return AXValue(Null{}); }
  static AXValue string(std::string s) { return AXValue(std::move(s)); }
  static AXValue number(double n) { return AXValue(n); }
  static AXValue boolean(bool b) { return AXValue(b); }
  static AXValue url(std::string u) { return AXValue(URL{std::move(u)}); }
  static AXValue element(AXElement e) { return AXValue(std::move(e)); }
  static AXValue elements(std::vector<AXElement> list) { return AXValue(std::move(list)); }
  static AXValue point(double x, double y) { return AXValue(AXPoint{x, y}); }
  static AXValue size(double w, double h) { return AXValue(AXSize{w, h}); }
  static AXValue rect(double x, double y, double w, double h) { return AXValue(AXRect{{x, y}, {w, h}}); }
  static AXValue range(std::int64_t location, std::int64_t length) { return AXValue(AXRange{location, length}); }
  static AXValue opaque(std::string tag, std::uint64_t id = 0) { return AXValue(AXOpaque{std::move(tag), id}); }
  // A list of texts (such as a web element's class list).
  static AXValue strings(std::vector<std::string> list) { return AXValue(std::move(list)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool isNull() const { return kind() == Kind::null; }
  const std::string* asString() const { return std::get_if<std::string>(&value_); }
  std::optional<double> asNumber() const { return get<double>(); }
  std::optional<bool> asBool() const { return get<bool>(); }
  const std::string* asURL() const {
    auto* u = std::get_if<URL>(&value_);
    return u ? &u->text : nullptr;
  }
  const AXElement* asElement() const { return std::get_if<AXElement>(&value_); }
  const std::vector<AXElement>* asElements() const { return std::get_if<std::vector<AXElement>>(&value_); }
  std::optional<AXPoint> asPoint() const { return get<AXPoint>(); }
  std::optional<AXSize> asSize() const { return get<AXSize>(); }
  std::optional<AXRect> asRect() const { return get<AXRect>(); }
  std::optional<AXRange> asRange() const { return get<AXRange>(); }
  const AXOpaque* asOpaque() const { return std::get_if<AXOpaque>(&value_); }
  const std::vector<std::string>* asStrings() const { return std::get_if<std::vector<std::string>>(&value_); }

  friend bool operator==(const AXValue&, const AXValue&) = default;

 private:
  struct Null {
    friend bool operator==(const Null&, const Null&) = default;
  };
  struct URL {
    std::string text;
    friend bool operator==(const URL&, const URL&) = default;
  };
  using Storage = std::variant<Null, std::string, double, bool, URL, AXElement, std::vector<AXElement>, AXPoint, AXSize,
                               AXRect, AXRange, AXOpaque, std::vector<std::string>>;
  template <class V>
  explicit AXValue(V v) : value_(std::move(v)) {}
  template <class V>
  std::optional<V> get() const {
    auto* v = std::get_if<V>(&value_);
    return v ? std::optional<V>(*v) : std::nullopt;
  }
  Storage value_;
};

template <class T>
struct AXResult {
  AXStatus status = ax::success;
  std::optional<T> value;
  bool ok() const { return status == ax::success; }
};
using AXRead = AXResult<AXValue>;

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  virtual AXElement applicationElement(std::int32_t pid) = 0;
  virtual AXElement systemWideElement() = 0;

  virtual AXRead attribute(const AXElement& element, std::string_view name) = 0;
  virtual AXRead parameterizedAttribute(const AXElement& element, std::string_view name, const AXValue& parameter) = 0;
  virtual AXResult<bool> isAttributeSettable(const AXElement& element, std::string_view name) = 0;
  virtual AXStatus setAttribute(const AXElement& element, std::string_view name, const AXValue& value) = 0;
  virtual AXStatus performAction(const AXElement& element, std::string_view action) = 0;
  virtual AXResult<std::vector<std::string>> attributeNames(const AXElement& element) = 0;
  virtual AXResult<std::vector<std::string>> parameterizedAttributeNames(const AXElement& element) = 0;
  virtual AXResult<std::vector<std::string>> actionNames(const AXElement& element) = 0;
  // The deepest element at a screen point; `root` is an application element or the system-wide one.
  virtual AXResult<AXElement> elementAtPosition(const AXElement& root, float x, float y) = 0;
  virtual AXResult<std::int32_t> pid(const AXElement& element) = 0;

  // Sets how long calls on this handle wait for an answer. On the system-wide element it sets the
  // time-out of every handle whose own time-out is not set.
  virtual AXStatus setMessagingTimeout(const AXElement& element, float seconds) {
    if (element.isNull() || !(seconds >= 0)) return ax::illegalArgument;
    element.setMessagingTimeout(seconds);
    return ax::success;
  }
};

}  // namespace kelvo::platform
