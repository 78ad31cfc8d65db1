#pragma once
// Spies on the chains' block drivers: every wrapped call is logged with its
// arguments, in order, and a scripted result can replace the driver's.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace cspy {

void reset();
void clear_log();
void answer(const std::string& name, long result);
void pass(const std::string& name);
std::vector<std::string> calls();
// Only the calls whose name starts with one of the prefixes.
std::vector<std::string> calls(std::initializer_list<const char*> prefixes);
size_t count(const std::string& name);

bool enter(const char* name, const std::string& args, long* result);
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Which instance a driver pointer is: "isp0", "vout2", ...
std::string who(const void* p);

} // namespace cspy
