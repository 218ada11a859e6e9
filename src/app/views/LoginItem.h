#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace LH {

// Starting the host at login: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/lumenhaven-host.desktop, that runs this program.
class LoginItem {
 public:
  // requiresApproval never happens here; the row still knows it.
  enum class Status { notRegistered, enabled, requiresApproval, notFound };

  // `program`: the absolute path the entry starts (this program when empty).
  explicit LoginItem(std::filesystem::path program = {});

  // Enabled while the entry exists, starts this program and is not hidden.
  Status status() const;
  // Each gives the system's error text when it failed.
  std::optional<std::string> registerItem();
  std::optional<std::string> unregisterItem();

  // Read from the environment at each call ($XDG_CONFIG_HOME, else ~/.config).
  static std::filesystem::path file();
  // The Exec value for a program path: quoted and escaped by the desktop-entry rules.
  static std::string execValue(const std::string& program);
  std::string entry() const;

 private:
  std::filesystem::path program_;
};

}  // namespace LH
