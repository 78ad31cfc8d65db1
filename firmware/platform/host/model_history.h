#pragma once
// The histories that the host models keep for tests (transfers, writes,
// frames) hold only their most recent entries: a simulated camera runs for
// hours and must not grow with every sensor transfer or LED blink. Tests
// clear a history before they look and then see at most a few thousand
// entries; a history that reaches the limit drops its older half at once,
// so an append stays cheap.

#include <cstddef>
#include <utility>
#include <vector>

constexpr size_t MODEL_HISTORY_LIMIT = 8192;

template <typename T>
void history_append(std::vector<T>& history, T entry)
{
    if (history.size() >= MODEL_HISTORY_LIMIT)
        history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - MODEL_HISTORY_LIMIT / 2));
    history.push_back(std::move(entry));
}
