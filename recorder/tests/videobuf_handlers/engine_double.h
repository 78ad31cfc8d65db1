// Link-time double of the videobuf engine for the request handler tests:
// every call is logged with its arguments, results are scripted.
#pragma once

#include "videobuf.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace engine_double {

// A non-null handle for the handlers to keep.
videobuf_engine* handle();

// Forgets calls and scripts; or only the calls.
void reset();
void reset_calls_only();
// "videobuf_record_start(-1)", "videobuf_destroy" ... in call order.
std::vector<std::string> calls();
// The result a function returns (0 unless scripted); an action runs inside
// the call before it returns (to set errno, report an error ...).
void script(const std::string& function, int result, std::function<void()> action = nullptr);

// What the out-parameters are filled with on success.
extern wire::videobuf_record_state record_state;
extern wire::videobuf_play_params play_state;
extern wire::videobuf_fileinfo file_info;
extern play_seek_result seek_result;
extern uint64_t user_data;
// The configuration videobuf_init was given last.
extern wire::vbuf_config last_config;

} // namespace engine_double
