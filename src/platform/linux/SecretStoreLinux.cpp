/*
 * Implements the secret store on the desktop Secret Service through libsecret and never lets it
 * show a dialog. A subclass of SecretService replaces the prompt hooks, so each prompt is
 * dismissed and becomes an error that statusOf maps to promptRequired. Each operation builds a
 * Call, which owns a private main context pushed as the thread default, a cancellable, and a timer
 * that cancels it when the limit passes. The Call opens the service and then drives each
 * asynchronous libsecret step on that context until its callback fires. Secrets are stored
 * base64-encoded under a schema with a single string attribute, name.
 */
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>

#include "base/Encoding.h"
#include "platform/SecretStore.h"

// A Secret Service proxy whose prompts are refused on the spot. The service hands out a prompt
// for anything that needs the user (unlocking a keyring, making the first one); showing it would
// hold the caller until someone answers a dialog, so it is dismissed unseen instead.
extern "C" {
typedef struct {
  SecretService parent;
} LhQuietService;
typedef struct {
  SecretServiceClass parent_class;
} LhQuietServiceClass;
}

// Registers LhQuietService as a subtype of SecretService. Call::service passes this type to
// secret_service_open, so the opened proxy uses the refusing hooks.
G_DEFINE_TYPE(LhQuietService, lh_quiet_service, SECRET_TYPE_SERVICE)

namespace {

GQuark promptQuark() { return g_quark_from_static_string("lh-secret-prompt-refused"); }

void dismiss(SecretPrompt* prompt) {
  // NO_AUTO_START keeps the call from launching a service. No callback is given, so nothing waits
  // for the reply.
  g_dbus_proxy_call(G_DBUS_PROXY(prompt), "Dismiss", nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr,
                    nullptr);
}

GVariant* refusePromptSync(SecretService*, SecretPrompt* prompt, GCancellable*, const GVariantType*, GError** error) {
  dismiss(prompt);
  // This domain with code 1 is what statusOf turns into promptRequired.
  g_set_error_literal(error, promptQuark(), 1, "a password prompt would be needed");
  return nullptr;
}

void refusePrompt(SecretService* self, SecretPrompt* prompt, const GVariantType*, GCancellable* cancellable,
                  GAsyncReadyCallback callback, gpointer data) {
  dismiss(prompt);
  GTask* task = g_task_new(self, cancellable, callback, data);
  // The task completes with the error, and refusedPromptFinish hands it on. The propagated pointer
  // is null.
  g_task_return_new_error(task, promptQuark(), 1, "%s", "a password prompt would be needed");
  g_object_unref(task);
}

GVariant* refusedPromptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

}  // namespace

static void lh_quiet_service_init(LhQuietService*) {}

static void lh_quiet_service_class_init(LhQuietServiceClass* klass) {
  SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
  // All three hooks are replaced, so synchronous and asynchronous prompt paths are both refused.
  service->prompt_sync = refusePromptSync;
  service->prompt_async = refusePrompt;
  service->prompt_finish = refusedPromptFinish;
}

namespace LH {
namespace {

using Status = SecretStore::Status;

const SecretSchema* schema() {
  // Each secret is found by its one string attribute, name. The attribute list ends with an entry
  // whose name is null.
  static const SecretSchema s = {
      "app.lumenhaven.Host.Secret",
      SECRET_SCHEMA_NONE,
      {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SecretSchemaAttributeType(0)}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Without a session bus GLib would try to start one through X11: never do that.
bool sessionBusConfigured() {
  // Either an explicit bus address or a bus socket under XDG_RUNTIME_DIR is enough.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return run && *run && std::filesystem::exists(std::filesystem::path(run) / "bus", ec);
}

Status statusOf(const GError* error) {
  // Prompt refusals and locked collections are checked first. A cancellation can only come from
  // the Call's timer, so it counts as timedOut.
  if (g_error_matches(error, promptQuark(), 1)) return Status::promptRequired;
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return Status::promptRequired;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    return Status::timedOut;
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
        return Status::timedOut;
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        return Status::refused;
      default:
        // No owner, nothing to activate, activation failed, no such interface: no service here.
        return Status::unavailable;
    }
  }
  if (error->domain == G_IO_ERROR) return Status::unavailable;  // no bus, connection closed
  // Errors of any other domain, such as secret errors other than a locked item, count as refused.
  return Status::refused;
}

// One call to the service, driven on a main context of its own on the calling thread and
// cancelled when the limit passes, so it never waits longer than that.
class Call {
 public:
  // Pushing the context as the thread default makes the asynchronous calls started during this
  // Call deliver their callbacks here. The context is driven only by step() and the destructor,
  // which is also when the timer can fire.
  explicit Call(std::chrono::milliseconds limit)
      : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    timer_ = g_timeout_source_new(guint(limit.count()));
    g_source_set_callback(
        timer_,
        [](gpointer c) -> gboolean {
          g_cancellable_cancel(G_CANCELLABLE(c));
          // Fires only once. Steps started after it begin with a cancellable that is already
          // cancelled, and a single timer covers the whole Call: opening and the operation
          // together.
          return G_SOURCE_REMOVE;
        },
        cancellable_, nullptr);
    g_source_attach(timer_, context_);
  }
  // The Call must be destroyed on the thread that built it, because popping the context has to
  // match the push made there.
  ~Call() {
    if (service_) g_object_unref(service_);
    g_source_destroy(timer_);
    g_source_unref(timer_);
    // Lets finished steps drop what they hold before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    g_object_unref(cancellable_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The service with a session for transferring secrets; nothing (and `status` set) on failure.
  SecretService* service(Status& status) {
    // Checked before any D-Bus use, so GLib never tries to start a bus.
    if (!sessionBusConfigured()) {
      status = Status::unavailable;
      return nullptr;
    }
    GAsyncResult* result = step([&](GAsyncReadyCallback done, gpointer data) {
      // SECRET_SERVICE_OPEN_SESSION also opens the transfer session that reading and writing
      // secret values need.
      secret_service_open(lh_quiet_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable_, done, data);
    });
    GError* error = nullptr;
    // The Call keeps ownership and unrefs the service in its destructor. Callers only borrow the
    // returned pointer.
    service_ = secret_service_open_finish(result, &error);
    g_object_unref(result);
    if (!service_) status = fail(error);
    return service_;
  }

  // Starts one asynchronous step and runs the context until it completes (the caller unrefs).
  template <typename Start>
  GAsyncResult* step(Start start) {
    GAsyncResult* result = nullptr;
    // The callback stores a reference of its own into result. Iteration blocks until it arrives,
    // and once cancelled the operation still completes with an error, so the loop ends.
    start(
        [](GObject*, GAsyncResult* r, gpointer out) {
          *static_cast<GAsyncResult**>(out) = G_ASYNC_RESULT(g_object_ref(r));
        },
        &result);
    while (!result) g_main_context_iteration(context_, TRUE);
    return result;
  }

  Status fail(GError* error) {
    // A failure that carries no error is reported as refused.
    Status status = error ? statusOf(error) : Status::refused;
    if (error) g_error_free(error);
    return status;
  }

  GCancellable* cancellable() const { return cancellable_; }

 private:
  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timer_ = nullptr;
  SecretService* service_ = nullptr;
};

// The caller unrefs the returned table.
GHashTable* attributesFor(const std::string& name) {
  return secret_attributes_build(schema(), "name", name.c_str(), nullptr);
}

class LinuxSecretStore : public SecretStore {
 public:
  explicit LinuxSecretStore(std::chrono::milliseconds limit) : limit_(limit) {}

