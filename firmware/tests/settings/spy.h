#pragma once
// Spies on the settings' collaborators: every wrapped call (link-time
// --wrap, so the same log holds whether a collaborator is a stand-in or
// its real module) is logged with its arguments in order, and a scripted
// result can replace what the collaborator would answer.

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace spy {

// Forget every call and script.
void reset();
// Forget the calls only.
void clear_log();
// From now on `name` answers `result` without running.
void answer(const std::string& name, long result);
// The next call of `name` answers `result`; later ones run again.
void answer_once(const std::string& name, long result);
// `name` runs again.
void pass(const std::string& name);
// Runs `fn` each time `name` is entered (before it answers or runs).
void on_enter(const std::string& name, std::function<void()> fn);
// Calls so far as "name(args)", in order; with prefixes only the calls
// whose name starts with one of them.
std::vector<std::string> calls();
std::vector<std::string> calls(std::initializer_list<const char*> prefixes);
size_t count(const std::string& name);

// Used by the wrappers: logs the call; true with the scripted result when
// there is one.
bool enter(const char* name, const std::string& args, long* result);
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace spy
