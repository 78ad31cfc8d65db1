// Host model of the FPGA register window: the span from the first to the
// last register block the firmware uses, backed by anonymous memory or by a
// shared-memory file that the simulated video buffer device maps too.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sys/mman.h>
#include <unistd.h>

#include "board_hal.h"
#include "host/board_models.h"
#include "host/host_platform.h"

namespace {

// Null until first use or attach; memory() maps it on demand, so other code should go through
// that.
uint32_t* words;
bool from_file;
bool logging;
std::vector<fpga_access> accesses;
uint64_t access_count;

struct hook {
    fpga_read_hook fn;
    void* ctx;
};
std::map<uint32_t, hook> read_hooks;
struct whook {
    fpga_write_hook fn;
    void* ctx;
};
std::map<uint32_t, whook> write_hooks;
struct range_hook {
    uint32_t first;
    uint32_t last;
    fpga_range_write_hook fn;
    void* ctx;
};
// Called in the order they were added, each seeing the value as the earlier ones left it.
std::vector<range_hook> range_hooks;

// Video PLL lock registers (system control).
constexpr uint32_t PLL_STATE = 0x804e0100u;
constexpr uint32_t PLL_STATE2 = 0x804e0144u;
constexpr uint32_t PLL_SELECT = 0x804e0108u;
pll_model_mode pll_mode = pll_model_mode::locked;
uint32_t pll_lock_after;
uint32_t pll_reads;

// Maps anonymous memory on first use, which starts zeroed. Failure ends the process, so callers
// need no null check.
uint32_t* memory()
{
    if (words == nullptr) {
        void* p = mmap(nullptr, FPGA_SPAN_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            perror("fpga model: mmap");
            abort();
        }
        words = static_cast<uint32_t*>(p);
        from_file = false;
    }
    return words;
}

uint32_t index_of(uint32_t address)
{
    // The span base plus 0x10 gives word 4. Addresses below the base wrap around, so callers check
    // hal_fpga_reachable first.
    return (address - FPGA_SPAN_BASE) / 4;
}

// Serves as a marker: hal_fpga_load compares the hook with this function and zeroes the word
// itself instead of calling it.
void clear_on_read(uint32_t, uint32_t*, void*)
{
}

}  // namespace

uint32_t hal_fpga_load(uint32_t address)
{
    plat_interrupt_point();
    // Counts attempts, including those to addresses outside the span.
    ++access_count;
    if (!hal_fpga_reachable(address, 4))
        return 0;
    uint32_t* w = &memory()[index_of(address)];
    uint32_t v = __atomic_load_n(w, __ATOMIC_SEQ_CST);
    auto it = read_hooks.empty() ? read_hooks.end() : read_hooks.find(address);
    if (it != read_hooks.end()) {
        // A hook works on this copy, so it changes what the reader gets but not the word in
        // memory.
        uint32_t seen = v;
        if (it->second.fn == clear_on_read)
            __atomic_store_n(w, 0u, __ATOMIC_SEQ_CST);
        else
            it->second.fn(address, &seen, it->second.ctx);
        v = seen;
    }
    if (logging)
        accesses.push_back({address, v, false, host_clock_ticks()});
    return v;
}

void hal_fpga_store(uint32_t address, uint32_t value)
{
    plat_interrupt_point();
    ++access_count;
    if (!hal_fpga_reachable(address, 4))
        return;
    // Logged before the range hooks run, so the log has the value the firmware wrote even when a
    // hook alters or drops it.
    if (logging)
        accesses.push_back({address, value, true, host_clock_ticks()});
    uint32_t stored = value;
    // The first range hook to return false drops the write: later range hooks, the memory and the
    // write hook do not see it.
    for (const range_hook& h : range_hooks)
        if (address >= h.first && address <= h.last && !h.fn(address, &stored, h.ctx))
            return;
    __atomic_store_n(&memory()[index_of(address)], stored, __ATOMIC_SEQ_CST);
    auto it = write_hooks.empty() ? write_hooks.end() : write_hooks.find(address);
    // Runs after the store, so the hook can peek the new word. It is passed the firmware's value,
    // which may differ from the stored one.
    if (it != write_hooks.end())
        it->second.fn(address, value, it->second.ctx);
}

