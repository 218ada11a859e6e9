#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace LH {

class SerialQueue;

// The program's one log: "<UTC time, 20 characters> <message>\n", appended to host.log on the
// "log" queue and echoed to standard error at once while LH_DEBUG is present.
void hostLog(std::string_view message);

// The 20-character stamp, e.g. "2026-12-17T04:48:16Z", for a time in seconds since 1970.
std::string logTimestamp(double unixSeconds);

// Text from a peer, with control characters written as \n, \t or \xHH so it cannot forge lines.
std::string escaped(std::string_view text);

namespace Log {
// $XDG_STATE_HOME/Lumenhaven/host.log unless overridden.
std::filesystem::path file();
// Points the log elsewhere (tests); takes effect for the next append.
void setFile(std::filesystem::path file);
// The "log" queue, for work that must not race the appends (trimming at start).
SerialQueue& queue();
// Waits until every line handed over so far has been written.
void flush();
}  // namespace Log

}  // namespace LH
