#include "reachability/RendezvousRecords.h"

#include <cmath>
#include <limits>

#include "base/JsonLimits.h"
#include "base/Unicode.h"

namespace LH::Rendezvous {

std::string errorDescription(std::string_view code) {
  if (code == "bad_key" || code == "bad_secret") return "待ち合わせサーバーで認証できません（ペアリングをやり直してください）";
  if (code == "unknown_host") return "待ち合わせサーバーにこの PC が登録されていません";
  if (code == network) return "待ち合わせサーバーにつながりません";
  // The server's code is shown as it came, but never at any length it likes.
  std::string shown = Unicode::truncateBytes(code, maxShownCodeBytes);
  return "待ち合わせサーバーのエラー（" + shown + (shown.size() < code.size() ? "…" : "") + "）";
}

Failure Failure::rendezvous(std::string code) {
  std::string text = errorDescription(code);
  return Failure{std::move(code), std::move(text)};
}

Failure Failure::encoding(std::string detail) {
  return Failure{std::nullopt, "送信する内容を JSON にできません（" + detail + "）"};
}

Failure Failure::decoding(std::string path) {
  return Failure{std::nullopt, "待ち合わせサーバーの応答を読み取れません（" + path + "）"};
}

namespace {

// Floats are refused as JSON would write them as null; the walk's depth is the caller's own body.
std::optional<std::string> unwritable(const Json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return std::string("有限でない数値");
  if (value.is_structured())
    for (const auto& item : value)
      if (auto why = unwritable(item)) return why;
  return std::nullopt;
}

}  // namespace

std::variant<std::string, Failure> encodeBody(const Json& body) {
  if (!body.is_object()) return Failure::encoding("オブジェクトではありません");
  if (auto why = unwritable(body)) return Failure::encoding(*why);
  try {
    return body.dump();
  } catch (const Json::exception&) {
    // The only refusal of dump() with the strict handler: a key or text that is not UTF-8.
    return Failure::encoding("UTF-8 ではない文字列");
  }
}

std::variant<Json, Failure> judgeReply(std::string_view body) {
  // Nesting past any record's own depth is refused before a value is built.
  Json reply = parseOutsideJson(body);
  if (reply.is_discarded() || !reply.is_object()) return Failure::rendezvous(badReply);
  auto ok = reply.find("ok");
  if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return reply;
  auto error = reply.find("error");
  if (error != reply.end() && error->is_string()) return Failure::rendezvous(error->get<std::string>());
  return Failure::rendezvous(unknownError);
}

namespace {

// Standard decoding: a required field may be neither missing nor null; an optional one may be either.
const Json* field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// An integer that fits 64 bits, as the shared records read ports (5.0 is not one).
std::optional<int64_t> integer(const Json& v) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// Each reader returns the path of the first field that does not decode, or nothing.
using Error = std::optional<std::string>;

Error text(const Json& object, const char* key, const std::string& at, std::string& out) {
  const Json* v = field(object, key);
  if (!v || !v->is_string()) return at + key;
  out = v->get<std::string>();
  return std::nullopt;
}

Error optionalText(const Json& object, const char* key, const std::string& at, std::optional<std::string>& out) {
  const Json* v = field(object, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) return at + key;
  out = v->get<std::string>();
  return std::nullopt;
}

std::string indexed(const std::string& at, const char* key, size_t i) {
  return at + key + "[" + std::to_string(i) + "]";
}

Error candidate(const Json& v, const std::string& at, Candidate& out) {
  if (!v.is_object()) return at;
  std::string dot = at + ".";
  if (auto e = text(v, "kind", dot, out.kind)) return e;
  if (auto e = text(v, "ip", dot, out.ip)) return e;
  const Json* port = field(v, "port");
  auto value = port ? integer(*port) : std::nullopt;
  if (!value) return dot + "port";
  out.port = *value;
  return std::nullopt;
}

Error request(const Json& v, const std::string& at, Request& out) {
  if (!v.is_object()) return at;
  std::string dot = at + ".";
  if (auto e = text(v, "reqId", dot, out.reqId)) return e;
  const Json* list = field(v, "candidates");
  if (!list || !list->is_array()) return dot + "candidates";
  out.candidates.resize(list->size());
  for (size_t i = 0; i < list->size(); ++i)
    if (auto e = candidate((*list)[i], indexed(dot, "candidates", i), out.candidates[i])) return e;
  return optionalText(v, "observedIp", dot, out.observedIp);
}

}  // namespace

Result<Empty> decodeEmpty(const Json& reply) {
  if (!reply.is_object()) return Failure::decoding("応答");
  return Empty{};
}

Result<RegisterReply> decodeRegisterReply(const Json& reply) {
  if (!reply.is_object()) return Failure::decoding("応答");
  RegisterReply out;
  if (auto e = optionalText(reply, "observedIp", "", out.observedIp)) return Failure::decoding(*e);
  return out;
}

Result<PollReply> decodePollReply(const Json& reply) {
  if (!reply.is_object()) return Failure::decoding("応答");
  const Json* list = field(reply, "requests");
  if (!list || !list->is_array()) return Failure::decoding("requests");
  PollReply out;
  out.requests.resize(list->size());
  for (size_t i = 0; i < list->size(); ++i)
    if (auto e = request((*list)[i], indexed("", "requests", i), out.requests[i])) return Failure::decoding(*e);
  return out;
}

Result<TurnCredentials> decodeTurnCredentials(const Json& reply) {
  std::string error;
  if (auto credentials = TurnCredentials::fromJson(reply, &error)) return *credentials;
  // The reader's error names the key in quotes, never a value.
  size_t open = error.find('"'), close = open == std::string::npos ? open : error.find('"', open + 1);
  return Failure::decoding(close == std::string::npos ? "応答" : error.substr(open + 1, close - open - 1));
}

Json RegisterReply::toJson() const {
  Json j = Json::object();
  if (observedIp) j["observedIp"] = *observedIp;
  return j;
}

Json Request::toJson() const {
  Json j{{"reqId", reqId}, {"candidates", candidateDicts(candidates)}};
  if (observedIp) j["observedIp"] = *observedIp;
  return j;
}

Json PollReply::toJson() const {
  Json list = Json::array();
  for (const auto& r : requests) list.push_back(r.toJson());
  return Json{{"requests", std::move(list)}};
}

Json candidateDicts(const std::vector<Candidate>& candidates) {
  Json list = Json::array();
  for (const auto& c : candidates) list.push_back(c.toJson());
  return list;
}

}  // namespace LH::Rendezvous
