// The tier-1 state of one codec context: the MQ coder and the block
// workspace the coding passes run over.
#pragma once

#include "tier1/mq.h"
#include "tier1/passes.h"

namespace korvax {

struct Tier1Context {
    MqCoder mq;
    BlockWorkspace workspace;
};

}  // namespace korvax
