/*
 * Measures how deeply JSON arrays and objects nest with a SAX pass that builds no values, and
 * parses the text fully only when it passes. DepthCheck accepts every scalar event and counts
 * depth as arrays and objects open and close. A false return stops sax_parse.
 */
#include "base/JsonLimits.h"

#include <string>

namespace LH {
namespace {

// Follows the parse and stops it at the first array or object that opens past the limit.
class DepthCheck : public nlohmann::json_sax<Json> {
 public:
  explicit DepthCheck(size_t limit) : limit_(limit) {}
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool key(string_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  // Malformed text also stops the pass, so it fails the check just like text nested too deep.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // "[[1]]" with a limit of 1: the second '[' brings depth to 2, which exceeds 1, so parsing
  // stops.
  bool enter() { return ++depth_ <= limit_; }
  bool leave() {
    --depth_;
    return true;
  }
  const size_t limit_;
  size_t depth_ = 0;
};

}  // namespace

bool jsonNestsWithin(std::string_view text, size_t maxDepth) {
  DepthCheck check(maxDepth);
  return Json::sax_parse(text.begin(), text.end(), &check);
}

Json parseOutsideJson(std::string_view text, size_t maxDepth) {
  if (!jsonNestsWithin(text, maxDepth)) return Json(Json::value_t::discarded);
  // With exceptions turned off, text that is not JSON yields a discarded value instead of
  // throwing.
  return Json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace LH
