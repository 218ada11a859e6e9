#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/Settings.h"
#include "reachability/StunCodec.h"
#include "records/Records.h"

// The rendezvous server's request and reply forms, free of HTTP.
namespace LH::Rendezvous {

// Reply records: the record's fields are keys of the reply object beside "ok"; other keys are ignored.
// toJson writes a record as its reply keys (an absent optional left out).
struct Empty {
  bool operator==(const Empty&) const = default;
  Json toJson() const { return Json::object(); }
};

struct RegisterReply {
  std::optional<std::string> observedIp;
  bool operator==(const RegisterReply&) const = default;
  Json toJson() const;
};

// One connect request of a client.
struct Request {
  std::string reqId;
  std::vector<Candidate> candidates;
  std::optional<std::string> observedIp;
  bool operator==(const Request&) const = default;
  Json toJson() const;
};

struct PollReply {
  std::vector<Request> requests;
  bool operator==(const PollReply&) const = default;
  Json toJson() const;
};

// The text shown for a rendezvous error code (codes compared as exact texts); a code longer than
// maxShownCodeBytes is shown cut.
inline constexpr size_t maxShownCodeBytes = 200;
std::string errorDescription(std::string_view code);

// A failed post. A rendezvous error carries its code; the JSON writer's refusal of a body and a
// reply whose record does not decode carry none, only the text shown for them.
struct Failure {
  std::optional<std::string> code;
  std::string description;

  static Failure rendezvous(std::string code);
  static Failure encoding(std::string detail);
  static Failure decoding(std::string path);
  bool operator==(const Failure&) const = default;
};

template <class Record>
using Result = std::variant<Record, Failure>;

// The host's own codes.
inline constexpr const char* badURL = "bad_url";
inline constexpr const char* network = "network";
inline constexpr const char* badReply = "bad_reply";
inline constexpr const char* unknownError = "unknown";

// The body as compact JSON, or the writer's refusal (a text that is not UTF-8, a number that is
// not finite, a top level that is not an object).
std::variant<std::string, Failure> encodeBody(const Json& body);

// Judges a reply body by itself, whatever the HTTP status: the whole object when its "ok" is
// true, else the failure ("bad_reply", the server's "error", or "unknown"). A body that nests
// deeper than maxOutsideJsonDepth is a bad reply.
std::variant<Json, Failure> judgeReply(std::string_view body);

// Decodes an accepted reply object as a record; a missing or mistyped field fails the whole reply.
Result<Empty> decodeEmpty(const Json& reply);
Result<RegisterReply> decodeRegisterReply(const Json& reply);
Result<PollReply> decodePollReply(const Json& reply);
Result<TurnCredentials> decodeTurnCredentials(const Json& reply);

template <class Record>
Result<Record> decodeRecord(const Json& reply);
template <>
inline Result<Empty> decodeRecord<Empty>(const Json& reply) { return decodeEmpty(reply); }
template <>
inline Result<RegisterReply> decodeRecord<RegisterReply>(const Json& reply) { return decodeRegisterReply(reply); }
template <>
inline Result<PollReply> decodeRecord<PollReply>(const Json& reply) { return decodePollReply(reply); }
template <>
inline Result<TurnCredentials> decodeRecord<TurnCredentials>(const Json& reply) { return decodeTurnCredentials(reply); }

// judgeReply, then decodeRecord.
template <class Record>
Result<Record> decodeReply(std::string_view body) {
  auto judged = judgeReply(body);
  if (auto* failure = std::get_if<Failure>(&judged)) return *failure;
  return decodeRecord<Record>(std::get<Json>(judged));
}

// Candidates as the request's list of objects, in order.
Json candidateDicts(const std::vector<Candidate>& candidates);

}  // namespace LH::Rendezvous
