// lh-quic-client: connects to a host with the project's QUIC test client, sends frames and prints
// the type of every frame received.
//   lh-quic-client --port P --pin HEX [--host H] [--alpn A] [--hello JSON] [--frame TYPE:HEX]...
//                  [--raw HEX] [--wait SECONDS] [--until TYPE]
// Exit status: 0 when connected (and --until was seen), 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Encoding.h"
#include "peers/QuicTestClient.h"

using namespace LHTest;

namespace {

int usage() {
  std::fputs(
      "usage: lh-quic-client --port P --pin SHA256HEX [--host H] [--alpn A] [--hello JSON]\n"
      "                      [--frame TYPE:HEXPAYLOAD]... [--raw HEXBYTES] [--wait SECONDS] [--until TYPE]\n"
      "TYPE is a number (0x40) or a message name (ping).\n",
      stderr);
  return 2;
}

std::optional<LH::MessageType> parseType(const std::string& text) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 0);
  if (end && *end == 0 && !text.empty()) return value <= 0xff ? LH::messageType(uint8_t(value)) : std::nullopt;
  for (int b = 0; b < 256; ++b) {
    auto t = LH::messageType(uint8_t(b));
    if (t && text == LH::name(*t)) return t;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  QuicTestClient::Options options;
  std::vector<LH::Bytes> outgoing;
  double waitSeconds = 2;
  std::optional<LH::MessageType> until;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--host") options.host = value;
    else if (arg == "--port") options.port = uint16_t(std::atoi(value.c_str()));
    else if (arg == "--pin") options.pin = value;
    else if (arg == "--alpn") options.alpn = value;
    else if (arg == "--hello") outgoing.push_back(LH::Message::frame(LH::MessageType::hello, value));
    else if (arg == "--wait") waitSeconds = std::atof(value.c_str());
    else if (arg == "--until") {
      until = parseType(value);
      if (!until) return usage();
    } else if (arg == "--raw") {
      auto bytes = LH::hexDecode(value);
      if (!bytes) return usage();
      outgoing.push_back(*bytes);
    } else if (arg == "--frame") {
      auto colon = value.find(':');
      auto type = parseType(value.substr(0, colon));
      auto payload = colon == std::string::npos ? std::optional<LH::Bytes>(LH::Bytes{}) : LH::hexDecode(value.substr(colon + 1));
      if (!type || !payload) return usage();
      outgoing.push_back(LH::Message::frame(*type, *payload));
    } else {
      return usage();
    }
  }
  if (!options.port || options.pin.size() != 64) return usage();

  QuicTestClient client;
  if (auto error = client.connect(options)) {
    std::printf("refused: %s\n", error->c_str());
    return 1;
  }
  std::printf("connected alpn=%s\n", client.negotiatedAlpn().c_str());
  std::fflush(stdout);
  for (auto& bytes : outgoing) client.sendRaw(bytes);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
  bool seen = !until;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto frame = client.nextFrame(std::min(left, std::chrono::milliseconds(100)));
    if (frame) {
      std::printf("frame %s %zu\n", LH::name(frame->type), frame->payload.size());
      std::fflush(stdout);
      if (until && frame->type == *until) {
        seen = true;
        break;
      }
      continue;
    }
    if (client.connectionClosed() || client.streamFinished()) break;
  }
  if (client.parseFailed()) std::printf("malformed frames from the host\n");
  if (client.connectionClosed()) std::printf("closed: %s\n", client.closeReason().c_str());
  else if (client.streamFinished()) std::printf("finished\n");
  client.close();
  return seen ? 0 : 1;
}
