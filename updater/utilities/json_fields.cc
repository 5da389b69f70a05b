#include "updater/utilities/json_fields.h"

#include <cctype>

namespace updater::utilities {
namespace {

// True when the JSON key `key` names the field `field` without regard to
// letter case. Besides ASCII letters, Unicode case folding maps two other
// characters onto ASCII ones: the Kelvin sign (U+212A) folds to "k" and the
// long s (U+017F) to "s"; a key written with them names the field too.
bool EqualFold(std::string_view field, std::string_view key) {
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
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
  try {
    // The stream form of the parser stops after the first value.
    in >> parsed.value;
  } catch (const nlohmann::json::exception&) {
    parsed.value = nullptr;
    // A value cut off by the end of the input has read the stream to its end.
    parsed.err = Error(in.eof() ? "unexpected end of JSON input" : "invalid JSON input");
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