  bool available() override {
    // A lookup of a fixed name serves as the probe. A service that answers either way counts as
    // available, while a locked, refusing or silent one does not.
    Status s = load("availability-probe").status;
    return s == Status::ok || s == Status::missing;
  }

  Lookup load(const std::string& name) override {
    Call call(limit_);
    Status status = Status::unavailable;
    SecretService* service = call.service(status);
    if (!service) return {status, {}};
    GHashTable* attributes = attributesFor(name);
    GAsyncResult* result = call.step([&](GAsyncReadyCallback done, gpointer data) {
      secret_service_lookup(service, schema(), attributes, call.cancellable(), done, data);
    });
    g_hash_table_unref(attributes);
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_finish(service, result, &error);
    g_object_unref(result);
    if (error) return {call.fail(error), {}};
    // No error and no value means no entry matched.
    if (!value) return {Status::missing, {}};
    gsize length = 0;
    const gchar* text = secret_value_get(value, &length);
    auto bytes = base64Decode(std::string(text, length));
    secret_value_unref(value);
    // An entry of ours that does not decode is as good as none.
    if (!bytes) return {Status::missing, {}};
    return {Status::ok, std::move(*bytes)};
  }

  Status store(const std::string& name, const Bytes& secret) override {
    Call call(limit_);
    Status status = Status::unavailable;
    SecretService* service = call.service(status);
    if (!service) return status;
    GHashTable* attributes = attributesFor(name);
    std::string label = "Lumenhaven Host: " + name;
    // Base64 lets any bytes travel as text/plain. A length of -1 means the string ends at its
    // terminating NUL.
    SecretValue* value = secret_value_new(base64(secret).c_str(), -1, "text/plain");
    GAsyncResult* result = call.step([&](GAsyncReadyCallback done, gpointer data) {
      // The default collection is used. Reaching one that is locked or missing would need a
      // prompt, which the hooks refuse.
      secret_service_store(service, schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                           call.cancellable(), done, data);
    });
    g_hash_table_unref(attributes);
    secret_value_unref(value);
    GError* error = nullptr;
    gboolean ok = secret_service_store_finish(service, result, &error);
    g_object_unref(result);
    if (error) return call.fail(error);
    // A false result without an error counts as refused.
    return ok ? Status::ok : Status::refused;
  }

  Status remove(const std::string& name) override {
    Call call(limit_);
    Status status = Status::unavailable;
    SecretService* service = call.service(status);
    if (!service) return status;
    GHashTable* attributes = attributesFor(name);
    GAsyncResult* result = call.step([&](GAsyncReadyCallback done, gpointer data) {
      secret_service_clear(service, schema(), attributes, call.cancellable(), done, data);
    });
    g_hash_table_unref(attributes);
    GError* error = nullptr;
    // A false result without an error means no item matched the name.
    gboolean removed = secret_service_clear_finish(service, result, &error);
    g_object_unref(result);
    if (error) return call.fail(error);
    return removed ? Status::ok : Status::missing;
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<SecretStore> makeSystemSecretStore(std::chrono::milliseconds limit) {
  // Only the limit is kept. Each operation builds its own Call and opens the service anew.
  return std::make_shared<LinuxSecretStore>(limit);
}

}  // namespace LH
