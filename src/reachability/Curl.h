#pragma once
#include <curl/curl.h>

#include <mutex>

namespace LH {

// libcurl's global set-up, once per process, before any other call into it.
inline void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace LH
