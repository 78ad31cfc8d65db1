// The link to the real-time firmware, as the recorder's start-up sees it:
// one context per firmware-link cycle, brought up after the mainloop is
// created and torn down before it is destroyed.
#pragma once

struct lumivant_priv;

// Loads and starts the firmware on remoteproc instance `rproc_index`, binds
// `channel` and registers the link with the mainloop. Null with errno set
// when the link cannot be brought up.
lumivant_priv* lumivant_init(unsigned rproc_index, const char* firmware, const char* channel);

// Tears the link down and frees the context; nothing for null.
void lumivant_destroy(lumivant_priv* priv);
