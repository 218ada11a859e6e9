#pragma once
#include <memory>
#include <optional>
#include <string>

#include "support/TestSupport.h"

namespace LHTest {

// gnome-keyring serving org.freedesktop.secrets on a session bus of its own.
//  - unlocked: started with a password, so its login keyring is the default and unlocked;
//  - prompting: started with no keyring at all, beside the real password prompter (gcr-prompter),
//    which the bus starts on demand on an X server of its own: anything that needs a keyring
//    opens a "Choose password for new keyring" dialog there that nobody answers;
//  - absent: the bus alone.
// Everything stops with the object.
class PrivateKeyring {
 public:
  enum class Mode { unlocked, prompting, absent };

  // Why it cannot run here, or nothing when it can.
  static std::optional<std::string> unavailable(Mode mode);

  explicit PrivateKeyring(Mode mode);
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  bool ready() const { return ready_; }
  // For DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  void stopKeyring();
  // A command line run against this bus, e.g. "secret-tool lookup name x"; its output.
  std::optional<std::string> run(const std::string& line) const;
  // Locks every keyring, as a screen locker does; false when the keyring did not.
  bool lockAll() const;
  // Whether the bus was asked to start the password prompter (a dialog was about to open).
  bool prompterAsked() const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> display_, bus_, keyring_;
  std::string address_;
  bool ready_ = false;
};

}  // namespace LHTest
