#pragma once
// Link-time spies on the drivers the console commands call: each records
// its call as text and answers a scripted result (0 by default).

#include <string>
#include <vector>

namespace cmdspy {
void reset();
std::vector<std::string> calls();
void answer(const std::string& name, int result);
} // namespace cmdspy
