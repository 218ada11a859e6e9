#pragma once
#include <string>
#include <vector>

namespace LHTest {

// `post URL BODY RECORD [--ca FILE]`: posts the JSON object BODY to URL, decodes the reply as
// RECORD ("empty", "register", "poll" or "turn") and prints one JSON line: the record's keys, or
// {"code", "text"} on failure (code null when the failure is not a rendezvous error, or on misuse).
// --ca trusts that PEM file's CAs instead of the system's. Returns the exit status: 0, 1 on
// failure, 2 on misuse.
int reachPost(const std::vector<std::string>& args);

}  // namespace LHTest
