// A link context over a bare endpoint descriptor, as the link tests and the
// receive-path benchmark drive it without a bring-up.
#pragma once

#include "lumivant_priv.h"
#include "rpmsg.h"

#include <memory>

namespace link_testing {

// The context owns `msg_fd` from here on.
inline lumivant_priv* makeContext(int msg_fd)
{
    auto* priv = new lumivant_priv();
    priv->link = std::make_shared<rpmsg_link>();
    priv->link->msg_fd = msg_fd;
    priv->ctl_fd = -1;
    priv->rpmsg_timer = RPMSG_TIMER_NONE;
    priv->config_fd = -1;
    priv->ws_fd = -1;
    return priv;
}

} // namespace link_testing
