// Playback side of the videobuf engine. Here: the output switch back to live
// view, which set-up, file reset and tear-down use. Playing recorded buffers
// is not built yet: its calls refuse with EOPNOTSUPP (answered to the
// firmware as an unbuilt request would be) and nothing ever plays.
#include "videobuf_priv.h"

#include "vqe_common/logger.h"

#include <cerrno>

namespace {

int not_built()
{
    errno = EOPNOTSUPP;
    return -EOPNOTSUPP;
}

} // namespace

void videobuf_show_liveview(videobuf_engine* engine)
{
    if (engine == nullptr || engine->regs == nullptr)
        return;
    vb_reg_write(engine, VB_BLOCK_SLOMO + 0x304, 1);
    vb_reg_write(engine, VB_BLOCK_SLOMO + 0x310, 1);
    vb_reg_write(engine, VB_BLOCK_PLAYOUT + 0x100, vb_reg_read(engine, VB_BLOCK_PLAYOUT + 0x100) & ~(1u << 31));
    vb_reg_write(engine, VB_BLOCK_SYSCTRL + 0x004, 1);
}

void videobuf_rdframe_complete(videobuf_buffer* buf, int)
{
    // No read is ever submitted while playback is not built; a completion
    // still gives its descriptor back.
    if (buf != nullptr && buf->engine != nullptr && buf->index < buf->engine->rd_ring.size())
        buf->engine->rd_ring[buf->index] = buf;
}

void videobuf_read_irq(videobuf_engine*, uint32_t) {}

bool videobuf_is_play_node(videobuf_engine* engine, videobuf_filenode* node)
{
    return engine != nullptr && engine->playing && engine->play_node == node;
}

int videobuf_is_playing(videobuf_engine* engine)
{
    return engine != nullptr && engine->playing ? 1 : 0;
}

int videobuf_play_start(videobuf_engine*, wire::videobuf_play_params*, uint64_t*)
{
    return not_built();
}

int videobuf_play_pause(videobuf_engine*)
{
    return not_built();
}

int videobuf_play_seek(videobuf_engine*, const uint32_t*, play_seek_result*)
{
    return not_built();
}

int videobuf_play_getstate(videobuf_engine*, wire::videobuf_play_params*)
{
    return not_built();
}

int videobuf_play_mark(videobuf_engine*, const wire::videobuf_mark_params*)
{
    return not_built();
}

int videobuf_play_stop(videobuf_engine*, const wire::videobuf_play_params*)
{
    return not_built();
}

int videobuf_play_stop_all(videobuf_engine*)
{
    return 0;
}
