/*
 * Trims the log file's leading lines stamped before a cutoff. trimLogBefore posts the work to the
 * log's serial queue, so reading, trimming and rewriting never interleave with an append on that
 * queue. It reads the whole file, walks lines from the top while each opens with a UTC stamp older
 * than the cutoff, and writes what remains back atomically with mode 0600. A file that cannot be
 * read or fails Unicode::isValid is left as it is.
 */
#include "app/LogTrim.h"

#include <cctype>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string_view>

#include "base/Log.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "base/Unicode.h"

namespace LH {
namespace {

// "2026-01-31T09:15:00Z" and nothing else.
std::optional<double> parseLogStamp(std::string_view s) {
  // The caller passes at most the first 20 characters, so only a line shorter than a stamp fails
  // here.
  if (s.size() < 20) return std::nullopt;
  const char* pattern = "dddd-dd-ddTdd:dd:ddZ";
  for (size_t i = 0; i < 20; ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(s[i]));
    if (pattern[i] == 'd' ? !digit : s[i] != pattern[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) { return std::stoi(std::string(s.substr(at, len))); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // A seconds value of 60 is accepted for a leap second.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  int day = tm.tm_mday, month = tm.tm_mon;
  // timegm reads the fields as UTC and normalises them in place: 2026-02-31 comes back as 3 March,
  // so a changed day or month shows the date did not exist.
  time_t t = timegm(&tm);
  if (tm.tm_mday != day || tm.tm_mon != month) return std::nullopt;  // 31 February and the like
  return double(t);
}

}  // namespace

std::optional<std::string> readWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end sets eof and fail, which are expected; only bad marks a read error.
  if (in.bad()) return std::nullopt;
  return data;
}

void trimLogBefore(double cutoff) {
  Log::queue().post([file = Log::file(), cutoff] {
    auto text = readWhole(file);
    if (!text || !Unicode::isValid(*text)) return;
    size_t start = 0, dropped = 0;
    // Only leading lines go: trimming stops at the first line that has no stamp or a newer one.
    while (true) {
      size_t end = text->find('\n', start);
      // A last line without a newline runs to the end of the text.
      std::string_view line = std::string_view(*text).substr(start, end == std::string::npos ? std::string::npos : end - start);
      auto stamp = parseLogStamp(line.substr(0, 20));
      // The comparison is strict: a line stamped exactly at the cutoff is kept.
      if (!stamp || !(*stamp < cutoff)) break;
      ++dropped;
      if (end == std::string::npos) {
        // Every line was dropped, so the rewrite leaves an empty file.
        start = text->size();
        break;
      }
      start = end + 1;
    }
    // Nothing older than the cutoff at the top means no rewrite at all.
    if (dropped == 0) return;
    std::string rest = text->substr(start);
    Paths::writeAtomically(file, rest.data(), rest.size(), 0600);
  });
}

}  // namespace LH
