/* The coherence set-up of arch_setup_dma_ops, with the granule as an argument for tests. */
#pragma once

struct device;

/*
 * Records whether the device is coherent; warns (with taint) when it is
 * not and the CPU's writeback granule, 0 when unknown, exceeds
 * ARCH_DMA_MINALIGN.
 */
void setup_dma_coherence(struct device *dev, bool coherent, unsigned int granule);
