// The camera's IPv4 address through NetworkManager: two prepared profiles,
// "lan-dhcp" and "lan-static", of which exactly one connects automatically.
#pragma once

#include "lumivant_priv.h"

#include <cstddef>
#include <cstdint>

void handle_set_ipv4_addr(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_get_ipv4_addr(lumivant_priv* priv, uint8_t* message, size_t length);

// 0, or 1 with the reason on standard output.
int set_ipv4_addr_helper(const char* text, size_t length);
int get_ipv4_addr_helper(void* out, size_t size);

// Time-outs of one D-Bus call and of a whole request; tests shorten them.
struct nm_timing {
    unsigned call_ms = 2000;
    unsigned request_ms = 3000;
};
void nm_set_timing(const nm_timing& timing);
