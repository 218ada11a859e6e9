#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>

#include "base/Encoding.h"
#include "platform/SecretStore.h"

namespace LH {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.lumenhaven.Host.Secret",
      SECRET_SCHEMA_NONE,
      {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SecretSchemaAttributeType(0)}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Without a session bus GLib would try to start one through X11: never do that.
bool sessionBusConfigured() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return run && *run && std::filesystem::exists(std::filesystem::path(run) / "bus", ec);
}

class LinuxSecretStore : public SecretStore {
 public:
  bool available() override { return load("availability-probe").status != Status::unavailable; }

  Lookup load(const std::string& name) override {
    if (!sessionBusConfigured()) return {};
    GError* error = nullptr;
    gchar* text = secret_password_lookup_sync(schema(), nullptr, &error, "name", name.c_str(), nullptr);
    if (error) {
      g_error_free(error);
      return {};
    }
    if (!text) return {Status::missing, {}};
    auto bytes = base64Decode(text);
    secret_password_free(text);
    if (!bytes) return {Status::missing, {}};
    return {Status::found, std::move(*bytes)};
  }

  bool store(const std::string& name, const Bytes& secret) override {
    if (!sessionBusConfigured()) return false;
    GError* error = nullptr;
    std::string label = "Lumenhaven Host: " + name;
    std::string text = base64(secret);
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                             nullptr, &error, "name", name.c_str(), nullptr);
    if (error) g_error_free(error);
    return ok && !error;
  }

  bool remove(const std::string& name) override {
    if (!sessionBusConfigured()) return false;
    GError* error = nullptr;
    gboolean ok = secret_password_clear_sync(schema(), nullptr, &error, "name", name.c_str(), nullptr);
    if (error) {
      g_error_free(error);
      return false;
    }
    return ok;
  }
};

}  // namespace

std::shared_ptr<SecretStore> makeSystemSecretStore() { return std::make_shared<LinuxSecretStore>(); }

}  // namespace LH
