// The reading rules that every JSON answer and manifest of the system follows:
//
//  - an object key is matched to a record field exactly or, failing that,
//    without regard to letter case; keys that name no field are ignored;
//  - a missing key or a null value leaves its field as it was (empty);
//  - a value of the wrong JSON type leaves that field as it was; the other
//    fields are still decoded and the first such error is returned.
//
// Callers that need the whole answer to decode treat any error as failure;
// the artifact manifest keeps what did decode. Nothing here throws.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plinthkit/error.h"

namespace updater::utilities {

using plinthkit::Error;

// One field of a record: its JSON key and how a value is stored into it.
// `store` returns false when the value has the wrong JSON type.
struct JsonField {
  std::string key;
  std::string type_name;  // for error texts: "string", "bool"
  std::function<bool(const nlohmann::json& value)> store;
};

JsonField TextField(std::string key, std::string* target);
JsonField BoolField(std::string key, bool* target);
// A text holding standard Base64, stored as its bytes.
JsonField Base64Field(std::string key, std::vector<uint8_t>* target);

// Parses exactly one JSON value (white space around it allowed).
struct ParsedJson {
  nlohmann::json value;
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
Error DecodeFields(const nlohmann::json& object, std::string_view record_name,
                   const std::vector<JsonField>& fields);

// The JSON type word of a value, as error texts use it ("string", "number", ...).
std::string JsonTypeWord(const nlohmann::json& value);

}  // namespace updater::utilities
