// Judges and decodes any byte sequence as a rendezvous reply body, for every reply record. Checks
// that nothing throws, that the judgement agrees with a plain reading of the JSON (not JSON or not
// an object: "bad_reply"; "ok" true: accepted; else the string "error" or "unknown"), that decoding
// agrees with a reference reading of the required and optional keys, that every failure carries
// its text, that decoded records survive being written and read again, and that memory stays
// within a bounded multiple of the body.
#include <cstdio>
#include <cstdlib>

#include "HeapWatch.h"
#include "reachability/RendezvousRecords.h"

using namespace LH;
using namespace LH::Rendezvous;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "RendezvousReplyFuzz: %s\n", what);
    std::abort();
  }
}

const Json* present(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Ports are integers that fit 64 bits; 5.0 is not one.
std::optional<int64_t> integer(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u <= uint64_t(INT64_MAX) ? std::optional<int64_t>(int64_t(u)) : std::nullopt;
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// The reference reading of a poll reply's "requests".
std::optional<PollReply> referencePoll(const Json& reply) {
  const Json* requests = present(reply, "requests");
  if (!requests || !requests->is_array()) return std::nullopt;
  PollReply out;
  for (const Json& r : *requests) {
    if (!r.is_object()) return std::nullopt;
    const Json* id = present(r, "reqId");
    const Json* candidates = present(r, "candidates");
    const Json* observed = present(r, "observedIp");
    if (!id || !id->is_string() || !candidates || !candidates->is_array()) return std::nullopt;
    if (observed && !observed->is_string()) return std::nullopt;
    Request q{id->get<std::string>(), {}, observed ? std::optional(observed->get<std::string>()) : std::nullopt};
    for (const Json& c : *candidates) {
      if (!c.is_object()) return std::nullopt;
      const Json *kind = present(c, "kind"), *ip = present(c, "ip"), *port = present(c, "port");
      if (!kind || !kind->is_string() || !ip || !ip->is_string() || !port) return std::nullopt;
      auto number = integer(*port);
      if (!number) return std::nullopt;
      q.candidates.push_back({kind->get<std::string>(), ip->get<std::string>(), *number});
    }
    out.requests.push_back(std::move(q));
  }
  return out;
}

// The reference reading of relay credentials: four keys of their types.
std::optional<TurnCredentials> referenceTurn(const Json& reply) {
  TurnCredentials c;
  for (auto [key, field] : {std::pair{"username", &c.username}, {"credential", &c.credential}, {"host", &c.host}}) {
    const Json* v = present(reply, key);
    if (!v || !v->is_string()) return std::nullopt;
    *field = v->get<std::string>();
  }
  const Json* port = present(reply, "port");
  auto number = port ? integer(*port) : std::nullopt;
  if (!number) return std::nullopt;
  c.port = *number;
  return c;
}

template <class Record>
const Record* success(const Result<Record>& r) {
  return std::get_if<Record>(&r);
}

template <class Record>
void checkFailureText(const Result<Record>& r) {
  if (auto* f = std::get_if<Failure>(&r)) {
    check(!f->description.empty(), "a failure without text");
    if (f->code) check(f->description == errorDescription(*f->code), "a rendezvous error with another text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::variant<Json, Failure> judged;
  Result<Empty> empty;
  Result<RegisterReply> registered;
  Result<PollReply> poll;
  Result<TurnCredentials> turn;
  {
    HeapWatch::Scope heap;
    judged = judgeReply(body);
    empty = decodeReply<Empty>(body);
    registered = decodeReply<RegisterReply>(body);
    poll = decodeReply<PollReply>(body);
    turn = decodeReply<TurnCredentials>(body);
    // A document of small values costs a few dozen bytes per input byte; nothing grows beyond that.
    check(heap.peakBytes() <= int64_t(160 * size + 65536), "decoding held memory far beyond the body");
  }
  checkFailureText(empty);
  checkFailureText(registered);
  checkFailureText(poll);
  checkFailureText(turn);

  Json plain = Json::parse(body.begin(), body.end(), nullptr, false);
  if (plain.is_discarded() || !plain.is_object()) {
    auto* f = std::get_if<Failure>(&judged);
    check(f && f->code == std::string(badReply), "a body that is not a JSON object was not bad_reply");
    return 0;
  }
  auto ok = plain.find("ok");
  bool accepted = ok != plain.end() && ok->is_boolean() && ok->get<bool>();
  if (!accepted) {
    auto error = plain.find("error");
    std::string code = error != plain.end() && error->is_string() ? error->get<std::string>() : unknownError;
    for (const Failure* f : {std::get_if<Failure>(&judged), std::get_if<Failure>(&empty),
                             std::get_if<Failure>(&registered), std::get_if<Failure>(&poll),
                             std::get_if<Failure>(&turn)})
      check(f && f->code == code, "an error reply with another code");
    return 0;
  }
  check(std::holds_alternative<Json>(judged), "an accepted reply was refused");
  check(success(empty) != nullptr, "an accepted reply did not decode as Empty");

  // RegisterReply: "observedIp" absent, null or a string.
  const Json* observed = present(plain, "observedIp");
  bool registerDecodes = !observed || observed->is_string();
  check((success(registered) != nullptr) == registerDecodes, "RegisterReply disagrees with the reference");
  if (auto* r = success(registered)) {
    check(r->observedIp == (observed ? std::optional(observed->get<std::string>()) : std::nullopt),
          "RegisterReply's observedIp differs");
    Json again = r->toJson();
    again["ok"] = true;
    auto reread = decodeReply<RegisterReply>(again.dump());
    check(success(reread) && *success(reread) == *r, "RegisterReply did not survive writing and reading");
  } else {
    check(!std::get<Failure>(registered).code, "a decoding failure carried a rendezvous code");
  }

  auto reference = referencePoll(plain);
  check((success(poll) != nullptr) == reference.has_value(), "PollReply disagrees with the reference");
  if (auto* p = success(poll)) {
    check(*p == *reference, "PollReply's values differ from the reference");
    Json again = p->toJson();
    again["ok"] = true;
    auto reread = decodeReply<PollReply>(again.dump());
    check(success(reread) && *success(reread) == *p, "PollReply did not survive writing and reading");
  } else {
    check(!std::get<Failure>(poll).code, "a decoding failure carried a rendezvous code");
  }

  auto credentials = referenceTurn(plain);
  check((success(turn) != nullptr) == credentials.has_value(), "TurnCredentials disagree with the reference");
  if (auto* t = success(turn)) {
    check(*t == *credentials, "TurnCredentials' values differ from the reference");
    Json again = Json::parse(t->toJson().dump());
    again["ok"] = true;
    auto reread = decodeReply<TurnCredentials>(again.dump());
    check(success(reread) && *success(reread) == *t, "TurnCredentials did not survive writing and reading");
  } else {
    check(!std::get<Failure>(turn).code, "a decoding failure carried a rendezvous code");
  }
  return 0;
}
