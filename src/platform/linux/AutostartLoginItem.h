#pragma once
#include <filesystem>
#include <string>

#include "platform/LoginItem.h"

namespace LH {

// The login item as an XDG autostart entry, $XDG_CONFIG_HOME/autostart/lumenhaven-host.desktop,
// that runs this program.
class AutostartLoginItem : public LoginItem {
 public:
  // `program`: the absolute path the entry starts (this program when empty).
  explicit AutostartLoginItem(std::filesystem::path program = {});

  // Enabled while the entry exists, starts this program and is not hidden.
  Status status() const override;
  std::optional<std::string> registerItem() override;
  std::optional<std::string> unregisterItem() override;

  // Read from the environment at each call ($XDG_CONFIG_HOME, else ~/.config).
  static std::filesystem::path file();
  // The Exec value for a program path: quoted and escaped by the desktop-entry rules.
  static std::string execValue(const std::string& program);
  std::string entry() const;

 private:
  std::filesystem::path program_;
};

}  // namespace LH