int fpga_model_attach_file(const char* path)
{
    int fd = open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        return -errno;
    // Sets the file to exactly the span's size; a new file reads as zeros.
    if (ftruncate(fd, FPGA_SPAN_SIZE) != 0) {
        // Saved first because close may overwrite errno.
        int e = errno;
        close(fd);
        return -e;
    }
    void* p = mmap(nullptr, FPGA_SPAN_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid without the descriptor.
    close(fd);
    if (p == MAP_FAILED)
        return -errno;
    // The old memory is released only once the new mapping exists, so a failed attach leaves the
    // model as it was.
    fpga_model_detach();
    words = static_cast<uint32_t*>(p);
    from_file = true;
    // The new memory does not hold the lock registers' modelled values yet, so they are written
    // again.
    sysctrl_model_set_pll(pll_mode, pll_lock_after);
    return 0;
}

void fpga_model_detach()
{
    // Pointers obtained from fpga_model_memory are invalid after this; the next access maps new
    // memory.
    if (words != nullptr)
        munmap(words, FPGA_SPAN_SIZE);
    words = nullptr;
    from_file = false;
}

void fpga_models_reset()
{
    // A file stays attached; anonymous memory starts from zero again.
    if (!from_file)
        fpga_model_detach();
    logging = false;
    accesses.clear();
    read_hooks.clear();
    write_hooks.clear();
    range_hooks.clear();
    access_count = 0;
    // Has to follow the detach and the clearing of the hooks, since it writes registers and may
    // install a read hook.
    sysctrl_model_set_pll(pll_model_mode::locked);
}

namespace {
// With pll_lock_after at 3, reads one to three return 0 and the fourth returns 2.
void pll_read(uint32_t, uint32_t* value, void*)
{
    ++pll_reads;
    *value = pll_reads > pll_lock_after ? 2u : 0u;
}
} // namespace

void sysctrl_model_set_pll(pll_model_mode mode, uint32_t reads)
{
    pll_mode = mode;
    pll_lock_after = reads;
    pll_reads = 0;
    // Drops the counting hook of an earlier mode, which would otherwise hide the value poked
    // below. Without it pll_reads stays 0.
    read_hooks.erase(PLL_STATE);
    const bool locked = mode == pll_model_mode::locked;
    fpga_model_poke(PLL_STATE, locked ? 2u : 0u);
    fpga_model_poke(PLL_STATE2, mode == pll_model_mode::never ? 0u : 2u);
    fpga_model_poke(PLL_SELECT, 3u);
    if (mode == pll_model_mode::after_reads)
        read_hooks[PLL_STATE] = hook{pll_read, nullptr};
}

uint32_t sysctrl_model_pll_reads()
{
    return pll_reads;
}

void fpga_model_hook_write(uint32_t address, fpga_write_hook fn, void* ctx)
{
    if (fn == nullptr)
        write_hooks.erase(address);
    else
        write_hooks[address] = whook{fn, ctx};
}

void fpga_model_hook_write_range(uint32_t first, uint32_t last, fpga_range_write_hook fn, void* ctx)
{
    // A range is identified by its first address alone; installing it again replaces the old hook
    // and moves it to the end of the order.
    for (auto it = range_hooks.begin(); it != range_hooks.end(); ++it) {
        if (it->first == first) {
            range_hooks.erase(it);
            break;
        }
    }
    if (fn != nullptr)
        range_hooks.push_back(range_hook{first, last, fn, ctx});
}

void fpga_model_clear_log()
{
    accesses.clear();
}

uint32_t fpga_model_peek(uint32_t address)
{
    // Peek and poke go straight to memory: no hooks, no log entry, no access count.
    if (!hal_fpga_reachable(address, 4))
        return 0;
    return __atomic_load_n(&memory()[index_of(address)], __ATOMIC_SEQ_CST);
}

void fpga_model_poke(uint32_t address, uint32_t value)
{
    if (hal_fpga_reachable(address, 4))
        __atomic_store_n(&memory()[index_of(address)], value, __ATOMIC_SEQ_CST);
}

void fpga_model_log(bool on)
{
    logging = on;
}

const std::vector<fpga_access>& fpga_model_accesses()
{
    return accesses;
}

void fpga_model_hook_read(uint32_t address, fpga_read_hook fn, void* ctx)
{
    if (fn == nullptr)
        read_hooks.erase(address);
    else
        read_hooks[address] = hook{fn, ctx};
}

void fpga_model_read_to_clear(uint32_t address)
{
    read_hooks[address] = hook{clear_on_read, nullptr};
}

uint64_t fpga_model_access_count()
{
    return access_count;
}

uint32_t* fpga_model_memory()
{
    return memory();
}
