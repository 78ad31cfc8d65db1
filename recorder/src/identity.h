// What the firmware learns about the camera from Linux: the system and
// boot-loader versions, the system identity, the inventory record in the
// EEPROM (read, written and erased) and the frames of a recording buffer.
// Writes and erases take long and are answered by a worker.
#pragma once

#include <cstddef>
#include <cstdint>

struct lumivant_priv;

void handle_version(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_bl_version(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_mac_address(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_inventory_read(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_inventory_write(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_inventory_erase(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_get_buffer_config(lumivant_priv* priv, uint8_t* message, size_t length);
