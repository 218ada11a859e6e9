#pragma once
#include <string>
#include <string_view>

#include "base/Log.h"
#include "base/Unicode.h"

namespace LH {

// Text from the rendezvous server or a connecting client as one log line holds it: control
// characters escaped, so it cannot forge lines, and cut to a few hundred bytes, so it cannot
// grow the log at the sender's pace.
inline constexpr size_t maxPeerTextBytes = 300;

inline std::string peerText(std::string_view text, size_t maxBytes = maxPeerTextBytes) {
  std::string cut = Unicode::truncateBytes(text, maxBytes);
  bool shortened = cut.size() < text.size();
  return escaped(cut) + (shortened ? "…" : "");
}

}  // namespace LH
