#pragma once
// The core the firmware tests' spies share: wrapped calls logged as
// "name(args)" in order, scripted results that replace what a collaborator
// would answer (for good, or for its next call only), and hooks run as a
// call enters.

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace spy_core {

class CallLog {
public:
    void reset()
    {
        log_.clear();
        answers_.clear();
        hooks_.clear();
    }
    void clear_log() { log_.clear(); }
    void answer(const std::string& name, long result, bool once = false) { answers_[name] = scripted{result, once}; }
    void pass(const std::string& name) { answers_.erase(name); }
    void on_enter(const std::string& name, std::function<void()> fn) { hooks_[name] = std::move(fn); }

    std::vector<std::string> calls() const
    {
        std::vector<std::string> out;
        for (const auto& c : log_)
            out.push_back(c.first + "(" + c.second + ")");
        return out;
    }
    // Only the calls whose name starts with one of the prefixes.
    std::vector<std::string> calls(std::initializer_list<const char*> prefixes) const
    {
        std::vector<std::string> out;
        for (const auto& c : log_)
            for (const char* p : prefixes)
                if (c.first.compare(0, std::string(p).size(), p) == 0) {
                    out.push_back(c.first + "(" + c.second + ")");
                    break;
                }
        return out;
    }
    size_t count(const std::string& name) const
    {
        size_t n = 0;
        for (const auto& c : log_)
            n += c.first == name;
        return n;
    }

    // Logs the call and runs its hook; true with the scripted result when
    // there is one.
    bool enter(const char* name, const std::string& args, long* result)
    {
        log_.emplace_back(name, args);
        const auto h = hooks_.find(name);
        if (h != hooks_.end() && h->second) {
            // A copy: the hook may replace itself.
            auto fn = h->second;
            fn();
        }
        const auto it = answers_.find(name);
        if (it == answers_.end())
            return false;
        *result = it->second.result;
        if (it->second.once)
            answers_.erase(it);
        return true;
    }

private:
    struct scripted {
        long result;
        bool once;
    };
    std::vector<std::pair<std::string, std::string>> log_;
    std::map<std::string, scripted> answers_;
    std::map<std::string, std::function<void()>> hooks_;
};

// The argument text of a call, printf-style.
inline std::string vformat(const char* format, va_list ap)
{
    char buf[256];
    vsnprintf(buf, sizeof buf, format, ap);
    return buf;
}

} // namespace spy_core
