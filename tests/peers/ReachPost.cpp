#include "ReachPost.h"

#include <cstdio>
#include <future>

#include "platform/linux/NetlinkNetworkWatch.h"
#include "reachability/Rendezvous.h"

namespace LHTest {

namespace {

using namespace LH;

int usage() {
  Json line{{"code", nullptr}, {"text", "usage: lh-reach post URL BODY RECORD [--ca FILE]"}};
  std::printf("%s\n", line.dump().c_str());
  return 2;
}

template <class Record>
int postAndPrint(const std::string& url, const Json& body) {
  std::promise<Rendezvous::Result<Record>> done;
  auto outcome = done.get_future();
  Rendezvous::watchNetwork(std::make_shared<NetlinkNetworkWatch>());
  Rendezvous::post<Record>(url, body, [&done](Rendezvous::Result<Record> r) { done.set_value(std::move(r)); });
  auto result = outcome.get();
  if (auto* record = std::get_if<Record>(&result)) {
    std::printf("%s\n", record->toJson().dump().c_str());
    return 0;
  }
  const auto& f = std::get<Rendezvous::Failure>(result);
  Json line{{"code", f.code ? Json(*f.code) : Json()}, {"text", f.description}};
  std::printf("%s\n", line.dump().c_str());
  return 1;
}

}  // namespace

int reachPost(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--ca") {
      if (++i == args.size()) return usage();
      Rendezvous::setCAFile(args[i]);
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 3) return usage();
  const std::string &url = positional[0], &record = positional[2];
  Json body = Json::parse(positional[1], nullptr, false);
  if (body.is_discarded()) return usage();
  if (record == "empty") return postAndPrint<Rendezvous::Empty>(url, body);
  if (record == "register") return postAndPrint<Rendezvous::RegisterReply>(url, body);
  if (record == "poll") return postAndPrint<Rendezvous::PollReply>(url, body);
  if (record == "turn") return postAndPrint<TurnCredentials>(url, body);
  return usage();
}

}  // namespace LHTest
