/*
 * Drives the numbered-block stress run once, with 100000, 256 and 4.
 */
#include "pipe_stress.h"

TEST(DfPipeTsan, HundredThousandBlocksThroughFourBlockPool)
{
    RunNumberedBlocks(100000, 256, 4);
}
