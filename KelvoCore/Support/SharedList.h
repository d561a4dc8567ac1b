#pragma once
// A list of records that copies share, element by element. The records of the relay file are
// held by the model, the file writer's copy, the encoder's cache and the sidebar at once: as one
// shared list they are in memory once. A copy costs a reference count. A change copies the list
// of element handles (not the elements) when another copy holds it, and the one element it
// changes when another list holds that element, so a change never reaches another copy.
// Indexing reads; edit(i) is the one way to change an element in place.

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace kelvo {

template <class T>
class SharedList {
  using Handle = std::shared_ptr<const T>;
  using Handles = std::vector<Handle>;

 public:
  using value_type = T;
  using size_type = std::size_t;
  using const_reference = const T&;
  using reference = const T&;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    explicit const_iterator(typename Handles::const_iterator at) : at_(at) {}
    const T& operator*() const { return **at_; }
    const T* operator->() const { return at_->get(); }
    const T& operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() { return ++at_, *this; }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() { return --at_, *this; }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) { return at_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return at_ -= n, *this; }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

   private:
    friend class SharedList;
    typename Handles::const_iterator at_;
  };
  using iterator = const_iterator;

  SharedList() = default;
  SharedList(std::vector<T> items) {  // implicit: a vector of records is one
    if (items.empty()) return;
    auto handles = std::make_shared<Handles>();
    handles->reserve(items.size());
    for (auto& item : items) handles->push_back(std::make_shared<T>(std::move(item)));
    handles_ = std::move(handles);
  }
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}

  std::size_t size() const { return handles_ ? handles_->size() : 0; }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return const_iterator(handles().begin()); }
  const_iterator end() const { return const_iterator(handles().end()); }
  const T& operator[](std::size_t index) const { return *handles()[index]; }
  const T& at(std::size_t index) const { return *handles().at(index); }
  const T& front() const { return *handles().front(); }
  const T& back() const { return *handles().back(); }
  std::vector<T> toVector() const { return {begin(), end()}; }
  // The elements `keep` answers true for, shared with this list rather than copied.
  template <class Predicate>
  SharedList filtered(Predicate keep) const {
    SharedList out;
    for (const Handle& handle : handles()) {
      if (keep(*handle)) out.editHandles().push_back(handle);
    }
    return out;
  }

  // Whether the element at `index` is the very element `other` holds at `otherIndex` (not merely
  // an equal one).
  bool sameElement(std::size_t index, const SharedList& other, std::size_t otherIndex) const {
    return handles()[index] == other.handles()[otherIndex];
  }
  // Whether both lists hold the very same elements in the same order.
  bool sameList(const SharedList& other) const { return handles_ == other.handles_ || (empty() && other.empty()); }

  // Changes. Every element is made as a changeable T and only handed out as const.
  T& edit(std::size_t index) {
    Handle& handle = editHandles()[index];
    if (!alone(handle)) handle = std::make_shared<T>(*handle);
    return const_cast<T&>(*handle);
  }
  void push_back(T item) { editHandles().push_back(std::make_shared<T>(std::move(item))); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    auto made = std::make_shared<T>(std::forward<Args>(args)...);
    T& item = *made;
    editHandles().push_back(std::move(made));
    return item;
  }
  void pop_back() { editHandles().pop_back(); }
  const_iterator erase(const_iterator position) {
    const auto index = position.at_ - handles().begin();
    auto& handles = editHandles();
    return const_iterator(handles.erase(handles.begin() + index));
  }
  const_iterator insert(const_iterator position, T item) {
    const auto index = position.at_ - handles().begin();
    auto& handles = editHandles();
    return const_iterator(handles.insert(handles.begin() + index, std::make_shared<T>(std::move(item))));
  }
  void reserve(std::size_t capacity) { editHandles().reserve(capacity); }
  void clear() { handles_.reset(); }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    if (a.sameList(b)) return true;
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!a.sameElement(i, b, i) && a[i] != b[i]) return false;
    }
    return true;
  }
  friend bool operator==(const SharedList& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  static const Handles& none() {
    static const Handles empty;
    return empty;
  }
  const Handles& handles() const { return handles_ ? *handles_ : none(); }

  // A count of one means no other copy can see it; the fence orders this thread's changes after
  // whatever the copies that were let go of read.
  template <class P>
  static bool alone(const std::shared_ptr<P>& pointer) {
    if (pointer.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }
  Handles& editHandles() {
    if (!handles_) {
      handles_ = std::make_shared<Handles>();
    } else if (!alone(handles_)) {
      handles_ = std::make_shared<Handles>(*handles_);
    }
    return *handles_;
  }

  std::shared_ptr<Handles> handles_;
};

}  // namespace kelvo
