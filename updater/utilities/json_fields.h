// The reading rules that every JSON answer and manifest of the system follows:
//
//  - an object key is matched to a record field exactly or, failing that,
//    without regard to letter case; keys that name no field are ignored;
//  - a missing key or a null value leaves its field as it was (empty);
//  - a value of the wrong JSON type leaves that field as it was; the other
//    fields are still decoded and the first such error is returned.
//
// The members of an object are taken in the order of the document, each one
// as it stands: of two members that name the same field the later one is
// kept, and the first wrong type in the document is the error reported.
//
// Callers that need the whole answer to decode treat any error as failure;
// the artifact manifest keeps what did decode. Nothing here throws.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "plinthkit/error.h"

namespace updater::utilities {

using plinthkit::Error;

// The members of an object exactly as the document gives them: in its
// order, and a key that comes twice kept twice. The JSON parser stores each
// member it reads through operator[], which here always adds one.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct DocumentMembers : nlohmann::ordered_map<Key, T, IgnoredLess, Allocator> {
  using nlohmann::ordered_map<Key, T, IgnoredLess, Allocator>::ordered_map;
  T& operator[](const Key& key) {
    this->emplace_back(key, T());
    return this->back().second;
  }
};

// A parsed JSON value whose objects keep their members as written.
using JsonValue = nlohmann::basic_json<DocumentMembers>;

// One field of a record: its JSON key and how a value is stored into it.
// `store` returns false when the value has the wrong JSON type.
struct JsonField {
  std::string key;
  std::string type_name;  // for error texts: "string", "bool"
  std::function<bool(const JsonValue& value)> store;
};

JsonField TextField(std::string key, std::string* target);
JsonField BoolField(std::string key, bool* target);
// A text holding standard Base64, stored as its bytes.
JsonField Base64Field(std::string key, std::vector<uint8_t>* target);

// Parses exactly one JSON value (white space around it allowed).
struct ParsedJson {
  JsonValue value;
  Error err;
};
ParsedJson ParseJson(std::string_view text);

// Parses the first JSON value read from `in` (white space before it allowed);
// whatever follows that value is not read. For answers of which only the
// first value counts.
ParsedJson ParseFirstJson(std::istream& in);

// Decodes the members of `object` into `fields` by the rules above.
// `record_name` names the record in error texts. A value that is not an object
// (null excepted) decodes nothing and gives an error.
Error DecodeFields(const JsonValue& object, std::string_view record_name,
                   const std::vector<JsonField>& fields);

// The JSON type word of a value, as error texts use it ("string", "number", ...).
std::string JsonTypeWord(const JsonValue& value);

}  // namespace updater::utilities
