/*
 * Cache maintenance around DMA for devices that do not snoop the CPU
 * caches, and the per-device coherence set-up.
 */
#include "dma_coherence.h"

#include <asm/cacheflush.h>
#include <asm/memory.h>
#include <tovek/bug.h>
#include <tovek/device.h>
#include <tovek/dma-map-ops.h>
#include <tovek/printk.h>

static_assert(DMA_TO_DEVICE == CACHE_DMA_TO_DEVICE);
static_assert(DMA_FROM_DEVICE == CACHE_DMA_FROM_DEVICE);

void arch_sync_dma_for_device(phys_addr_t paddr, size_t size, enum dma_data_direction dir)
{
	__dma_map_area(phys_to_virt(paddr), size, dir);
}

void arch_sync_dma_for_cpu(phys_addr_t paddr, size_t size, enum dma_data_direction dir)
{
	__dma_unmap_area(phys_to_virt(paddr), size, dir);
}

void arch_dma_prep_coherent(struct page *page, size_t size)
{
	__dma_flush_area(page_address(page), size);
}

// PENDING(driver-core): dev_driver_string (driver core: the bus or class name when
// the device has no driver).
static const char *driver_name(const struct device *dev)
{
	return dev->driver && dev->driver->name ? dev->driver->name : "";
}

void setup_dma_coherence(struct device *dev, bool coherent, unsigned int granule)
{
	// A granule above the alignment lets a DMA buffer share a line with
	// other data, which invalidation around the transfer would discard.
	if (!coherent && granule > ARCH_DMA_MINALIGN) {
		__warn_printk("%s %s: ARCH_DMA_MINALIGN smaller than CTR_EL0.CWG (%d < %d)\n",
			      driver_name(dev), dev_name(dev), ARCH_DMA_MINALIGN, (int)granule);
		__WARN_FLAGS(BUGFLAG_NO_CUT_HERE | BUGFLAG_TAINT(TAINT_CPU_OUT_OF_SPEC));
	}
	dev->dma_coherent = coherent;
}

void arch_setup_dma_ops(struct device *dev, u64 dma_base, u64 size, const struct iommu_ops *iommu,
			bool coherent)
{
	setup_dma_coherence(dev, coherent, ctr_cwg_bytes(read_cpuid_cachetype()));
	if (iommu)
		iommu_setup_dma_ops(dev, dma_base, dma_base + size - 1);
}

void arch_teardown_dma_ops(struct device *dev)
{
	dev->dma_ops = nullptr;
}

// PENDING(dma): the IOMMU DMA layer. Nothing can install IOMMU-backed
// operations yet, so the device keeps what it has and the caller is told.
void iommu_setup_dma_ops(struct device *dev, u64 dma_base, u64 dma_limit)
{
	pr_warn("%s: no IOMMU DMA operations available, device left on its current DMA operations\n",
		dev_name(dev));
}
