/*
 * Finds where a stream's first JSON value ends. Feed passes each byte to Take, a state machine
 * over blanks, nesting depth, strings, escapes, literals and numbers, and stops at the first byte
 * Take refuses, keeping that byte. ValueEnded either makes a value's last byte end the reading or,
 * with Rest::kBlanks, moves to kAfter, which accepts only blanks.
 */
#include "platform/json_value_end.h"

namespace platform {
namespace {

bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool InNumber(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

size_t JsonValueEnd::Feed(std::string_view piece) {
  // Once done, every later piece is refused whole.
  if (state_ == State::kDone) return 0;
  for (size_t i = 0; i < piece.size(); ++i) {
    if (!Take(static_cast<unsigned char>(piece[i]))) {
      state_ = State::kDone;
      // The refused byte is kept: in "true false" the e at index 3 ends the literal, so 4 bytes
      // are kept.
      return i + 1;
    }
  }
  return piece.size();
}

bool JsonValueEnd::ValueEnded() {
  if (rest_ == Rest::kIgnored) return false;
  state_ = State::kAfter;
  return true;
}

bool JsonValueEnd::Take(unsigned char c) {
  switch (state_) {
    case State::kLead:
      // A byte-order mark's bytes are left to the parser's judgement.
      if (IsBlank(c) || c == 0xEF || c == 0xBB || c == 0xBF) return true;
      if (c == '{' || c == '[') {
        depth_ = 1;
        state_ = State::kNested;
        return true;
      }
      if (c == '"') {
        // depth_ is still 0 here, which tells kString that this string is the whole value.
        state_ = State::kString;
        return true;
      }
      if (c == 't' || c == 'f' || c == 'n') {
        word_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
        // The first letter has already matched, so checking resumes at word_[1].
        word_at_ = 1;
        state_ = State::kWord;
        return true;
      }
      if (c == '-' || (c >= '0' && c <= '9')) {
        state_ = State::kNumber;
        return true;
      }
      return false;  // no value begins so
    case State::kNested:
      if (c == '"') {
        state_ = State::kString;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        if (--depth_ == 0) return ValueEnded();
      }
      return true;
    case State::kString:
      if (c == '\\') {
        state_ = State::kEscape;
      } else if (c == '"') {
        // Inside objects and arrays depth_ is above 0, so the closing quote returns to kNested and
        // brackets within strings, as in "}", are never counted.
        if (depth_ == 0) return ValueEnded();
        state_ = State::kNested;
      }
      return true;
    case State::kEscape:
      state_ = State::kString;
      return true;
    case State::kWord:
      if (c != static_cast<unsigned char>(word_[word_at_])) return false;
      if (++word_at_ == word_.size()) return ValueEnded();
      return true;
    case State::kNumber:
      if (InNumber(c)) return true;
      // This byte shows the number complete; it is kept either way.
      if (rest_ == Rest::kIgnored) return false;
      // With kBlanks a blank keeps the reading going; any other byte, as the x of "12x", is kept
      // and ends it.
      state_ = State::kAfter;
      return IsBlank(c);
    case State::kAfter:
      return IsBlank(c);
    case State::kDone:
      return false;
  }
  return false;
}

}  // namespace platform
