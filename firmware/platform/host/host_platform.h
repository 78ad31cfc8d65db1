#pragma once
// The host model of the core, for the host binary, the board models and the
// tests: an interrupt controller whose lines device models and host threads
// raise and which delivers on the firmware thread at interrupt points, and
// the virtual clock behind plat_clock().

#include <cstdint>

// ---- interrupt controller ----
constexpr unsigned HOST_IRQ_LINES = 195;       // ids 0..194
constexpr uint32_t HOST_IRQ_SPURIOUS = 1023;
constexpr uint8_t HOST_IRQ_PRIORITY_DEFAULT = 0xa0;

using host_irq_handler = void (*)(void *ctx);

// Per line (firmware thread only). Lower priority values win; a line is
// delivered when enabled, pending, its priority is below the mask, its group
// priority (see the binary point) is below the running one's, and the CPU
// has IRQs unmasked.
void host_irq_connect(unsigned line, host_irq_handler handler, void *ctx);
void host_irq_disconnect(unsigned line);
void host_irq_set_priority(unsigned line, uint8_t priority);
uint8_t host_irq_priority(unsigned line);
void host_irq_enable(unsigned line);   // an interrupt point
void host_irq_disable(unsigned line);
bool host_irq_enabled(unsigned line);
void host_irq_set_priority_mask(uint8_t mask); // an interrupt point
uint8_t host_irq_priority_mask();
// Binary point (0-7): the group priority is the priority's bits above bit
// bpr, the rest is subpriority. Only a better group preempts a running line;
// 7 lets nothing preempt. Acknowledge still takes the best full priority.
void host_irq_set_binary_point(uint8_t bpr); // an interrupt point
uint8_t host_irq_binary_point();

// Any thread: mark a line pending (an edge) and wake a waiting WFI.
void host_irq_raise(unsigned line);
// Any thread: a level source holds or releases its line. A held line stays
// pending after acknowledge, so it comes again after end until released.
void host_irq_set_level(unsigned line, bool asserted);
void host_irq_clear(unsigned line);
bool host_irq_pending(unsigned line);

// CPU interface, as an interrupt entry uses it: acknowledge takes the best
// deliverable line (clears its pending state, makes its priority the running
// one) or returns HOST_IRQ_SPURIOUS; end restores the previous running
// priority.
uint32_t host_irq_acknowledge();
void host_irq_end(uint32_t line);
uint8_t host_irq_running_priority();
bool host_irq_cpu_masked();

// What runs at an interrupt point when a line is deliverable. The default
// entry acknowledges, calls the line's handler with IRQs masked at the CPU
// and ends. A board layer installs its own entry (null restores the default).
using host_irq_entry = void (*)();
void host_irq_set_entry(host_irq_entry entry);
void host_irq_default_entry();
// Nesting depth of entries run at interrupt points: the model's own count.
// plat_in_interrupt() reads the handler count the entries keep instead.
unsigned host_irq_depth();

// ---- virtual clock ----
// Manual (the default, for tests): time moves only by host_clock_advance and
// by the delay and WFI stand-ins. Following: it tracks the host's monotonic
// clock (the runnable firmware).
void host_clock_follow_host(bool follow);
uint64_t host_clock_ticks();                 // 100 MHz ticks since start, not wrapping
void host_clock_advance(uint64_t ticks);     // manual mode; an interrupt point
void host_clock_set(uint32_t counter);       // manual mode: the low 32 bits, e.g. near a wrap
// Manual mode: while `hold` answers true, a WFI that finds nothing pending
// waits for another thread's raise instead of moving time, so that a peer
// thread's answer costs no virtual time (tests). Null: time moves.
void host_clock_hold_while(bool (*hold)());
// Called on the firmware thread whenever time has moved, with the new time;
// device models use it to raise their lines. At most 8 observers.
using host_clock_observer = void (*)(uint64_t now, void *ctx);
int host_clock_observe(host_clock_observer fn, void *ctx);
void host_clock_unobserve(host_clock_observer fn, void *ctx);

// Longest a WFI blocks in following mode before time-driven models get a
// look, and how far it moves manual time when nothing is pending.
constexpr uint64_t HOST_WFI_STEP_TICKS = 100000; // 1 ms

// Back to the state at program start (tests): all lines disconnected,
// disabled, not pending, default priorities, mask open, binary point 0,
// CPU unmasked, default entry, manual clock at 0, no observers.
void host_platform_reset();
