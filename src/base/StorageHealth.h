#pragma once
#include <functional>
#include <string>
#include <vector>

namespace LH::StorageHealth {

// What the host could not save, or had to restore, told to the user in the window. Each writer
// reports under its own key ("settings", "identity", "history", "log", ...) a short Japanese
// sentence, and clears it once a later write succeeds. Any thread.
void report(const std::string& key, const std::string& text);
void clear(const std::string& key);
// The sentences now standing, in the order their keys were first reported.
std::vector<std::string> notices();
// Called on the reporting thread after every change that alters notices(); one listener. Writers
// report while holding their own locks (the settings lock among them): the listener posts to
// the thread that shows the notices and never waits for another thread.
void setOnChange(std::function<void()> listener);

}  // namespace LH::StorageHealth
