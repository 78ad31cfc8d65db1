// Helpers of the link tests: contexts over a bare descriptor, mainloop runs
// until a condition holds, log and descriptor checks.
#pragma once

#include "link_context.h"
#include "lumivant_priv.h"
#include "mainloop.h"
#include "rpmsg.h"

#include "libs_test_support.h"
#include "scripted_firmware.h"

#include <functional>
#include <string>
#include <vector>

namespace link_testing {

// Closes the context's endpoint and frees it (contexts come from
// makeContext in link_context.h).
void freeContext(lumivant_priv* priv);

// Runs the mainloop until `done` holds (checked every millisecond), the
// loop ends by itself, or the time is up. The loop's exit flags, without
// the terminate bit used to end it here.
int runUntil(const std::function<bool()>& done, int timeout_ms = 5000);
void runFor(int ms);

bool hasLine(const std::vector<std::string>& lines, const std::string& text);
bool hasLinePrefix(const std::vector<std::string>& lines, const std::string& prefix);

// Answers 95 ("no handler"), as the receive path does for an id without
// one: every id has its handler, so tests set this one in a handler's place.
void handle_unbuilt(lumivant_priv* priv, uint8_t* message, size_t length);

// Descriptors open in this process.
int openDescriptors();

} // namespace link_testing
