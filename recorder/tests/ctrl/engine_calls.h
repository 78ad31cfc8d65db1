// Link-time double of the videobuf engine for the control server tests:
// every call is logged with all its arguments, results are scripted.
#pragma once

#include "videobuf.h"

#include <functional>
#include <string>
#include <vector>

namespace engine_calls {

videobuf_engine* handle();
void reset();
void reset_calls();
// "videobuf_record_start(flags=1 buffer=2 user=0)" ... in call order.
std::vector<std::string> calls();
// The result a function returns (0 unless scripted); the action runs
// inside the call first (to set errno, log a warning ...).
void script(const std::string& function, int result, std::function<void()> action = nullptr);

// What the out-parameters are filled with on success.
extern wire::videobuf_play_params play_state;
extern wire::videobuf_fileinfo file_info;
extern play_seek_result seek_result;

} // namespace engine_calls
