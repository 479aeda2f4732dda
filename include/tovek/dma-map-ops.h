/*
 * What the DMA mapping layer asks of the architecture: cache maintenance
 * around transfers of non-coherent devices, and the per-device set-up.
 */
#pragma once

#include <tovek/types.h>

struct device;
struct page;
struct iommu_ops;

/* PENDING(dma): the DMA mapping layer; devices use the direct mapping (dma_ops NULL). */
struct dma_map_ops;

enum dma_data_direction {
	DMA_BIDIRECTIONAL = 0,
	DMA_TO_DEVICE = 1,
	DMA_FROM_DEVICE = 2,
};

extern "C" {
void arch_sync_dma_for_device(phys_addr_t paddr, size_t size, enum dma_data_direction dir);
void arch_sync_dma_for_cpu(phys_addr_t paddr, size_t size, enum dma_data_direction dir);
void arch_dma_prep_coherent(struct page *page, size_t size);
void arch_setup_dma_ops(struct device *dev, u64 dma_base, u64 size, const struct iommu_ops *iommu,
			bool coherent);
void arch_teardown_dma_ops(struct device *dev);

/* Installs IOMMU-backed DMA operations for a device behind an IOMMU. */
void iommu_setup_dma_ops(struct device *dev, u64 dma_base, u64 dma_limit);
}
