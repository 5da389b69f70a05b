// Finds where the first JSON value of a stream of bytes ends, piece by piece
// as the bytes arrive, so that a reader of network answers can stop reading
// there instead of waiting for (or keeping) whatever the peer sends after it.
//
// It does not parse: it follows the value's outline (white space before it,
// strings with their escapes, the nesting of objects and arrays, the letters
// of a literal or number) and leaves every judgement of form to the JSON
// parser that reads the kept bytes. It never stops before the parser could
// reach its verdict: a byte that cannot begin or go on with a value is kept
// and ends the reading, so the parser sees why the value is wrong; a number
// is known to be complete only from the byte after it, which is kept too.
//
// With `Rest::kBlanks` the reading goes on after the value as long as only
// blanks follow; the first other byte is kept and ends it, so that a reader
// of exactly one value finds the text after it. A stream that ends earlier
// simply ends: the bytes seen so far are all kept.
//
// An object belongs to one reader at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

class JsonValueEnd {
 public:
  enum class Rest { kIgnored, kBlanks };

  explicit JsonValueEnd(Rest rest = Rest::kIgnored) : rest_(rest) {}

  // Looks at the next piece of the stream and returns how many of its bytes
  // are kept: all of them until the reading is done, then 0.
  size_t Feed(std::string_view piece);

  // True once the reading has come to its end.
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kLead, kNested, kString, kEscape, kWord, kNumber, kAfter, kDone };

  // Takes one byte; false when it is the last one kept.
  bool Take(unsigned char c);
  // The value has just ended (its last byte kept).
  bool ValueEnded();

  Rest rest_;
  State state_ = State::kLead;
  uint64_t depth_ = 0;     // open objects and arrays
  std::string_view word_;  // the literal being spelt out
  size_t word_at_ = 0;     // letters of it seen
};

}  // namespace platform
