// The rate floor (platform/rate_floor.h) on a libcurl transfer: for the
// clients in platform/ only.
#pragma once

#include <curl/curl.h>

#include "platform/rate_floor.h"

namespace platform {

inline int RateFloorProgress(void* watch, curl_off_t, curl_off_t received, curl_off_t,
                             curl_off_t sent) {
  // Non-zero ends the transfer.
  return static_cast<RateFloorWatch*>(watch)->KeepsNow(static_cast<uint64_t>(received + sent)) ? 0
                                                                                               : 1;
}

// Holds the transfer on `handle` to `watch`'s floor, both ways counted; once
// it falls below, the transfer ends and watch->ended() is true.
inline void WatchRateFloor(CURL* handle, RateFloorWatch* watch) {
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &RateFloorProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, watch);
}

}  // namespace platform
