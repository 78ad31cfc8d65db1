#include "chain/chain.h"

chain_ctx g_chain[CHAIN_COUNT];
chain_state g_chain_state[CHAIN_COUNT];
uint32_t g_chain_index;
