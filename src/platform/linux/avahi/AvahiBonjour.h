#pragma once
#include <memory>
#include <string>

#include "platform/Bonjour.h"

struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiThreadedPoll;
struct AvahiTimeout;

namespace LH {

// Bonjour through avahi-daemon. Avahi's threaded poll runs the client on a thread of its own;
// every call from outside takes the poll's lock. The client is created with
// AVAHI_CLIENT_NO_FAIL, so it waits for a daemon that is not there yet; when the daemon goes
// away the client is freed and made again from a timer, which registers the service anew.
class AvahiBonjour : public Bonjour {
 public:
  AvahiBonjour();
  ~AvahiBonjour() override;

  void publish(const std::string& name, uint16_t port) override;
  void stop() override;

  // The name in use after any renaming, and whether the daemon confirmed it (for tests).
  std::string currentName() const;
  bool established() const;

 private:
  struct Callbacks;
  friend struct Callbacks;
  void createClient();
  void addService(AvahiClient* client);
  void rename();
  void scheduleRestart(int milliseconds);
  void noteAbsent(const std::string& why);

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  AvahiTimeout* restart_ = nullptr;
  std::string name_;
  uint16_t port_ = 0;
  bool active_ = false;
  bool established_ = false;
  bool reportedAbsent_ = false;
};

}  // namespace LH
