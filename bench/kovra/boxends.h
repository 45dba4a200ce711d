// What a box made of the bytes on its line: how many tunes (Enter keys)
// reached it whole, and the channel it ended on.
#pragma once

#include "boxmodel.h"
#include "framedecoder.h"
#include "keyframe.h"

#include <cstdint>
#include <vector>

struct BoxEnd {
    int tunes = 0;
    long channel = 0;
};

inline BoxEnd WhereBoxEnds(const std::vector<std::uint8_t> &bytes, long startChannel = 1)
{
    framedecoder::FrameDecoder decoder;
    boxmodel::Box box(startChannel);
    BoxEnd end;
    for (const auto &k : decoder.Feed(bytes)) {
        if (!k.valid)
            continue;
        box.Press(k.key.code);
        end.tunes += k.key.code == kovra::KeyNamed("KeyEnter").code;
    }
    end.channel = box.Channel();
    return end;
}
