/* The user ABI header must compile as C as well as C++ (its size and request checks run in both). */
#include "dkx_videobuf.h"
#include "videobuf_counts.h"
