#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/MainThread.h"
#include "platform/NetworkWatch.h"
#include "reachability/RendezvousRecords.h"

// Exchanges with the rendezvous server: one JSON object POSTed over HTTPS, one JSON object back.
namespace LH::Rendezvous {

// A post under way. cancel() ends it promptly with "network"; the completion still runs, once.
class Call {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};
using CallRef = std::shared_ptr<Call>;

// Where a request goes: https anywhere, plain http only to a loopback host, no user name or
// password. Anything else is "bad_url" and nothing is sent.
bool isAllowedURL(const std::string& url);

namespace detail {
// Sends the body and hands the judged reply (or the failure) to `judged`, exactly once, on the
// session's thread; a refused URL or body is handed over before start returns.
CallRef start(const std::string& url, const Json& body, std::function<void(std::variant<Json, Failure>)> judged);
}  // namespace detail

// Posts `body` to `url` and decodes the reply as Record (Empty, RegisterReply, PollReply or
// TurnCredentials). `done` runs exactly once, on the main thread, never inside this call. Callable
// from any thread; calls may overlap and share one session (connections kept, no cookies,
// redirects not followed), whose own thread carries every transfer.
template <class Record>
CallRef post(const std::string& url, const Json& body, std::function<void(Result<Record>)> done) {
  return detail::start(url, body, [done = std::move(done)](std::variant<Json, Failure> judged) mutable {
    Result<Record> result = std::holds_alternative<Failure>(judged)
                                ? Result<Record>(std::get<Failure>(std::move(judged)))
                                : decodeRecord<Record>(std::get<Json>(judged));
    MainThread::shared().post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  });
}

// How long a request may wait: for data (connecting included), and in all.
struct Limits {
  std::chrono::milliseconds idle{30'000};
  std::chrono::milliseconds total{60'000};
};
// Tests shorten the limits; they apply to requests started afterwards.
void setLimits(Limits limits);
Limits limits();

// Link and address changes that `network` tells end at once every request whose path went
// away (without a watch only the limits end it). Replaces the watch set before.
void watchNetwork(const std::shared_ptr<NetworkWatch>& network);

// Tests only: trust the CAs of this PEM file instead of the system's. When unset (empty), the
// setting "rendezvousCAFile" may name one; otherwise the system's store decides.
void setCAFile(std::string path);
inline constexpr const char* caFileSetting = "rendezvousCAFile";

// A reply body beyond this ends the transfer with "bad_reply".
inline constexpr size_t maxReplyBytes = 1 << 20;

}  // namespace LH::Rendezvous
