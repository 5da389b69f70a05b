/*
 * Decodes the gateway's start-up answer into a CenterSpecificUpdateURL. The body is parsed as JSON
 * first, and only a parsed value goes to the field decoder, which fills the record through
 * pointers into decoded.answer and reports any problem in decoded.err.
 */
#include "updater/model/center_specific_update_url.h"

#include "updater/utilities/json_fields.h"

namespace updater::model {

DecodedCenterSpecificUpdateURL DecodeCenterSpecificUpdateURL(std::string_view body) {
  DecodedCenterSpecificUpdateURL decoded;
  auto parsed = utilities::ParseJson(body);
  // On a parse failure the answer is returned untouched: the flag false and every text empty.
  if (!parsed.err.ok()) {
    decoded.err = parsed.err;
    return decoded;
  }
  // The field bindings point into decoded.answer, so it is filled in place and must not move
  // before DecodeFields returns.
  CenterSpecificUpdateURL& a = decoded.answer;
  decoded.err = utilities::DecodeFields(
      parsed.value, "model.CenterSpecificUpdateURL",
      {utilities::BoolField("isSpecificURLRequired", &a.IsSpecificURLRequired),
       utilities::TextField("UPDATER_API_URL", &a.UPDATER_API_URL),
       utilities::TextField("UPDATER_BIN_URL", &a.UPDATER_BIN_URL),
       utilities::TextField("UPDATER_DIFF_URL", &a.UPDATER_DIFF_URL),
       utilities::TextField("UPDATE_STATUS_URL", &a.UPDATE_STATUS_URL),
       utilities::TextField("SB_UPDATE_URLs", &a.SB_UPDATE_URL),
       utilities::TextField("ZEL_LIVE_SB_UPDATE_URL", &a.ZEL_LIVE_SB_UPDATE_URL)});
  return decoded;
}

}  // namespace updater::model
