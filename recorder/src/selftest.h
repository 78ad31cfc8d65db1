// The system self-test in the background with its result served in chunks,
// the SSDs' own short self-tests, SSD temperature and remaining life, and
// the workers that keep smartd out of the way of recording.
#pragma once

#include "lumivant_priv.h"
#include "smartd_workers.h"

#include "wire/records.h"

#include <cstddef>
#include <cstdint>
#include <string>

void handle_selftest(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_ssd_selftest(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_ssd_health(lumivant_priv* priv, uint8_t* message, size_t length);

// Runs the init script verb until smartd's status says running (or not)
// as wanted; false after the last try.
bool smartd_control(const char* verb, bool want_running);

// smartctl -a, line by line: temperature from attribute 194 (else 190),
// remaining life from 202 (else 177), the first of each that appears.
// false when such a line does not parse.
struct ssd_health_reader {
    bool have_temperature = false;
    bool have_life = false;
    bool line(const std::string& text, wire::ssd_health::disk& d);
    bool done() const { return have_temperature && have_life; }
};

// Named status pages: 0 or a negative errno.
int display_file_write(const char* page, const char* text);
void display_file_remove(const char* page);

// Waits of the smartd control; tests shorten them.
struct selftest_timing {
    unsigned smartd_wait_ms = 500;
    unsigned smartd_tries = 20;
};
void selftest_set_timing(const selftest_timing& timing);

// Back to program start (state idle); for tests.
void selftest_reset_state();
// The self-test result served per fetch is capped at what a 16-bit offset
// reaches.
constexpr long SELFTEST_MAX_RESULT = 65535;
