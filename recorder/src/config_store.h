// The firmware's settings, runtime, buffer-count and defect-pixel files,
// kept on the persistent partition and moved over RPMsg in chunks. A file
// being written lives under its ".tmp" name until the firmware activates it,
// so a failed or abandoned transfer leaves the previous file as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct lumivant_priv;

// The longest file name taken from a request.
constexpr size_t CONFIG_NAME_MAX = 496;

// "<dir>/config_<name><suffix>", dir persistent_dir or product_dir.
std::string config_filename(bool persistent, const char* name, const char* suffix);

// Only letters, digits and '_': anything else could leave the directory.
bool config_name_valid(const char* name, size_t length);

void handle_config_info(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_config_load(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_config_open(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_config_save(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_config_close(lumivant_priv* priv, uint8_t* message, size_t length);
