/*
 * Assembles a Value from parser events on a stack of open containers. Opening one pushes a frame,
 * key() parks a key in it, and end() pops it and passes the finished container to put(), which
 * attaches it to its parent or makes it the root. Scalars take the same path through value().
 * After a failure, further events are refused.
 */
#include "foundation/ValueBuilder.h"

#include <algorithm>
#include <utility>

namespace tw::detail {

bool ValueBuilder::fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
  return false;
}

bool ValueBuilder::start(Value container, std::optional<std::size_t> declared) {
  if (!error_.empty()) return false;
  // The stack size is the depth before this push, so a limit of 32 admits 32 open containers and
  // refuses the next.
  if (stack_.size() >= limits_.maxDepth) return fail("nesting deeper than the limit");
  if (declared) {
    // Every element takes at least one byte, so a count above the input size cannot be honest.
    if (*declared > inputSize_) return fail("declared element count exceeds the input");
    // elements_ never exceeds maxElements, so this subtraction cannot wrap, while adding a huge
    // count first could.
    if (*declared > limits_.maxElements - elements_) return fail("more elements than the limit");
    elements_ += *declared;
    if (Array* a = container.ifArray()) {
      // A declared count is only a claim: reservations together stay within the input's own size,
      // and growth beyond that follows the elements that really arrive.
      const std::size_t affordable = reserveBudget_ / sizeof(Value);
      const std::size_t n = std::min(*declared, affordable);
      a->reserve(n);
      reserveBudget_ -= n * sizeof(Value);
    }
  }
  stack_.push_back(Frame{std::move(container), declared.has_value(), std::nullopt});
  return true;
}

bool ValueBuilder::startArray(std::optional<std::size_t> declared) { return start(Value(Array{}), declared); }

bool ValueBuilder::startMap(std::optional<std::size_t> declared) { return start(Value(Map{}), declared); }

bool ValueBuilder::end() {
  if (!error_.empty()) return false;
  if (stack_.empty()) return fail("malformed input");
  // The frame leaves the stack before put() runs, so that put() sees the parent on top.
  Frame done = std::move(stack_.back());
  stack_.pop_back();
  return put(std::move(done.container));
}

bool ValueBuilder::key(std::string k) {
  if (!error_.empty()) return false;
  // A key still waiting for its value means two keys in a row.
  if (stack_.empty() || !stack_.back().container.isMap() || stack_.back().key) return fail("malformed input");
  if (k.size() > limits_.maxStringLength) return fail("text longer than the limit");
  stack_.back().key = std::move(k);
  return true;
}

bool ValueBuilder::value(Value v) {
  if (!error_.empty()) return false;
  if (const std::string* s = v.ifString(); s && s->size() > limits_.maxStringLength) {
    return fail("text longer than the limit");
  }
  if (const Bytes* b = v.ifBytes(); b && b->size() > limits_.maxBytesLength) {
    return fail("binary block longer than the limit");
  }
  return put(std::move(v));
}

bool ValueBuilder::put(Value v) {
  if (stack_.empty()) {
    if (root_) return fail("malformed input");
    root_ = std::move(v);
    return true;
  }
  Frame& top = stack_.back();
  // Frames with a declared count were charged in start(); counting here too would charge them
  // twice.
  if (!top.counted) {
    if (elements_ >= limits_.maxElements) return fail("more elements than the limit");
    ++elements_;
  }
  if (Array* a = top.container.ifArray()) {
    a->push_back(std::move(v));
    return true;
  }
  if (!top.key) return fail("map key is not text");
  Map& m = *top.container.ifMap();
  // emplace() keeps an existing entry, so a duplicate shows up as a failed insertion instead of
  // replacing the earlier value.
  const bool inserted = m.emplace(std::move(*top.key), std::move(v)).second;
  // Moving the text out leaves the optional engaged; without the reset the next key() would fail.
  top.key.reset();
  if (!inserted) return fail("repeated map key");
  return true;
}

}  // namespace tw::detail
