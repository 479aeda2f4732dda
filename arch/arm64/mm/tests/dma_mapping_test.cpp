/*
 * Per-device DMA coherence set-up: the coherent flag is recorded, and a
 * non-coherent device on a CPU whose writeback granule is larger than the
 * DMA alignment is reported, since its buffers could share a line with
 * data that invalidation would throw away.
 */
#include "../dma_coherence.h"

#include <asm/cacheflush.h>
#include <tovek/bug.h>
#include <tovek/device.h>
#include <tovek/dma-map-ops.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>

namespace {

const struct device_driver test_driver = { "dmadrv", nullptr };

static const struct {
	const char *name;
	bool coherent;
	unsigned int granule;
	const char *warning;	// nullptr: silent
} coherence_cases[] = {
	{ "non-coherent, granule 256", false, 256,
	  "dmadrv dma0: ARCH_DMA_MINALIGN smaller than CTR_EL0.CWG (128 < 256)" },
	{ "non-coherent, largest granule", false, 0x20000,
	  "dmadrv dma0: ARCH_DMA_MINALIGN smaller than CTR_EL0.CWG (128 < 131072)" },
	{ "non-coherent, granule equal to the alignment", false, 128, nullptr },
	{ "non-coherent, granule 64", false, 64, nullptr },
	{ "non-coherent, granule unknown", false, 0, nullptr },
	{ "coherent, granule 256", true, 256, nullptr },
};

KTEST_TABLE(dma_mapping, coherence_recorded_and_large_granule_reported, coherence_cases, c)
{
	struct device dev = {};

	dev.init_name = "dma0";
	dev.driver = &test_driver;
	dev.dma_coherent = !c.coherent;
	ktest_capture_start();
	setup_dma_coherence(&dev, c.coherent, c.granule);
	ktest_capture_stop();

	EXPECT_EQ(dev.dma_coherent, c.coherent);
	EXPECT_EQ(ktest_capture_count("WARNING: "), c.warning ? 1 : 0);
	if (c.warning) {
		EXPECT_EQ(ktest_capture_count(c.warning), 1);
		EXPECT_TRUE(test_taint(TAINT_CPU_OUT_OF_SPEC));
	}
}

KTEST(dma_mapping, driverless_device_is_named_without_a_driver)
{
	struct device dev = {};

	dev.init_name = "dma1";
	ktest_capture_start();
	setup_dma_coherence(&dev, false, 512);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count(" dma1: ARCH_DMA_MINALIGN smaller than CTR_EL0.CWG (128 < 512)"), 1);
}

/* No IOMMU DMA layer exists: a device behind an IOMMU must not look set up. */
KTEST(dma_mapping, iommu_device_keeps_its_operations_and_is_reported)
{
	struct device dev = {};
	const auto *iommu = reinterpret_cast<const struct iommu_ops *>(&dev);

	dev.init_name = "dma2";
	ktest_capture_start();
	arch_setup_dma_ops(&dev, 0, 1UL << 32, iommu, true);
	ktest_capture_stop();
	EXPECT_TRUE(dev.dma_coherent);
	EXPECT_EQ(dev.dma_ops, nullptr);
	EXPECT_EQ(ktest_capture_count("dma2: no IOMMU DMA operations available"), 1);

	ktest_capture_start();
	arch_setup_dma_ops(&dev, 0, 1UL << 32, nullptr, false);
	ktest_capture_stop();
	EXPECT_FALSE(dev.dma_coherent);
	EXPECT_EQ(ktest_capture_count("IOMMU"), 0);
}

} // namespace
