#include "updater/utilities/json_fields.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <sstream>
#include <system_error>

#include "platform/json_value_end.h"

namespace updater::utilities {
namespace {

// True when the JSON key `key` names the field `field` without regard to
// letter case. Besides ASCII letters, Unicode case folding maps two other
// characters onto ASCII ones: the Kelvin sign (U+212A) folds to "k" and the
// long s (U+017F) to "s"; a key written with them names the field too.
bool EqualFold(std::string_view field, std::string_view key) {
  auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  size_t k = 0;
  for (char f : field) {
    if (k >= key.size()) return false;
    char folded = key[k];
    size_t width = 1;
    if (key.compare(k, 3, "\xE2\x84\xAA") == 0) {
      folded = 'k';
      width = 3;
    } else if (key.compare(k, 2, "\xC5\xBF") == 0) {
      folded = 's';
      width = 2;
    }
    if (lower(f) != lower(folded)) return false;
    k += width;
  }
  return k == key.size();
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool DecodeBase64(std::string_view text, std::vector<uint8_t>* out) {
  out->clear();
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = Base64Value(c)) < 0) {
        return false;
      }
    }
    uint32_t bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out->push_back(static_cast<uint8_t>(bits >> 16));
    if (pad < 2) out->push_back(static_cast<uint8_t>(bits >> 8));
    if (pad < 1) out->push_back(static_cast<uint8_t>(bits));
  }
  return true;
}

// What no real answer comes near: objects and arrays nested this deep. The
// bound is judged on the text before a value is built, since building,
// copying and dropping a value walk its nesting on the stack.
constexpr size_t kDeepestNesting = 512;

// The length of the JSON number at the start of `text` (a run of the bytes
// a number can hold), and whether the run is a number by the JSON grammar.
struct NumberRun {
  size_t length = 0;
  bool valid = false;
};

NumberRun ReadNumberRun(std::string_view text) {
  auto in_run = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  NumberRun run;
  while (run.length < text.size() && in_run(text[run.length])) ++run.length;
  std::string_view n = text.substr(0, run.length);
  size_t at = 0;
  auto digits = [&] {
    size_t from = at;
    while (at < n.size() && n[at] >= '0' && n[at] <= '9') ++at;
    return at - from;
  };
  if (at < n.size() && n[at] == '-') ++at;
  size_t whole = at;
  if (digits() == 0 || (n[whole] == '0' && at - whole > 1)) return run;
  if (at < n.size() && n[at] == '.') {
    ++at;
    if (digits() == 0) return run;
  }
  if (at < n.size() && (n[at] == 'e' || n[at] == 'E')) {
    ++at;
    if (at < n.size() && (n[at] == '+' || n[at] == '-')) ++at;
    if (digits() == 0) return run;
  }
  run.valid = at == n.size();
  return run;
}

// Whether the JSON number `n` lies beyond the range of a double (the JSON
// parser refuses such a number wherever it stands); one too small for a
// double is read as zero and is no trouble.
bool BeyondDouble(std::string_view n) {
  double value = 0;
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range: too large when its first significant digit stands
  // before the decimal point, the exponent counted in.
  size_t at = n.starts_with('-') ? 1 : 0;
  int64_t magnitude = 0;
  bool significant = false;
  bool past_point = false;
  for (; at < n.size() && n[at] != 'e' && n[at] != 'E'; ++at) {
    if (n[at] == '.') {
      past_point = true;
      continue;
    }
    if (n[at] != '0') significant = true;
    if (!past_point && significant) ++magnitude;
    if (past_point && !significant) --magnitude;
  }
  if (!significant) return false;
  int64_t exponent = 0;
  bool negative = false;
  if (at < n.size()) {
    ++at;
    if (at < n.size() && (n[at] == '+' || n[at] == '-')) negative = n[at++] == '-';
    for (; at < n.size() && exponent < (int64_t{1} << 40); ++at)
      exponent = exponent * 10 + (n[at] - '0');
  }
  return magnitude + (negative ? -exponent : exponent) > 0;
}

// The outline of a JSON text: too deep, or where its numbers beyond the
// range of a double stand (offset and length).
struct Outline {
  Error err;
  std::vector<std::pair<size_t, size_t>> huge_numbers;
};

Outline ReadOutline(std::string_view text) {
  Outline outline;
  size_t depth = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    if (c == '"') {
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\') ++at;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > kDeepestNesting) {
        outline.err = Error("json: the value is nested deeper than " +
                            std::to_string(kDeepestNesting) + " levels");
        return outline;
      }
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      NumberRun run = ReadNumberRun(text.substr(at));
      if (run.valid && BeyondDouble(text.substr(at, run.length))) {
        outline.huge_numbers.emplace_back(at, run.length);
      }
      at += run.length - 1;
    }
  }
  return outline;
}

