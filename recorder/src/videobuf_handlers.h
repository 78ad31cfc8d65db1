// RPMsg handlers of the video buffer requests: each turns one firmware
// request into one call of the videobuf engine kept in the link context.
#pragma once

#include "lumivant_priv.h"

#include <cstddef>
#include <cstdint>

void handle_vbuf_config(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_vbuf(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_record_start(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_record_stop(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_record_info(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_play_start(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_play_pause(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_play_seek(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_play_info(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_play_mark(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_play_stop(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_file_info(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_file_free(lumivant_priv* priv, uint8_t* message, size_t length);
