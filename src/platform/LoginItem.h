#pragma once
#include <memory>
#include <optional>
#include <string>

namespace LH {

// Starting the host when the user logs in. Main thread only.
class LoginItem {
 public:
  // requiresApproval and notFound never happen on Linux; the settings row still knows them.
  enum class Status { notRegistered, enabled, requiresApproval, notFound };

  virtual ~LoginItem() = default;
  virtual Status status() const = 0;
  // Each gives the system's error text when it failed.
  virtual std::optional<std::string> registerItem() = 0;
  virtual std::optional<std::string> unregisterItem() = 0;
};

// This program's login item: an XDG autostart entry.
std::shared_ptr<LoginItem> makeLoginItem();

}  // namespace LH