// `text` with each number beyond the range of a double written as 0 (and
// blanks to its length): a number still, so a field that takes no number
// keeps its type error, and a key that no field takes is passed over.
std::string WithoutHugeNumbers(std::string_view text, const Outline& outline) {
  std::string copy(text);
  for (auto [at, length] : outline.huge_numbers)
    copy.replace(at, length, "0" + std::string(length - 1, ' '));
  return copy;
}

}  // namespace

std::string JsonTypeWord(const JsonValue& value) {
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  if (value.is_null()) return "null";
  return "value";
}

JsonField TextField(std::string key, std::string* target) {
  return {std::move(key), "string", [target](const JsonValue& value) {
            if (!value.is_string()) return false;
            *target = value.get<std::string>();
            return true;
          }};
}

JsonField BoolField(std::string key, bool* target) {
  return {std::move(key), "bool", [target](const JsonValue& value) {
            if (!value.is_boolean()) return false;
            *target = value.get<bool>();
            return true;
          }};
}

JsonField Base64Field(std::string key, std::vector<uint8_t>* target) {
  return {std::move(key), "[]uint8", [target](const JsonValue& value) {
            if (!value.is_string()) return false;
            std::vector<uint8_t> bytes;
            if (!DecodeBase64(value.get_ref<const std::string&>(), &bytes)) return false;
            *target = std::move(bytes);
            return true;
          }};
}

ParsedJson ParseJson(std::string_view text) {
  ParsedJson parsed;
  // The JSON parser skips a UTF-8 byte-order mark on its own, but it is no
  // white space: a body that starts with one is not a JSON value.
  if (text.starts_with("\xEF\xBB\xBF")) {
    parsed.value = nullptr;
    parsed.err = Error("invalid JSON input");
    return parsed;
  }
  Outline outline = ReadOutline(text);
  if (!outline.err.ok()) {
    parsed.err = outline.err;
    return parsed;
  }
  std::string passed_over;
  if (!outline.huge_numbers.empty()) text = passed_over = WithoutHugeNumbers(text, outline);
  parsed.value = JsonValue::parse(text, nullptr, false);
  if (parsed.value.is_discarded()) {
    parsed.value = nullptr;
    parsed.err = Error(text.find_first_not_of(" \t\r\n") == std::string_view::npos
                           ? "unexpected end of JSON input"
                           : "invalid JSON input");
  }
  return parsed;
}

ParsedJson ParseFirstJson(std::istream& in) {
  ParsedJson parsed;
  in >> std::ws;
  if (in.peek() == std::char_traits<char>::eof()) {
    parsed.err = Error("unexpected end of JSON input");
    return parsed;
  }
  // The first value's bytes, and not one byte past what the parser would
  // read of them, so that the value is judged as a whole before it is built.
  std::string kept;
  platform::JsonValueEnd end;
  std::streambuf* source = in.rdbuf();
  while (!end.done()) {
    int next = source->sbumpc();
    if (next == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      break;
    }
    char byte = static_cast<char>(next);
    end.Feed(std::string_view(&byte, 1));
    kept += byte;
  }
  Outline outline = ReadOutline(kept);
  if (!outline.err.ok()) {
    parsed.err = outline.err;
    return parsed;
  }
  if (!outline.huge_numbers.empty()) kept = WithoutHugeNumbers(kept, outline);
  std::istringstream value_in(std::move(kept));
  try {
    // The stream form of the parser stops after the first value.
    value_in >> parsed.value;
  } catch (const nlohmann::json::exception&) {
    parsed.value = nullptr;
    // A value cut off by the end of the input has read the stream to its end.
    parsed.err = Error(value_in.eof() ? "unexpected end of JSON input" : "invalid JSON input");
  }
  return parsed;
}

Error DecodeFields(const JsonValue& object, std::string_view record_name,
                   const std::vector<JsonField>& fields) {
  if (object.is_null()) return Error();
  if (!object.is_object()) {
    return Error("json: cannot unmarshal " + JsonTypeWord(object) + " into value of type " +
                 std::string(record_name));
  }
  Error first;
  for (const auto& [key, value] : object.items()) {
    const JsonField* field = nullptr;
    for (const JsonField& candidate : fields) {
      if (candidate.key == key) {
        field = &candidate;
        break;
      }
    }
    if (field == nullptr) {
      for (const JsonField& candidate : fields) {
        if (EqualFold(candidate.key, key)) {
          field = &candidate;
          break;
        }
      }
    }
    if (field == nullptr || value.is_null()) continue;
    if (!field->store(value) && first.ok()) {
      first = Error("json: cannot unmarshal " + JsonTypeWord(value) + " into field " +
                    std::string(record_name) + "." + field->key + " of type " + field->type_name);
    }
  }
  return first;
}

}  // namespace updater::utilities
