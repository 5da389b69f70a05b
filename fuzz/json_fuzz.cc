// The JSON readers of network answers: one value whole (the update info and
// the gateway's answer), the first value of a stream (the secure-browser
// manifest), and the field decoding that every record reader shares.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "updater/utilities/json_fields.h"

namespace {

void Decode(const decltype(updater::utilities::ParsedJson::value)& value) {
  using namespace updater::utilities;
  std::string version, hash, parent;
  bool flag = false;
  std::vector<uint8_t> digest;
  (void)DecodeFields(value, "Fuzz",
                     {TextField("version", &version), TextField("hash", &hash),
                      TextField("localParentPath", &parent), BoolField("flag", &flag),
                      Base64Field("Sha256", &digest)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace updater::utilities;
  std::string text(reinterpret_cast<const char*>(data), size);
  ParsedJson whole = ParseJson(text);
  if (whole.err.ok()) Decode(whole.value);
  std::istringstream in(text);
  ParsedJson first = ParseFirstJson(in);
  if (first.err.ok()) Decode(first.value);
  return 0;
}
